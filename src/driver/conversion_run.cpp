#include "conversion_run.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sched.h>
#include <system_error>
#include <thread>
#include <vector>

#include "fatal.h"

namespace tavori {
namespace {

#ifdef TAVORI_REFERENCE_KERNEL
// The straightforward resampler, one block a call on one thread: a yardstick for the tests.
constexpr auto* resample = &resample_block;
constexpr int segment_stuffed = 0;  // one block a segment
constexpr bool reference_build = true;
#else
constexpr auto* resample = &resample_block_fast;
// A segment is one call of the resampler per channel: tens of microseconds of work, so the
// hand-offs between threads cost little, and small enough that fifteen threads stay within
// a few MiB.
constexpr int segment_stuffed = max_fast_stuffed / 2;
constexpr bool reference_build = false;
#endif

constexpr int max_channels = 2;
constexpr int max_threads = 256;
// A segment's filter history: n_tap stuffed values reach back at most max_taps input frames.
constexpr int history_frames = max_taps;
constexpr uint64_t wav_size_limit = 0xFFFFFFFF;  // both lengths of a WAV header are 32-bit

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
  g.blocks = std::max(1, segment_stuffed / (g.plan.block_in * g.plan.n_up));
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
  bool written = true;
  std::vector<int16_t> raw;  // history_frames frames before the segment, then its frames
  std::vector<int16_t> pcm;  // the output frames, interleaved
};

struct worker_buffers {
  segment jobs[2];  // one is converted while the other waits for its turn to be written
  std::vector<float> in, out;
  std::vector<float> work[max_channels];

  worker_buffers(const geometry& g, bool carry_history) {
    for (segment& job : jobs) {
      job.raw.resize(static_cast<size_t>((history_frames + g.frames_in) * g.channels));
      job.pcm.resize(static_cast<size_t>(g.frames_out * g.channels));
    }
    in.resize(static_cast<size_t>(g.frames_in));
    out.resize(static_cast<size_t>(g.frames_out));
    // With one worker the history is carried from segment to segment, one buffer a channel,
    // as the straightforward loop carries it; otherwise each segment rebuilds it.
    for (int c = 0; c < (carry_history ? g.channels : 1); ++c) work[c].assign(fast_work_capacity, 0.0f);
  }
};

class conversion {
 public:
  conversion(const geometry& g, const conversion_input& input, output_file& output, std::FILE* text,
             const float* coef, int n_workers)
      : g_(g), input_(input), output_(output), text_(text), coef_(coef), carry_history_(n_workers == 1),
        recent_(static_cast<size_t>(history_frames * g.channels), 0),
        finished_(static_cast<size_t>(2 * n_workers + 1), nullptr),
        scratch_(static_cast<size_t>(g.frames_out * g.channels * 2)) {
    if (input.length_known) total_out_ = output_frames(g.plan);
  }

  // Takes segments until none is owed; any thread may run it, and several at once.
  void work() {
    worker_buffers buffers(g_, carry_history_);
    try {
      for (int turn = 0;; turn ^= 1) {
        segment& job = buffers.jobs[turn];
        if (!wait_until_written(job) || !claim(job)) break;
        convert(job, buffers);
        finish(job);
      }
    } catch (const run_failure& failure) {
      stop(failure);
    }
    // The buffers go with this function: wait until the writer is done with them. Once the
    // run stops, no one touches another's segments.
    for (segment& job : buffers.jobs) wait_until_written(job);
  }

  void rethrow_failure() const {
    if (failure_) throw *failure_;
  }

  int64_t total_out() const { return total_out_; }
  bool ended_early() const { return ended_early_; }
  int64_t clipped() const { return clipped_; }

 private:
  // Reads the segment's input, in order, under read_lock_. False when no segment is owed.
  bool claim(segment& job) {
    std::lock_guard lock(read_lock_);
    if (stopping_.load(std::memory_order_relaxed)) return false;
    const int64_t s = next_segment_;
    const int64_t stream_start = s * g_.frames_out;
    if (total_out_ >= 0 && stream_start >= total_out_ + g_.plan.n_skip) return false;
    ++next_segment_;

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
        if (std::ferror(input_.file)) fail(message::cant_read, input_.name);
        end_of_input(input_.length_known);
      } else if (input_.length_known && frames_arrived_ == input_.frames) {
        end_of_input(false);
      } else if (!input_.length_known && output_.can_seek()) {
        // The header must hold real sizes: stop before the output passes what they can say.
        check_size_limit();
      }
    }
    // The last history_frames frames so far, for the next segment.
    const int16_t* last = job.raw.data() + (history_frames + g_.frames_in) * ch - recent_.size();
    std::copy(last, last + recent_.size(), recent_.begin());

