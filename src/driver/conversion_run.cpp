// A conversion from its header to its last frame: the source, the workers that resample
// its segments, and the writer that puts them out in order, with the progress text and the
// clip count taken from what the writer puts out.
#include "conversion_run.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <mutex>
#include <optional>
#include <vector>

#include "driver.h"
#include "fatal.h"
#include "ordered_writer.h"
#include "run_failures.h"
#include "segment_work.h"
#include "tavori/resampler.h"
#include "wav.h"
#include "worker_threads.h"

namespace tavori {
namespace {

// Segments a worker may have waiting to be written. When all are, it sleeps until the writer
// has taken every one: one wake for this many segments.
constexpr int jobs_per_worker = 4;

// Segments of up to 16384 frames in or out, a few hundred microseconds of work: each hand-over
// from the writer to a sleeping worker costs a wake of 11-16 us on a virtual machine, and
// segments four times shorter spent a third of the writer's time on them. Fewer frames only
// where many workers would otherwise hold more than the budget of segments in flight.
constexpr int largest_segment_frames = 16384;
constexpr int smallest_segment_frames = 4096;
constexpr int64_t segments_in_flight_bytes = 6 << 20;

// The cost of one output sample, in the kernel's multiply-adds, as measured on a 15-processor
// Xeon (AVX-512): the writer's copy, write() and progress text cost about 48; a worker's reading,
// conversions and rounding about 128 besides the filter's own products. So the writer keeps
// (products + 128) / 48 workers busy, and more threads only wait for it or get in its way.
constexpr double writer_cost_per_sample = 48;
constexpr double worker_overhead_per_sample = 128;

// Threads that the one writer can keep busy: the filter's products per output sample (the
// kernel skips the zeros that up-sampling stuffs in) against the writer's cost of it.
int threads_for_the_work(const conversion_plan& plan, int n_tap) {
  const double products = static_cast<double>(n_tap) / plan.n_up;
  return static_cast<int>(std::ceil((products + worker_overhead_per_sample) / writer_cost_per_sample));
}

// Input frames a segment: as long as memory allows for the segments that n_workers keep in
// flight, in or out, and a whole number of blocks.
int segment_input_frames(const conversion_plan& plan, int channels, int n_workers) {
  const int longer_block = std::max(plan.block_in, plan.block_out);
  int frames = largest_segment_frames;
  const auto bytes_in_flight = [&](int f) {
    const int64_t per_segment = (int64_t{segment_resampler::history_frames} + f) * channels * 2 + int64_t{f} * channels * 2;
    return per_segment * jobs_per_worker * n_workers;
  };
  while (frames > smallest_segment_frames && bytes_in_flight(frames) > segments_in_flight_bytes) frames /= 2;
  return std::max(1, frames / longer_block) * plan.block_in;
}

resampler_settings library_settings(const conversion_input& input, const conversion_settings& settings) {
  resampler_settings library;
  library.in_rate = settings.in_rate;
  library.out_rate = settings.out_rate;
  library.channels = input.channels;
  library.quality = quality::classic;
  library.classic.n_tap = settings.n_tap;
  library.kernel = settings.kernel;
  return library;
}

uint32_t data_length(int64_t frames, int channels) {
  return static_cast<uint32_t>(frames * channels * 2);
}

// The source, the workers and the writer of one conversion. The writer's sink is here: the
// one place where output frames, the progress text and the clip count come from.
class pipeline final : ordered_writer::sink {
 public:
  pipeline(const conversion_input& input, const segment_resampler& segments, output_file& output,
           const conversion_settings& settings, int n_workers, resampler* stream)
      : input_(input), segments_(segments), output_(output), text_(settings.text), cancel_(settings.cancel),
        stream_(stream), writer_(int64_t{jobs_per_worker} * n_workers, *this),
        source_(input, segments, output.can_seek() ? output_header::rewritten_at_end : output_header::written_once,
                stream != nullptr ? flush_at::last_segment : flush_at::following_segments, writer_.stopping()),
        blocks_per_segment_(segments.frames_in() / segments.plan().block_in),
        // The stream's last call brings the flushed end along.
        max_out_frames_(stream != nullptr ? stream->max_output_frames(segments.frames_in()) : segments.frames_out()),
        scratch_(static_cast<size_t>(max_out_frames_ * input.channels * 2)) {}

  const segment_source& source() const { return source_; }

  // Takes segments until none is owed; any thread may run it, and several at once. Any
  // exception, a lack of memory above all, ends the run as a failure: one leaving a thread
  // would end the process.
  void work() noexcept {
    std::unique_ptr<worker> own;
    try {
      own = std::make_unique<worker>(*this);
      writer_.join(own->lane);
    } catch (const std::exception& error) {
      stop(failure_of(error, input_.name));
      return;
    }
    try {
      for (int turn = 0;; turn = (turn + 1) % jobs_per_worker) {
        segment& job = own->jobs[turn];
        if (!writer_.make_room(own->lane, job)) break;
        if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed)) {
          cancelled_.store(true);
          stop(run_failure{});
          break;
        }
        if (!source_.claim(job.input)) break;
        own->work.convert(job);
        writer_.hand_over(own->lane, job, job.input.index);
      }
    } catch (const run_failure& failure) {
      stop(failure);
    } catch (const std::exception& error) {
      stop(failure_of(error, input_.name));
    }
    // The buffers go with this function.
    writer_.leave(own->lane);
  }

