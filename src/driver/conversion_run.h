// The conversion proper: the header, the sound cut into segments that a pool of threads
// resamples at once and one writer puts out in order, and the progress text.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "output_file.h"
#include "segment_resampler.h"
#include "segment_source.h"

namespace tavori {

struct conversion_settings {
  int32_t in_rate = 0;
  int32_t out_rate = 0;  // 11025, 22050 or 44100
  int n_tap = 256;
  std::string kernel;          // a row of kernel_names(); empty: the fastest this processor runs
  std::FILE* text = nullptr;   // the progress text goes here; nowhere when null
  // 0: as many as the one writer keeps busy, on the processors this process may use (its
  // affinity, capped by its cgroup's CPU quota) that are not busy already: default_workers().
  int threads = 0;
  const std::atomic<bool>* cancel = nullptr;  // once true, the run throws conversion_cancelled
};

struct conversion_outcome {
  bool ended_early = false;  // the input ended before its announced length
  int64_t clipped = 0;       // output samples saturated to the 16-bit range
  int64_t frames = 0;        // output frames written
};

class conversion_run {
 public:
  // The filter and the segments. An input of known length whose output a WAV file cannot
  // hold is refused here ("Output too large"), before the output is touched.
  conversion_run(const conversion_input& input, const conversion_settings& settings);

  // Writes the header and every output frame; the caller commits the output.
  conversion_outcome write_to(output_file& output);

  // Input frames a segment, for a conversion of this plan and channels on n_workers threads.
  static int segment_frames_for(const conversion_plan& plan, int channels, int n_workers);

 private:
  conversion_input input_;
  conversion_settings settings_;
  std::unique_ptr<segment_resampler> segments_;
  int64_t known_total_out_ = -1;  // the output frames, when the input's length is known
  int n_workers_ = 1;
};

}  // namespace tavori
