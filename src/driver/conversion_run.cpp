#include "conversion_run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <sched.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "driver.h"
#include "fatal.h"

namespace tavori {
namespace {

#ifdef TAVORI_REFERENCE_KERNEL
// The straightforward resampler, one block a call on one thread: a yardstick for the tests.
constexpr auto* resample = &resample_block;
constexpr int segment_frames = 0;  // one block a segment
constexpr int max_call_stuffed = max_block_frames;
constexpr bool reference_build = true;
#else
constexpr auto* resample = &resample_block_fast;
// Segments of up to 4096 frames in or out: tens of microseconds of work, so the hand-offs
// between threads cost little, and small enough that fifteen threads stay within a few MiB.
constexpr int segment_frames = 4096;
constexpr int max_call_stuffed = max_fast_stuffed;
constexpr bool reference_build = false;
#endif

constexpr int max_channels = 2;
constexpr int max_threads = 256;
// A segment's filter history: n_tap stuffed values reach back at most max_taps input frames.
constexpr int history_frames = max_taps;

// Takes the lock, trying for a few microseconds before sleeping on it: the holders keep it
// about that long, and waking a thread that sleeps takes longer than that.
class lock_soon {
 public:
  explicit lock_soon(std::mutex& mutex) : mutex_(mutex) {
    for (int tries = 0; tries < 100; ++tries) {
      if (mutex_.try_lock()) return;
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
    }
    mutex_.lock();
  }
  ~lock_soon() { mutex_.unlock(); }
  lock_soon(const lock_soon&) = delete;
  lock_soon& operator=(const lock_soon&) = delete;

 private:
  std::mutex& mutex_;
};

struct geometry {
  rate_factors factors;
  conversion_plan plan;  // block sizes and skip; the counts are those of the known length
  int n_tap;
  int channels;
  int blocks;      // input blocks a segment
  int frames_in;   // input frames a segment
  int frames_out;  // resampled frames a segment
};

geometry make_geometry(const conversion_input& input, int n_tap, const rate_factors& factors) {
  geometry g{};
  g.factors = factors;
  g.plan = plan_blocks(factors, n_tap, input.length_known ? input.frames : 0);
  g.n_tap = n_tap;
  g.channels = input.channels;
  g.blocks = std::max(1, segment_frames / std::max(g.plan.block_in, g.plan.block_out));
  g.frames_in = g.blocks * g.plan.block_in;
  g.frames_out = g.blocks * g.plan.block_out;
  return g;
}

struct segment {
  int64_t index = -1;
  int first_out = 0;  // the resampled frames [first_out, end_out) are output frames
  int end_out = 0;
  int64_t first_block = 0;
  int whole_blocks = 0;  // input blocks that arrived whole, for the progress text
  int64_t clipped = 0;
  std::atomic<bool> written{true};
  struct worker_buffers* owner = nullptr;
  std::vector<int16_t> raw;  // history_frames frames before the segment, then its frames
  std::vector<int16_t> pcm;  // the output frames, interleaved
};

// Segments a worker may have waiting to be written. When all are, it sleeps until the writer
// has taken every one: one wake for this many segments, not one for each.
constexpr int jobs_per_worker = 4;

struct worker_buffers {
  segment jobs[jobs_per_worker];
  std::atomic<int> unwritten{0};
  std::mutex sleep_lock;  // the writer's last touch of these buffers is under it
  bool sleeping = false;
  std::condition_variable all_written;
  std::vector<float> in, out;
  std::vector<float> work[max_channels];

