// The one-shot over a buffer in memory: the output cut into segments, which a pool of threads
// resamples at once, each segment priming its filter history from the input before it.
// The filter's output does not depend on where a call starts, so the bits are the stream's
// for any number of threads; and with the whole input there, no segment waits for another.
#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <type_traits>
#include <vector>

#include "float_environment.h"
#include "polyphase_loop.h"
#include "resampler_setup.h"
#include "segment_resampler.h"
#include "stage_chain.h"
#include "worker_threads.h"

namespace tavori {
namespace {

template <class Sample>
class segmented_run {
 public:
  segmented_run(const resampler_setup& setup, std::span<const Sample> in, std::span<Sample> out, int64_t total_out)
      // One kernel call a channel and segment, as long as a call may be.
      : segments_of_(setup, call_frames(setup)), in_(in), out_(out),
        frames_in_(static_cast<int64_t>(in.size()) / setup.channels), total_out_(total_out),
        segments_(total_out == 0 ? 0 : segments_of_.segments(total_out)) {}

  int64_t segments() const { return segments_; }

  // Takes segments until none is left; any number of threads may run it at once.
  void work() {
    try {
      segment_resampler::scratch buffers = segments_of_.make_scratch();
      int64_t clipped = 0;
      for (int64_t s; !stopped_.load(std::memory_order_relaxed) && (s = next_.fetch_add(1)) < segments_;) {
        if (!convert(s, buffers, clipped)) {
          out_of_range_.store(true);
          stopped_.store(true);
          break;
        }
      }
      clipped_.fetch_add(clipped);
    } catch (...) {
      const std::lock_guard lock(failure_lock_);
      if (!failure_) failure_ = std::current_exception();
      stopped_.store(true);
    }
  }

  // After every thread is done.
  void rethrow_failure() const {
    if (failure_) std::rethrow_exception(failure_);
  }
  bool found_out_of_range() const { return out_of_range_.load(); }
  int64_t clipped() const { return clipped_.load(); }

 private:
  // False when the segment's input holds a value out of the range the float path takes.
  bool convert(int64_t s, segment_resampler::scratch& buffers, int64_t& clipped) {
    const int ch = segments_of_.setup().channels;
    if constexpr (checks_range<Sample>) {
      // The segment's own frames, or for the last one every frame up to the end, so that
      // each value is looked at once.
      const int64_t start = s * segments_of_.frames_in();
      const int64_t end = s + 1 == segments_ ? frames_in_ : std::min(start + segments_of_.frames_in(), frames_in_);
      if (start < end && !all_in_range(in_.data() + start * ch, static_cast<size_t>((end - start) * ch))) return false;
    }
    Sample* first_out = out_.data() + segments_of_.outputs(s, total_out_).first * ch;
    clipped += segments_of_.run(s, in_, 0, total_out_, first_out, buffers);
    return true;
  }

  const segment_resampler segments_of_;
  std::span<const Sample> in_;
  std::span<Sample> out_;
  const int64_t frames_in_;
  const int64_t total_out_;
  const int64_t segments_;
  std::atomic<int64_t> next_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> out_of_range_{false};
  std::atomic<int64_t> clipped_{0};
  std::mutex failure_lock_;
  std::exception_ptr failure_;
};

// A preset's one-shot, or a part of one: output frames out_first … out_end − 1 cut into
// segments of whole output frames, each computed by a stage chain started at its first
// frame, which reads the input it needs straight from the buffer of the sound's frames from
// in_first on (silence outside it). Value is what the plan computes in.
template <class Sample, class Value>
class preset_run {
 public:
  preset_run(const preset_setup& setup, std::span<const Sample> in, int64_t in_first, std::span<Sample> out,
             int64_t out_first, int64_t out_end)
      : setup_(setup), in_(in), out_(out), in_first_(in_first),
        in_end_(in_first + static_cast<int64_t>(in.size()) / setup.channels), out_first_(out_first),
        out_end_(out_end) {
    // Segments of at most 16k output frames and 256k input frames: a segment computes again
    // the stretch of each earlier stage's output that the one before it computed too (the
    // filters' reach, up to some 27k input frames at 256 -> 1), a small part of that.
    const conversion_stages& plan = *setup.plan;
    segment_frames_ = std::clamp<int64_t>(262144 * plan.up / plan.down, 1, 16384);
    // An FFT stage computes whole block pairs: segments of whole pairs, on the pairs' grid.
    const int64_t block = output_block_frames(plan);
    if (block > 1) {
      segment_frames_ = std::max<int64_t>(1, segment_frames_ / block) * block;
      grid_first_ = floor_div(out_first, segment_frames_) * segment_frames_;
    }
    segments_ = (out_end - grid_first_ + segment_frames_ - 1) / segment_frames_;
  }

