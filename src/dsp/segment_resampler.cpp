// Segments resampled on their own: the filter's history rebuilt from the input, the kernel
// run over the segment, and only the frames past the skip and within the length kept.
#include "segment_resampler.h"

#include <algorithm>
#include <cassert>
#include <type_traits>

namespace tavori {

segment_resampler::segment_resampler(const resampler_setup& setup, int frames_in)
    : setup_(setup), frames_in_(frames_in), frames_out_(frames_in * setup.plan.n_up / setup.plan.n_down) {
  assert(frames_in > 0 && frames_in % setup.plan.block_in == 0);
  call_frames_ = std::min(frames_in_, call_frames(setup_));
}

int64_t segment_resampler::output_frames(int64_t in_frames) const {
  return output_length(setup_.plan, in_frames);
}

int64_t segment_resampler::segments(int64_t total_out) const {
  return (setup_.plan.n_skip + total_out + frames_out_ - 1) / frames_out_;
}

segment_resampler::output_range segment_resampler::outputs(int64_t s, int64_t total_out) const {
  // In frames of the filter's output, of which the first n_skip are its delay.
  const int64_t skip = setup_.plan.n_skip;
  const int64_t first = s * frames_out_;
  const int64_t from = std::max(first, skip);
  const int64_t to = total_out >= 0 ? std::min(first + frames_out_, skip + total_out) : first + frames_out_;
  return {from - skip, std::max(from, to) - skip};
}

segment_resampler::scratch segment_resampler::make_scratch() const {
  scratch buffers;
  buffers.work.assign(work_floats(setup_), 0.0f);
  buffers.staged.assign(static_cast<size_t>(call_frames_), 0.0f);
  buffers.resampled.assign(static_cast<size_t>(call_frames_ * setup_.plan.n_up / setup_.plan.n_down), 0.0f);
  return buffers;
}

int64_t segment_resampler::run(int64_t s, std::span<const int16_t> frames, int64_t first_frame, int64_t total_out,
                               int16_t* out, scratch& buffers) const {
  return run_channels(s, frames, first_frame, total_out, out, buffers);
}

int64_t segment_resampler::run(int64_t s, std::span<const int32_t> frames, int64_t first_frame, int64_t total_out,
                               int32_t* out, scratch& buffers) const {
  return run_channels(s, frames, first_frame, total_out, out, buffers);
}

int64_t segment_resampler::run(int64_t s, std::span<const float> frames, int64_t first_frame, int64_t total_out,
                               float* out, scratch& buffers) const {
  return run_channels(s, frames, first_frame, total_out, out, buffers);
}

int64_t segment_resampler::run(int64_t s, std::span<const double> frames, int64_t first_frame, int64_t total_out,
                               double* out, scratch& buffers) const {
  return run_channels(s, frames, first_frame, total_out, out, buffers);
}

template <class Sample>
int64_t segment_resampler::run_channels(int64_t s, std::span<const Sample> frames, int64_t first_frame,
                                        int64_t total_out, Sample* out, scratch& buffers) const {
  const conversion_plan& plan = setup_.plan;
  const int ch = setup_.channels;
  const int n_tap = setup_.n_tap;
  const int64_t start = s * frames_in_;
  const int64_t frames_end = first_frame + static_cast<int64_t>(frames.size()) / ch;
  const auto frame = [&](int64_t f) { return frames.data() + (f - first_frame) * ch; };
  const auto present = [&](int64_t f) { return f >= first_frame && f < frames_end; };
  // The output range in frames of the filter's output, and where the call's outputs start.
  const output_range range = outputs(s, total_out);
  const int64_t keep_from = range.first + plan.n_skip;
  const int64_t keep_to = range.end + plan.n_skip;
  const float gain = static_cast<float>(plan.n_up);
  float* const work = buffers.work.data();
  float* const staged = buffers.staged.data();
  float* const resampled = buffers.resampled.data();
  int64_t clipped = 0;

  for (int c = 0; c < ch; ++c) {
    // The last n_tap values of the zero-stuffed stream before the segment: every n_up-th
    // holds an input frame times n_up, the rest are zeros, as the kernel leaves them.
    for (int h = 0; h < n_tap; ++h) {
      const int before = n_tap - h;  // stuffed values before the segment's first
      const int64_t f = start - before / plan.n_up;
      const bool real = before % plan.n_up == 0 && present(f);
      work[h] = real ? static_cast<float>(frame(f)[c]) * gain : 0.0f;
    }
    for (int call_start = 0; call_start < frames_in_; call_start += call_frames_) {
      const int count = std::min(call_frames_, frames_in_ - call_start);
      const int64_t call_first = start + call_start;
      // The frames that exist, in one run; silence around them.
      const int64_t from = std::clamp(first_frame, call_first, call_first + count);
      const int64_t to = std::clamp(frames_end, from, call_first + count);
      std::fill(staged, staged + (from - call_first), 0.0f);
      if (from < to) {
        samples_to_float(*setup_.kernel, static_cast<int>(to - from), frame(from) + c, staged + (from - call_first), ch);
      }
      std::fill(staged + (to - call_first), staged + count, 0.0f);
      setup_.kernel->resample(staged, resampled, count, setup_.coef, n_tap, plan.n_up, plan.n_down, work);

      // Only the frames that are output are rounded, so that only they count as clipped.
      const int64_t resampled_first = s * frames_out_ + static_cast<int64_t>(call_start) * plan.n_up / plan.n_down;
      const int64_t resampled_end = resampled_first + static_cast<int64_t>(count) * plan.n_up / plan.n_down;
      const int64_t kept_from = std::max(resampled_first, keep_from);
      const int64_t kept_to = std::min(resampled_end, keep_to);
      if (kept_from >= kept_to) continue;
      const float* values = resampled + (kept_from - resampled_first);
      Sample* dst = out + (kept_from - keep_from) * ch + c;
      const int kept = static_cast<int>(kept_to - kept_from);
      clipped += float_to_samples(*setup_.kernel, kept, values, dst, ch);
    }
  }
  return clipped;
}

}  // namespace tavori