  worker_buffers(const geometry& g, bool carry_history) {
    for (segment& job : jobs) {
      job.owner = this;
      job.raw.resize(static_cast<size_t>((history_frames + g.frames_in) * g.channels));
      job.pcm.resize(static_cast<size_t>(g.frames_out * g.channels));
    }
    in.resize(static_cast<size_t>(std::min(g.frames_in, max_call_stuffed / g.plan.n_up)));
    out.resize(static_cast<size_t>(std::min(g.frames_out, max_call_stuffed / g.plan.n_down)));
    // With one worker the history is carried from segment to segment, one buffer a channel,
    // as the straightforward loop carries it; otherwise each segment rebuilds it.
    for (int c = 0; c < (carry_history ? g.channels : 1); ++c) work[c].assign(fast_work_capacity, 0.0f);
  }
};

class conversion {
 public:
  conversion(const geometry& g, const conversion_input& input, output_file& output, const conversion_settings& settings,
             const float* coef, int n_workers)
      : g_(g), input_(input), output_(output), text_(settings.text), cancel_(settings.cancel), coef_(coef),
        carry_history_(n_workers == 1),
        recent_(static_cast<size_t>(history_frames * g.channels), 0),
        ring_size_(static_cast<size_t>(jobs_per_worker * n_workers + 1)),
        finished_(std::make_unique<std::atomic<segment*>[]>(ring_size_)),
        scratch_(static_cast<size_t>(g.frames_out * g.channels * 2)) {
    if (input.length_known) total_out_ = output_frames(g.plan);
  }

  // Takes segments until none is owed; any thread may run it, and several at once.
  // Any exception, a lack of memory above all, ends the run as a failure: one leaving a
  // thread would end the process.
  void work() noexcept {
    std::unique_ptr<worker_buffers> buffers;
    try {
      buffers = std::make_unique<worker_buffers>(g_, carry_history_);
      {
        std::lock_guard lock(workers_lock_);
        workers_.push_back(buffers.get());
      }
    } catch (const std::exception& error) {
      stop(failure_of(error));
      return;
    }
    try {
      for (int turn = 0;; turn = (turn + 1) % jobs_per_worker) {
        segment& job = buffers->jobs[turn];
        if (!job.written.load(std::memory_order_acquire) && !wait_until_all_written(*buffers)) break;
        if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed)) {
          cancelled_.store(true);
          stop(run_failure{});
          break;
        }
        if (!(input_.positioned_reads ? claim_and_read(job) : claim_from_stream(job))) break;
        convert(job, *buffers);
        finish(job);
      }
    } catch (const run_failure& failure) {
      stop(failure);
    } catch (const std::exception& error) {
      stop(failure_of(error));
    }
    // The buffers go with this function: wait until the writer is done with them. Once the
    // run stops, no one touches another's segments.
    wait_until_all_written(*buffers);
    if (stopping_.load()) {
      while (writer_active_.load()) writer_active_.wait(true);
    }
    std::lock_guard lock(workers_lock_);
    std::erase(workers_, buffers.get());
  }

  void rethrow_failure() const {
    if (cancelled_.load()) throw conversion_cancelled{};
    if (failure_) throw *failure_;
  }

  int64_t total_out() const { return total_out_; }
  bool ended_early() const { return ended_early_.load(); }
  int64_t clipped() const { return clipped_; }

 private:
  bool segment_owed(int64_t s) const {
    return total_out_ < 0 || s * g_.frames_out < total_out_ + g_.plan.n_skip;
  }

  // A regular file of known length: each thread reads its own segment and the history before
  // it, with no lock but the counter.
  bool claim_and_read(segment& job) {
    // acq_rel: a segment's ring slot is the one of the segment ring_size_ before it, and must
    // be stored after that one was taken. Of any ring_size_ + 1 segments in a row, two were
    // claimed into one of the ring_size_ - 1 segment buffers, the second after the first
    // was written, so after the take; the claims pass that on to every later claimer. (A
    // stream's claims are ordered by read_lock_.)
    const int64_t s = next_segment_.fetch_add(1, std::memory_order_acq_rel);
    if (stopping_.load(std::memory_order_relaxed) || !segment_owed(s)) return false;
    const int ch = g_.channels;
    const int64_t start = s * g_.frames_in;
    const int64_t from = std::max<int64_t>(0, start - history_frames);
    const int64_t to = std::max(from, std::min(start + g_.frames_in, input_.frames));
    int16_t* first = job.raw.data() + (history_frames - (start - from)) * ch;
    std::fill(job.raw.begin(), job.raw.end(), int16_t{0});
    const int64_t got = read_at(first, from, to - from);
    if (got < to - from) ended_early_.store(true);  // the file shrank under us; silence stands in
    prepare(job, s, static_cast<int>(std::clamp<int64_t>(to - start, 0, g_.frames_in)));
    return true;
  }