  int64_t segments() const { return segments_; }

  void work() {
    try {
      const float_environment environment;
      basic_stage_chain<Value> chain(setup_.plan, *setup_.kernel, setup_.channels);
      int64_t clipped = 0;
      for (int64_t s; !stopped_.load(std::memory_order_relaxed) && (s = next_.fetch_add(1)) < segments_;) {
        if (!own_input_in_range(s)) {
          out_of_range_.store(true);
          stopped_.store(true);
          break;
        }
        convert(chain, s, clipped);
      }
      clipped_.fetch_add(clipped);
    } catch (...) {
      const std::lock_guard lock(failure_lock_);
      if (!failure_) failure_ = std::current_exception();
      stopped_.store(true);
    }
  }

  void rethrow_failure() const {
    if (failure_) std::rethrow_exception(failure_);
  }
  bool found_out_of_range() const { return out_of_range_.load(); }
  int64_t clipped() const { return clipped_.load(); }

 private:
  // The range of the float path, looked at by the threads as they go: segment s looks at its
  // share of `in`, the shares together every value once. On one thread before the run, the
  // look would be the part of a run on every processor that does not shrink.
  bool own_input_in_range(int64_t s) const {
    if constexpr (checks_range<Sample>) {
      const auto frames = static_cast<int64_t>(in_.size()) / setup_.channels;
      const auto share = [&](int64_t k) { return static_cast<int64_t>(static_cast<int128>(frames) * k / segments_); };
      const int64_t start = share(s), end = share(s + 1);
      const auto ch = static_cast<size_t>(setup_.channels);
      return all_in_range(in_.data() + static_cast<size_t>(start) * ch, static_cast<size_t>(end - start) * ch);
    }
    return true;
  }

  void convert(basic_stage_chain<Value>& chain, int64_t s, int64_t& clipped) {
    const int ch = setup_.channels;
    const int64_t start = grid_first_ + s * segment_frames_;
    const int64_t first = std::max(start, out_first_);
    const int64_t end = std::min(start + segment_frames_, out_end_);
    chain.restart(first);
    chain.set_output_end(end);
    Sample* const out = out_.data();
    const auto deliver = [&](int64_t from, int count, const auto& channel) {
      Sample* to = out + (from - out_first_) * ch;
      for (int c = 0; c < ch; ++c) clipped += values_to_samples(*setup_.kernel, count, channel(c), to + c, ch);
    };
    const int64_t needed = chain.input_end_for(end);
    for (int64_t at = chain.first_input(); at < needed;) {
      int64_t count = std::min<int64_t>(needed - at, chain.room());
      if (at < in_first_) {
        count = std::min(count, in_first_ - at);
        chain.append_silence(static_cast<int>(count));
      } else if (at < in_end_) {
        count = std::min(count, in_end_ - at);
        chain.append(in_.data() + (at - in_first_) * ch, static_cast<int>(count));
      } else {
        chain.append_silence(static_cast<int>(count));
      }
      chain.run(deliver);
      at += count;
    }
    chain.run(deliver);
  }