  void rethrow_failure() const {
    if (cancelled_.load()) throw conversion_cancelled{};
    if (failure_) throw *failure_;
  }

  int64_t clipped() const { return clipped_; }

 private:
  // One thread's segments in flight and what it resamples them with.
  struct worker {
    writer_lane lane;
    segment jobs[jobs_per_worker];
    segment_work work;

    explicit worker(pipeline& run)
        : work(run.stream_ != nullptr ? segment_work(*run.stream_) : segment_work(run.segments_)) {
      for (segment& job : jobs) {
        run.source_.make_room(job.input);
        job.pcm.resize(static_cast<size_t>(run.max_out_frames_ * run.input_.channels));
      }
    }
  };

  // For the writer: one segment out, in order.
  void put_out(ordered_item& item) override {
    const segment& job = static_cast<const segment&>(item);
    const auto samples = static_cast<size_t>(job.out_frames * input_.channels);
    output_.write(frames_as_file_bytes(job.pcm.data(), samples, scratch_.data()), samples * 2);
    if (text_ != nullptr) print_block_numbers(job.input.index * blocks_per_segment_, job.input.arrived / segments_.plan().block_in);
    clipped_ += job.clipped;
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

  void stop(const run_failure& failure) {
    {
      std::lock_guard lock(failure_lock_);
      if (!failure_) failure_ = failure;
    }
    writer_.stop();
  }

  const conversion_input& input_;
  const segment_resampler& segments_;
  output_file& output_;
  std::FILE* text_;
  const std::atomic<bool>* cancel_;
  resampler* stream_;  // with one worker, the stream that carries the history
  ordered_writer writer_;
  segment_source source_;
  const int64_t blocks_per_segment_;
  const int64_t max_out_frames_;  // a segment's
  // The output, the progress text, scratch_ and clipped_ belong to the active writer.
  std::vector<unsigned char> scratch_;
  int64_t clipped_ = 0;

  std::mutex failure_lock_;
  std::optional<run_failure> failure_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

conversion_run::conversion_run(const conversion_input& input, const conversion_settings& settings)
    : input_(input), settings_(settings) {
  const resampler_setup setup = make_setup(library_settings(input, settings));
  const conversion_plan& plan = setup.plan;
  // The threads: as many as asked for, or as the writer keeps busy and the processors this
  // process may use have idle. A batch under xargs -P on the whole machine then takes fewer a
  // file instead of oversubscribing it. The straightforward loop runs on one.
  if (setup.straightforward) {
    n_workers_ = 1;
  } else if (settings.threads > 0) {
    n_workers_ = std::min(settings.threads, max_threads);
  } else {
    processor_state processors = current_processors();
    processors.runnable = runnable_threads();
    n_workers_ = default_workers(threads_for_the_work(plan, settings.n_tap), processors);
  }
  segments_ = std::make_unique<segment_resampler>(setup, segment_input_frames(plan, input.channels, n_workers_));
  if (input.length == input_length::known) {
    known_total_out_ = segments_->output_frames(input.frames);
    check_output_size(known_total_out_, input.channels, input.name, size_check::before_run);
    // A thread for every two segments at most: starting one costs about what converting a
    // segment does, so a short file starts none.
    n_workers_ = static_cast<int>(std::clamp<int64_t>(segments_->segments(known_total_out_) / 2, 1, n_workers_));
  }
}

int conversion_run::segment_frames_for(const conversion_plan& plan, int channels, int n_workers) {
  return segment_input_frames(plan, channels, n_workers);
}

conversion_outcome conversion_run::write_to(output_file& output) {
  const int ch = input_.channels;
  const conversion_plan& plan = segments_->plan();
  unsigned char header[wav_header_bytes];
  make_wav_header(header, ch, settings_.out_rate, known_total_out_ >= 0 ? data_length(known_total_out_, ch) : unknown_wav_length);
  output.write(header, sizeof header);
  if (settings_.text != nullptr) {
    std::fprintf(settings_.text, "BlockSize (in)=%d (out)=%d \nBlockNumber=", plan.block_in, plan.block_out);
  }

  const int n_workers = n_workers_;
  // One worker takes the segments in order, and one stream carries the history across them.
  std::optional<resampler> stream;
  if (n_workers == 1) stream.emplace(library_settings(input_, settings_));
  pipeline run(input_, *segments_, output, settings_, n_workers, stream ? &*stream : nullptr);
  const auto work = [&run] { run.work(); };
  run_on_threads(n_workers, work);
  run.rethrow_failure();

  const int64_t total_out = run.source().total_out();
  if (output.can_seek()) {
    make_wav_header(header, ch, settings_.out_rate, data_length(total_out, ch));
    output.rewrite_header(header);
  }
  if (settings_.text != nullptr) std::fprintf(settings_.text, "\n");
  return {.ended_early = run.source().ended_early(), .clipped = run.clipped(), .frames = total_out};
}

}  // namespace tavori
