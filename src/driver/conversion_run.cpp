// A conversion from its header to its last frame: the source, the workers that resample
// its segments, and the writer that puts them out in order, with the progress text and the
// clip count taken from what the writer puts out.
#include "conversion_run.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <sched.h>
#include <system_error>
#include <thread>
#include <vector>

#include "driver.h"
#include "fatal.h"
#include "ordered_writer.h"
#include "run_failures.h"
#include "segment_work.h"
#include "tavori/resampler.h"
#include "wav.h"

namespace tavori {
namespace {

// Segments of up to 4096 frames in or out: tens of microseconds of work, so the hand-offs
// between threads cost little, and small enough that fifteen threads stay within a few MiB.
constexpr int segment_frames = 4096;
constexpr int max_threads = 256;
// Segments a worker may have waiting to be written. When all are, it sleeps until the writer
// has taken every one.
constexpr int jobs_per_worker = 4;

resampler_settings library_settings(const conversion_input& input, const conversion_settings& settings) {
  resampler_settings library;
  library.in_rate = settings.in_rate;
  library.out_rate = settings.out_rate;
  library.channels = input.channels;
  library.n_tap = settings.n_tap;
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

int processors_available() {
  cpu_set_t allowed;
  int count = 0;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) count = CPU_COUNT(&allowed);
  if (count <= 0) count = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(count, 1);
}

conversion_run::conversion_run(const conversion_input& input, const conversion_settings& settings)
    : input_(input), settings_(settings) {
  const resampler_setup setup = make_setup(library_settings(input, settings));
  const conversion_plan& plan = setup.plan;
  const int blocks = std::max(1, segment_frames / std::max(plan.block_in, plan.block_out));
  segments_ = std::make_unique<segment_resampler>(setup, blocks * plan.block_in);
  if (input.length == input_length::known) {
    known_total_out_ = segments_->output_frames(input.frames);
    check_output_size(known_total_out_, input.channels, input.name, size_check::before_run);
  }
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

  // A thread for every two segments at most: starting one costs about what converting a
  // segment does, so a short file starts none. The straightforward loop runs on one.
  int n_workers = settings_.threads > 0 ? settings_.threads : processors_available();
  n_workers = segments_->setup().straightforward ? 1 : std::min(n_workers, max_threads);
  if (known_total_out_ >= 0) {
    n_workers = static_cast<int>(std::clamp<int64_t>(segments_->segments(known_total_out_) / 2, 1, n_workers));
  }
  // One worker takes the segments in order, and one stream carries the history across them.
  std::optional<resampler> stream;
  if (n_workers == 1) stream.emplace(library_settings(input_, settings_));
  pipeline run(input_, *segments_, output, settings_, n_workers, stream ? &*stream : nullptr);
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

  const int64_t total_out = run.source().total_out();
  if (output.can_seek()) {
    make_wav_header(header, ch, settings_.out_rate, data_length(total_out, ch));
    output.rewrite_header(header);
  }
  if (settings_.text != nullptr) std::fprintf(settings_.text, "\n");
  return {.ended_early = run.source().ended_early(), .clipped = run.clipped(), .frames = total_out};
}

}  // namespace tavori
