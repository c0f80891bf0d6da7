// A conversion cut into segments that any thread may resample, in any order: each segment
// primes the filter's history from the input frames just before it, so its output frames
// are the ones the stream gives. Shared by the parallel one-shot and the command line's
// threads; not part of the public headers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "resampler_setup.h"

namespace tavori {

class segment_resampler {
 public:
  // How far back a segment's filter history reaches: n_tap stuffed values hold at most
  // max_taps input frames.
  static constexpr int history_frames = max_taps;

  // Output frames [first, end) of the whole conversion.
  struct output_range {
    int64_t first = 0;
    int64_t end = 0;
  };

  // Buffers of one thread, made once before its first segment.
  struct scratch {
    std::vector<float> work;       // a channel's history, then the kernel's own use
    std::vector<float> staged;     // one channel's input of one kernel call
    std::vector<float> resampled;  // one channel's output of one kernel call
  };

  // `frames_in`: input frames a segment, a whole number of the plan's blocks.
  segment_resampler(const resampler_setup& setup, int frames_in);

  const resampler_setup& setup() const { return setup_; }
  const conversion_plan& plan() const { return setup_.plan; }
  int frames_in() const { return frames_in_; }
  int frames_out() const { return frames_out_; }  // resampled frames a segment, skipped ones included

  // The whole output length for n input frames, as resampler::output_frames gives it.
  int64_t output_frames(int64_t in_frames) const;
  // How many segments a conversion of `total_out` output frames takes, the filter's skipped
  // delay counted in: the segments after the input are silence flushed through the filter.
  int64_t segments(int64_t total_out) const;
  // The output frames that segment s writes; `total_out` below 0 while the length is not
  // known, and then the segment writes all it resamples past the skip.
  output_range outputs(int64_t s, int64_t total_out) const;

  scratch make_scratch() const;

  // Resamples segment s and writes its output frames, outputs(s, total_out), to `out`, the
  // first at out[0], interleaved. `frames` holds interleaved input frames from input frame
  // `first_frame` on (it may be below 0): the segment's own frames and up to history_frames
  // before them, as far as they exist; every other frame is silence. Returns the samples
  // saturated to the 16-bit range (none for single precision, which is neither rounded nor
  // clipped).
  int64_t run(int64_t s, std::span<const int16_t> frames, int64_t first_frame, int64_t total_out, int16_t* out,
              scratch& buffers) const;
  int64_t run(int64_t s, std::span<const int32_t> frames, int64_t first_frame, int64_t total_out, int32_t* out,
              scratch& buffers) const;
  int64_t run(int64_t s, std::span<const float> frames, int64_t first_frame, int64_t total_out, float* out,
              scratch& buffers) const;
  int64_t run(int64_t s, std::span<const double> frames, int64_t first_frame, int64_t total_out, double* out,
              scratch& buffers) const;

 private:
  template <class Sample>
  int64_t run_channels(int64_t s, std::span<const Sample> frames, int64_t first_frame, int64_t total_out, Sample* out,
                       scratch& buffers) const;

  resampler_setup setup_;
  int frames_in_;
  int frames_out_;
  int call_frames_;  // input frames of one kernel call at most
};

}  // namespace tavori