    job.index = s;
    job.first_out = static_cast<int>(std::clamp<int64_t>(g_.plan.n_skip - stream_start, 0, g_.frames_out));
    job.end_out = total_out_ >= 0
                      ? static_cast<int>(std::clamp<int64_t>(total_out_ + g_.plan.n_skip - stream_start, 0, g_.frames_out))
                      : g_.frames_out;
    job.first_block = s * g_.blocks;
    job.whole_blocks = got / g_.plan.block_in;
    job.clipped = 0;
    job.written = false;
    return true;
  }

  // The stream is over after frames_arrived_ frames. A stream of unknown length, or one that
  // fell short into a file whose header is written at the end, holds what arrived; one that
  // fell short into a pipe keeps its announced length, the rest silence.
  void end_of_input(bool early) {
    input_over_ = true;
    ended_early_ = early;
    if (!input_.length_known || (early && output_.can_seek())) {
      total_out_ = output_frames(plan_blocks(g_.factors, g_.n_tap, frames_arrived_));
      if (!input_.length_known && output_.can_seek()) check_size_limit();
    }
  }

  void check_size_limit() const {
    const auto frames = static_cast<uint64_t>(output_frames(plan_blocks(g_.factors, g_.n_tap, frames_arrived_)));
    if (frames * static_cast<uint64_t>(g_.channels) * 2 + 36 > wav_size_limit) fail(message::output_too_large);
  }

  void convert(segment& job, worker_buffers& buffers) {
    const conversion_plan& plan = g_.plan;
    const int ch = g_.channels;
    const int n_tap = g_.n_tap;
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
      pcm_to_float(g_.frames_in, job.raw.data() + history_frames * ch + c, buffers.in.data(), ch);
      resample(buffers.in.data(), buffers.out.data(), g_.frames_in, coef_, n_tap, plan.n_up, plan.n_down, work);
      job.clipped += float_to_pcm(job.end_out - job.first_out, buffers.out.data() + job.first_out, job.pcm.data() + c, ch);
    }
  }

  // Hands the segment to the writer; whoever finishes the segment next in order writes it
  // and every one after it that is already done.
  void finish(segment& job) {
    std::lock_guard lock(write_lock_);
    if (stopping_.load(std::memory_order_relaxed)) return;
    const size_t ring = finished_.size();
    finished_[static_cast<size_t>(job.index) % ring] = &job;
    for (segment* next; (next = finished_[static_cast<size_t>(next_to_write_) % ring]) != nullptr &&
                        next->index == next_to_write_;) {
      const auto samples = static_cast<size_t>((next->end_out - next->first_out) * g_.channels);
      output_.write(frames_as_file_bytes(next->pcm.data(), samples, scratch_.data()), samples * 2);
      for (int b = 0; b < next->whole_blocks; ++b) std::fprintf(text_, "%d ", static_cast<int>(next->first_block + b));
      clipped_ += next->clipped;
      next->written = true;
      finished_[static_cast<size_t>(next_to_write_) % ring] = nullptr;
      ++next_to_write_;
    }
    if (sleepers_ > 0) written_.notify_all();
  }

  // False when the run is stopping.
  bool wait_until_written(const segment& job) {
    std::unique_lock lock(write_lock_);
    while (!job.written && !stopping_.load(std::memory_order_relaxed)) {
      ++sleepers_;
      written_.wait(lock);
      --sleepers_;
    }
    return !stopping_.load(std::memory_order_relaxed);
  }

  void stop(const run_failure& failure) {
    std::lock_guard lock(write_lock_);
    if (!failure_) failure_ = failure;
    stopping_.store(true, std::memory_order_relaxed);
    written_.notify_all();
  }

  const geometry& g_;
  const conversion_input& input_;
  output_file& output_;
  std::FILE* text_;
  const float* coef_;
  const bool carry_history_;

  std::mutex read_lock_;  // the input, in order
  int64_t next_segment_ = 0;
  bool input_over_ = false;
  bool ended_early_ = false;
  int64_t frames_arrived_ = 0;
  int64_t total_out_ = -1;  // output frames, once known
  std::vector<int16_t> recent_;

  std::mutex write_lock_;  // the output, the progress text and the failure
  std::condition_variable written_;
  int sleepers_ = 0;
  int64_t next_to_write_ = 0;
  std::vector<segment*> finished_;  // done and waiting for their turn, by index
  std::vector<unsigned char> scratch_;
  int64_t clipped_ = 0;
  std::optional<run_failure> failure_;
  std::atomic<bool> stopping_{false};
};

// The processors this process may run on (taskset, cgroup limits), or TAVORI_THREADS when it
// is a whole number from 1 up.
int thread_budget() {
  int budget = 0;
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) budget = CPU_COUNT(&allowed);
  if (budget <= 0) budget = static_cast<int>(std::thread::hardware_concurrency());
  if (const char* setting = std::getenv("TAVORI_THREADS")) {
    long value = 0;
    bool whole = *setting != '\0';
    for (const char* p = setting; *p != '\0' && whole; ++p) {
      whole = *p >= '0' && *p <= '9';
      value = std::min<long>(value * 10 + (*p - '0'), max_threads);
    }
    if (whole && value >= 1) budget = static_cast<int>(value);
  }
  return std::clamp(budget, 1, max_threads);
}

}  // namespace

conversion_outcome run_conversion(const conversion_input& input, output_file& output, int n_tap,
                                  const rate_factors& factors, std::FILE* text) {
  const geometry g = make_geometry(input, n_tap, factors);
  float coef[max_taps];
  design_filter(n_tap, factors.n_up, factors.n_down, coef);

  unsigned char header[wav_header_bytes];
  const auto known_length = [&](int64_t frames) { return static_cast<uint32_t>(frames * g.channels * 2); };
  make_wav_header(header, g.channels, factors.out_rate,
                  input.length_known ? known_length(output_frames(g.plan)) : unknown_wav_length);
  output.write(header, sizeof header);
  std::fprintf(text, "BlockSize (in)=%d (out)=%d \nBlockNumber=", g.plan.block_in, g.plan.block_out);

  // No more threads than segments: a short file starts none.
  int n_workers = reference_build ? 1 : thread_budget();
  if (input.length_known) {
    const int64_t segments = (output_frames(g.plan) + g.plan.n_skip + g.frames_out - 1) / g.frames_out;
    n_workers = static_cast<int>(std::clamp<int64_t>(segments, 1, n_workers));
  }
  conversion run(g, input, output, text, coef, n_workers);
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
  std::fprintf(text, "\n");
  return {run.ended_early(), run.clipped()};
}

}  // namespace tavori