  const preset_setup& setup_;
  std::span<const Sample> in_;
  std::span<Sample> out_;
  const int64_t in_first_, in_end_;    // the frames `in` holds
  const int64_t out_first_, out_end_;  // the frames `out` receives
  int64_t segment_frames_;
  int64_t grid_first_ = out_first_;  // segment s starts at grid_first_ + s × segment_frames_
  int64_t segments_;
  std::atomic<int64_t> next_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> out_of_range_{false};
  std::atomic<int64_t> clipped_{0};
  std::mutex failure_lock_;
  std::exception_ptr failure_;
};

// Threads for a run of `segments`: as asked, or every processor this process may use. One
// segment runs on the calling thread without asking the system (the affinity and the
// cgroup's files take some 30 µs, more than converting a thousand frames).
int thread_count(int threads, int64_t segments) {
  if (segments <= 1) return 1;
  const int64_t wanted = threads == 0 ? processors_allowed() : std::min(threads, max_threads);
  return static_cast<int>(std::clamp<int64_t>(std::min(wanted, segments), 1, max_threads));
}

template <class Sample>
oneshot_result resample_with_preset(const resampler_settings& settings, std::span<const Sample> in,
                                    std::span<Sample> out, int threads) {
  const preset_setup setup = make_preset_setup(settings);
  const auto ch = static_cast<size_t>(setup.channels);
  require_whole_frames(in.size(), setup.channels);
  const int64_t total_out = preset_output_frames(*setup.plan, static_cast<int64_t>(in.size() / ch));
  require_output_room(out.size(), setup.channels, total_out, true);
  if (setup.plan->stages.empty()) {
    if constexpr (checks_range<Sample>) require_in_range(in.data(), in.size());
    std::copy(in.begin(), in.end(), out.begin());
    return {total_out, 0};
  }
  const auto run_in = [&](auto& run) -> oneshot_result {
    const int n_threads = setup.straightforward ? 1 : thread_count(threads, run.segments());
    const auto work = [&run] { run.work(); };
    run_on_threads(n_threads, work);
    run.rethrow_failure();
    // The refusal names the first value out of range; an input too short for one output
    // frame is in no segment and is looked at here.
    if constexpr (checks_range<Sample>) {
      if (run.found_out_of_range() || run.segments() == 0) require_in_range(in.data(), in.size());
    }
    return {total_out, run.clipped()};
  };
  if (setup.plan->double_precision) {
    preset_run<Sample, double> run(setup, in, 0, out, 0, total_out);
    return run_in(run);
  }
  preset_run<Sample, float> run(setup, in, 0, out, 0, total_out);
  return run_in(run);
}

template <class Sample>
oneshot_result resample_buffer(const resampler_settings& settings, std::span<const Sample> in, std::span<Sample> out,
                               int threads) {
  if (threads < 0) throw setting_error("threads", "threads must be 0 (every processor) or more, not " + std::to_string(threads));
  const float_environment environment;
  if (settings.quality != quality::classic) return resample_with_preset(settings, in, out, threads);
  const resampler_setup setup = make_setup(settings);
  const auto ch = static_cast<size_t>(setup.channels);
  require_whole_frames(in.size(), setup.channels);
  const int64_t total_out = output_length(setup.plan, static_cast<int64_t>(in.size() / ch));
  require_output_room(out.size(), setup.channels, total_out, true);
  if (setup.straightforward) {
    // The yardstick runs as the reference build does: the stream, on this thread.
    resampler stream(settings);
    const int64_t frames = stream.process(in, out, true);
    return {frames, stream.clipped()};
  }

  segmented_run<Sample> run(setup, in, out, total_out);
  const int n_threads = thread_count(threads, run.segments());
  const auto work = [&run] {
    const float_environment own_environment;
    run.work();
  };
  run_on_threads(n_threads, work);
  run.rethrow_failure();
  // The output is then part written; the refusal is the stream's. An input too short for
  // one output frame is in no segment.
  if constexpr (checks_range<Sample>) {
    if (run.found_out_of_range() || run.segments() == 0) require_in_range(in.data(), in.size());
  }
  return {total_out, run.clipped()};
}

preset_setup part_setup(const resampler_settings& settings) {
  if (settings.quality == quality::classic) {
    throw setting_error("quality", "a part of a conversion is computed at the presets; the classic filter converts a "
                                   "whole buffer or a stream");
  }
  return make_preset_setup(settings);
}

template <class Sample>
oneshot_result resample_part_of(const resampler_settings& settings, std::span<const Sample> in, int64_t in_first,
                                std::span<Sample> out, int64_t out_first) {
  const float_environment environment;
  const preset_setup setup = part_setup(settings);
  const int ch = setup.channels;
  require_whole_frames(in.size(), ch);
  require_whole_frames(out.size(), ch);
  const int64_t in_frames = static_cast<int64_t>(in.size()) / ch;
  const int64_t out_frames = static_cast<int64_t>(out.size()) / ch;
  if (setup.plan->stages.empty()) {
    if constexpr (checks_range<Sample>) require_in_range(in.data(), in.size());
    for (int64_t j = 0; j < out_frames; ++j) {
      const int64_t from = out_first + j - in_first;
      for (int c = 0; c < ch; ++c) out[j * ch + c] = from >= 0 && from < in_frames ? in[from * ch + c] : Sample{0};
    }
    return {out_frames, 0};
  }
  const auto run_here = [&](auto& run) -> oneshot_result {
    run.work();
    run.rethrow_failure();
    if constexpr (checks_range<Sample>) {
      if (run.found_out_of_range() || run.segments() == 0) require_in_range(in.data(), in.size());
    }
    return {out_frames, run.clipped()};
  };
  if (setup.plan->double_precision) {
    preset_run<Sample, double> run(setup, in, in_first, out, out_first, out_first + out_frames);
    return run_here(run);
  }
  preset_run<Sample, float> run(setup, in, in_first, out, out_first, out_first + out_frames);
  return run_here(run);
}

}  // namespace

frame_range input_frames_for(const resampler_settings& settings, int64_t out_first, int64_t out_end) {
  const preset_setup setup = part_setup(settings);
  if (out_end <= out_first) return {0, 0};
  int64_t first = out_first, end = out_end;
  const std::vector<polyphase_stage>& stages = setup.plan->stages;
  for (size_t s = stages.size(); s-- > 0;) {
    first = stage_first_read(stages[s], first);
    end = stage_end_read(stages[s], end);
  }
  return {first, end};
}

int64_t part_block_frames(const resampler_settings& settings) { return output_block_frames(*part_setup(settings).plan); }

oneshot_result resample_part(const resampler_settings& settings, std::span<const float> in, int64_t in_first,
                             std::span<float> out, int64_t out_first) {
  return resample_part_of(settings, in, in_first, out, out_first);
}

oneshot_result resample_part(const resampler_settings& settings, std::span<const double> in, int64_t in_first,
                             std::span<double> out, int64_t out_first) {
  return resample_part_of(settings, in, in_first, out, out_first);
}

oneshot_result resample(const resampler_settings& settings, std::span<const int32_t> in, std::span<int32_t> out,
                        int threads) {
  return resample_buffer(settings, in, out, threads);
}

oneshot_result resample(const resampler_settings& settings, std::span<const float> in, std::span<float> out,
                        int threads) {
  return resample_buffer(settings, in, out, threads);
}

oneshot_result resample(const resampler_settings& settings, std::span<const int16_t> in, std::span<int16_t> out,
                        int threads) {
  return resample_buffer(settings, in, out, threads);
}

oneshot_result resample(const resampler_settings& settings, std::span<const double> in, std::span<double> out,
                        int threads) {
  return resample_buffer(settings, in, out, threads);
}

}  // namespace tavori