  // Frames [from, from + count) of the sound; fewer when the file ends early.
  int64_t read_at(int16_t* samples, int64_t from, int64_t count) const {
    const auto frame_bytes = static_cast<int64_t>(g_.channels) * 2;
    auto* bytes = reinterpret_cast<unsigned char*>(samples);
    int64_t done = 0;
    const int64_t wanted = count * frame_bytes;
    while (done < wanted) {
      const ssize_t n = ::pread(fileno(input_.file), bytes + done, static_cast<size_t>(wanted - done),
                                input_.data_offset + from * frame_bytes + done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail_errno(errno, input_.name, message::cant_read, input_.name);
      if (n == 0) break;
      done += n;
    }
    const int64_t frames = done / frame_bytes;
    samples_from_file_bytes(samples, static_cast<size_t>(frames * g_.channels));
    return frames;
  }

  // A stream: read in order, one segment at a time, under read_lock_.
  bool claim_from_stream(segment& job) {
    lock_soon lock(read_lock_);
    if (stopping_.load(std::memory_order_relaxed)) return false;
    const int64_t s = next_segment_.load(std::memory_order_relaxed);
    if (!segment_owed(s)) return false;
    next_segment_.store(s + 1, std::memory_order_relaxed);

    const int ch = g_.channels;
    std::copy(recent_.begin(), recent_.end(), job.raw.begin());
    int16_t* frames = job.raw.data() + history_frames * ch;
    int want = 0;
    if (!input_over_) {
      want = input_.length_known ? static_cast<int>(std::min<int64_t>(g_.frames_in, input_.frames - frames_arrived_))
                                 : g_.frames_in;
    }
    const int got = want > 0 ? static_cast<int>(read_frames(input_.file, frames, static_cast<size_t>(want), ch)) : 0;
    std::fill(frames + got * ch, frames + g_.frames_in * ch, int16_t{0});
    frames_arrived_ += got;
    if (!input_over_) {
      if (got < want) {
        if (std::ferror(input_.file)) fail_errno(errno, input_.name, message::cant_read, input_.name);
        end_of_stream(input_.length_known);
      } else if (input_.length_known && frames_arrived_ == input_.frames) {
        end_of_stream(false);
      } else if (!input_.length_known && output_.can_seek()) {
        // The header must hold real sizes: stop before the output passes what they can say.
        check_size_limit();
      }
    }
    // The last history_frames frames so far, for the next segment.
    const int16_t* last = job.raw.data() + (history_frames + g_.frames_in) * ch - recent_.size();
    std::copy(last, last + recent_.size(), recent_.begin());
    prepare(job, s, got);
    return true;
  }

  // The stream is over after frames_arrived_ frames. A stream of unknown length, or one that
  // fell short into a file whose header is written at the end, holds what arrived; one that
  // fell short into a pipe keeps its announced length, the rest silence.
  void end_of_stream(bool early) {
    input_over_ = true;
    ended_early_.store(early);
    if (!input_.length_known || (early && output_.can_seek())) {
      total_out_ = output_frames(plan_blocks(g_.factors, g_.n_tap, frames_arrived_));
      if (!input_.length_known && output_.can_seek()) check_size_limit();
    }
  }

  void check_size_limit() const {
    const auto frames = static_cast<uint64_t>(output_frames(plan_blocks(g_.factors, g_.n_tap, frames_arrived_)));
    if (!fits_in_wav(frames * static_cast<uint64_t>(g_.channels) * 2)) {
      fail_because(input_.name, reason::stream_too_large, message::output_too_large);
    }
  }

  // `arrived`: the segment's input frames that were read.
  void prepare(segment& job, int64_t s, int arrived) const {
    const int64_t stream_start = s * g_.frames_out;
    job.index = s;
    job.first_out = static_cast<int>(std::clamp<int64_t>(g_.plan.n_skip - stream_start, 0, g_.frames_out));
    job.end_out = total_out_ >= 0
                      ? static_cast<int>(std::clamp<int64_t>(total_out_ + g_.plan.n_skip - stream_start, 0, g_.frames_out))
                      : g_.frames_out;
    job.end_out = std::max(job.end_out, job.first_out);
    job.first_block = s * g_.blocks;
    job.whole_blocks = arrived / g_.plan.block_in;
    job.clipped = 0;
    job.written.store(false, std::memory_order_relaxed);
  }

  void convert(segment& job, worker_buffers& buffers) {
    const conversion_plan& plan = g_.plan;
    const int ch = g_.channels;
    const int n_tap = g_.n_tap;
    // The resampler takes a whole number of blocks a call, carrying the history between calls.
    const int call_frames_in =
        std::min(g_.frames_in, std::max(plan.block_in, max_call_stuffed / plan.n_up / plan.block_in * plan.block_in));
    const int call_frames_out = call_frames_in / plan.block_in * plan.block_out;
    for (int c = 0; c < ch; ++c) {
      float* work = buffers.work[carry_history_ ? c : 0].data();
      if (!carry_history_) {
        // The last n_tap values of the zero-stuffed stream before the segment: every n_up-th
        // holds an input frame times n_up, the rest are zeros, as the resampler leaves them.
        const float gain = static_cast<float>(plan.n_up);
        for (int h = 0; h < n_tap; ++h) {
          const int stuffed = h - n_tap;  // before the segment's first stuffed value
          work[h] = 0;
          if (-stuffed % plan.n_up == 0) {
            const int frame = history_frames + stuffed / plan.n_up;
            work[h] = static_cast<float>(job.raw[static_cast<size_t>(frame * ch + c)]) * gain;
          }
        }
      }
      for (int call = 0; call * call_frames_in < g_.frames_in; ++call) {
        const int first_in = call * call_frames_in;
        const int first_out = call * call_frames_out;
        pcm_to_float(call_frames_in, job.raw.data() + (history_frames + first_in) * ch + c, buffers.in.data(), ch);
        resample(buffers.in.data(), buffers.out.data(), call_frames_in, coef_, n_tap, plan.n_up, plan.n_down, work);
        // Only the frames that are output are rounded, so that only they count as clipped.
        const int from = std::max(job.first_out, first_out);
        const int to = std::min(job.end_out, first_out + call_frames_out);
        if (from < to) {
          job.clipped += float_to_pcm(to - from, buffers.out.data() + (from - first_out),
                                      job.pcm.data() + (from - job.first_out) * ch + c, ch);
        }
      }
    }
  }

  // Hands the segment over for writing. The one writer at a time is whoever finds none
  // active: it writes every segment that is next in order, while the others go on. No lock:
  // a depositor that finds a writer active leaves its segment to it, and a writer that stops
  // looks once more for a segment left to it in the meantime.
  //
  // So two threads each store, then load what the other stores: the depositor stores its
  // slot, then loads next_to_write_ and the slot due; a writer ending its turn stores
  // writer_active_ false, then loads the slot due. The two loads must not both miss, or the
  // segment is left with no writer and the run hangs once every worker waits for its own.
  // Only seq_cst gives that: in the one order of all seq_cst operations the writer's slot
  // load comes either after the depositor's slot store, and sees the segment, or before
  // it, and then so do the writer's stores of next_to_write_ and writer_active_, which the
  // depositor's later loads must see. With next_to_write_ stored or loaded relaxed, a weakly
  // ordered processor (ARM, POWER) may load it before the slot store is visible and read the
  // turn before, whose slot is empty; on x86 the seq_cst store's fence hid that.
  // Everything else only hands data on, which release and acquire do: writer_active_ passes
  // the output and next_to_write_ from one writer to the next, a slot passes a segment's
  // contents to the writer, and written passes the segment back to its owner.
  void finish(segment& job) {
    // A hint: a run that stops writes nothing more, and stop() wakes whoever sleeps.
    if (stopping_.load(std::memory_order_relaxed)) return;
    // The writer's decrement for this segment comes after it took the segment from the slot.
    job.owner->unwritten.fetch_add(1, std::memory_order_relaxed);
    finished_[static_cast<size_t>(job.index) % ring_size_].store(&job, std::memory_order_seq_cst);
    while (!stopping_.load(std::memory_order_relaxed) && next_is_done() &&
           !writer_active_.exchange(true, std::memory_order_seq_cst)) {
      const writer_turn turn{*this};
      for (segment* next; !stopping_.load(std::memory_order_relaxed) && (next = take_next()) != nullptr;) write(*next);
    }
  }

  // Ends a writer's turn however it ends. Once the run stops, the workers wait for the last
  // turn to end before their segments go: the store of false and the load of stopping_ are
  // seq_cst against the stopper's store of stopping_ and the waiter's load of writer_active_.
  struct writer_turn {
    conversion& run;
    ~writer_turn() {
      run.writer_active_.store(false, std::memory_order_seq_cst);
      if (run.stopping_.load(std::memory_order_seq_cst)) run.writer_active_.notify_all();
    }
  };

  // Whether the segment due may be waiting. It looks only at the slot, never into the
  // segment: one that was taken and written meanwhile may be its owner's again. The slot of
  // the due segment holds that segment or nothing; with a due already passed it may hold a
  // later one, and then a turn finds nothing to take and ends, which costs only the turn.
  bool next_is_done() const {
    const int64_t due = next_to_write_.load(std::memory_order_seq_cst);
    return finished_[static_cast<size_t>(due) % ring_size_].load(std::memory_order_seq_cst) != nullptr;
  }

  // For the active writer: the segment due next, if it is done. The turn was passed on by
  // writer_active_, so next_to_write_ is this thread's own or its predecessor's; a segment
  // missed here is found by the look at the end of the turn.
  segment* take_next() {
    const int64_t due = next_to_write_.load(std::memory_order_relaxed);
    std::atomic<segment*>& slot = finished_[static_cast<size_t>(due) % ring_size_];
    segment* next = slot.load(std::memory_order_acquire);
    if (next == nullptr || next->index != due) return nullptr;
    // Emptied before the segment is marked written: a later segment comes to this slot only
    // after its claimer learnt, through written and the claim counter, that this one is.
    slot.store(nullptr, std::memory_order_relaxed);
    return next;
  }

  // For the active writer. Once the segment is marked written its owner may take it back,
  // and once the count of its unwritten segments is down, the owner may be gone.
  void write(segment& job) {
    const auto samples = static_cast<size_t>((job.end_out - job.first_out) * g_.channels);
    output_.write(frames_as_file_bytes(job.pcm.data(), samples, scratch_.data()), samples * 2);
    if (text_ != nullptr) print_block_numbers(job.first_block, job.whole_blocks);
    clipped_ += job.clipped;
    const int64_t index = job.index;
    worker_buffers& owner = *job.owner;
    job.written.store(true, std::memory_order_release);
    // seq_cst: a depositor's look for its turn must not read an older one (see finish).
    next_to_write_.store(index + 1, std::memory_order_seq_cst);
    // The owner reads the count under the same lock.
    std::lock_guard lock(owner.sleep_lock);
    if (owner.unwritten.fetch_sub(1, std::memory_order_relaxed) == 1 && owner.sleeping) owner.all_written.notify_one();
  }

  // "%d " for each block, as printf would give it, without a call of printf for each: a file
  // has hundreds of thousands of blocks.
  void print_block_numbers(int64_t first, int count) const {
    char text[32 * 12];
    char* end = text;
    for (int b = 0; b < count; ++b) {
      if (end + 12 > text + sizeof text) {
        std::fwrite(text, 1, static_cast<size_t>(end - text), text_);
        end = text;
      }
      end = std::to_chars(end, text + sizeof text, static_cast<int>(first + b)).ptr;
      *end++ = ' ';
    }
    std::fwrite(text, 1, static_cast<size_t>(end - text), text_);
  }

  // False when the run is stopping. The writer wakes the worker only when it sleeps.
  bool wait_until_all_written(worker_buffers& buffers) {
    std::unique_lock lock(buffers.sleep_lock);
    while (buffers.unwritten.load() > 0 && !stopping_.load()) {
      buffers.sleeping = true;
      buffers.all_written.wait(lock);
      buffers.sleeping = false;
    }
    return !stopping_.load();
  }

  run_failure failure_of(const std::exception& error) const {
    run_failure failure{};
    const bool memory = dynamic_cast<const std::bad_alloc*>(&error) != nullptr ||
                        dynamic_cast<const std::length_error*>(&error) != nullptr;
    std::snprintf(failure.text, sizeof failure.text, "%s", memory ? message::out_of_memory : message::internal_error);
    std::snprintf(failure.reason, sizeof failure.reason, "%s", memory ? std::strerror(ENOMEM) : error.what());
    std::snprintf(failure.subject, sizeof failure.subject, "%s", input_.name);
    failure.error = memory ? ENOMEM : 0;
    return failure;
  }

  void stop(const run_failure& failure) {
    {
      std::lock_guard lock(failure_lock_);
      if (!failure_) failure_ = failure;
    }
    stopping_.store(true);
    std::lock_guard lock(workers_lock_);
    for (worker_buffers* worker : workers_) {
      std::lock_guard sleeping(worker->sleep_lock);
      worker->all_written.notify_one();
    }
  }

  const geometry& g_;
  const conversion_input& input_;
  output_file& output_;
  std::FILE* text_;
  const std::atomic<bool>* cancel_;
  const float* coef_;
  const bool carry_history_;

  std::atomic<int64_t> next_segment_{0};
  std::atomic<bool> ended_early_{false};
  // A stream's reading, in order.
  std::mutex read_lock_;
  bool input_over_ = false;
  int64_t frames_arrived_ = 0;
  int64_t total_out_ = -1;  // output frames, once known
  std::vector<int16_t> recent_;

  // The hand-over to the writer; the output, the progress text, scratch_ and clipped_ belong
  // to the active writer.
  const size_t ring_size_;
  std::unique_ptr<std::atomic<segment*>[]> finished_;  // done and waiting for their turn, by index
  std::atomic<bool> writer_active_{false};
  std::atomic<int64_t> next_to_write_{0};
  std::vector<unsigned char> scratch_;
  int64_t clipped_ = 0;

  std::mutex workers_lock_;
  std::vector<worker_buffers*> workers_;
  std::mutex failure_lock_;
  std::optional<run_failure> failure_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> cancelled_{false};
};

}  // namespace

int processors_available() {
  cpu_set_t allowed;
  int count = 0;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) count = CPU_COUNT(&allowed);
  if (count <= 0) count = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(count, 1);
}

conversion_outcome run_conversion(const conversion_input& input, output_file& output, int n_tap,
                                  const rate_factors& factors, const conversion_settings& settings) {
  const geometry g = make_geometry(input, n_tap, factors);
  float coef[max_taps];
  design_filter(n_tap, factors.n_up, factors.n_down, coef);

  unsigned char header[wav_header_bytes];
  const auto known_length = [&](int64_t frames) { return static_cast<uint32_t>(frames * g.channels * 2); };
  make_wav_header(header, g.channels, factors.out_rate,
                  input.length_known ? known_length(output_frames(g.plan)) : unknown_wav_length);
  output.write(header, sizeof header);
  if (settings.text != nullptr) {
    std::fprintf(settings.text, "BlockSize (in)=%d (out)=%d \nBlockNumber=", g.plan.block_in, g.plan.block_out);
  }

  // A thread for every two segments at most: starting one costs about what converting a
  // segment does, so a short file starts none.
  int n_workers = settings.threads > 0 ? settings.threads : processors_available();
  n_workers = reference_build ? 1 : std::min(n_workers, max_threads);
  if (input.length_known) {
    const int64_t segments = (output_frames(g.plan) + g.plan.n_skip + g.frames_out - 1) / g.frames_out;
    n_workers = static_cast<int>(std::clamp<int64_t>(segments / 2, 1, n_workers));
  }
  conversion run(g, input, output, settings, coef, n_workers);
  {
    std::vector<std::jthread> helpers;
    try {
      for (int i = 1; i < n_workers; ++i) helpers.emplace_back([&run] { run.work(); });
    } catch (const std::system_error&) {
      // Fewer threads than hoped for: the ones there are share the work.
    }
    run.work();
  }
  run.rethrow_failure();

  if (output.can_seek()) {
    make_wav_header(header, g.channels, factors.out_rate, known_length(run.total_out()));
    output.rewrite_header(header);
  }
  if (settings.text != nullptr) std::fprintf(settings.text, "\n");
  return {run.ended_early(), run.clipped(), run.total_out()};
}

}  // namespace tavori
