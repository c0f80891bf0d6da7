// The conversion proper: the header, the sound cut into segments that a pool of threads
// resamples at once and one writer puts out in order, and the progress text.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "dsp.h"
#include "output_file.h"

namespace tavori {

struct conversion_input {
  std::FILE* file;  // positioned at the first sample
  const char* name;
  int channels;
  bool length_known;  // false: a stream read to its end
  int64_t frames;     // the frames to convert, when the length is known
  // A regular file: the threads read their own segments, at this offset from the start of
  // the file, all at once; a stream is read in order.
  bool positioned_reads;
  int64_t data_offset;
};

struct conversion_outcome {
  bool ended_early;  // the stream ended before its announced length
  int64_t clipped;   // output samples saturated to the 16-bit range
  int64_t frames;    // output frames written
};

struct conversion_settings {
  std::FILE* text = nullptr;  // the progress text goes here; nowhere when null
  int threads = 0;            // 0: every processor this process may run on
  const std::atomic<bool>* cancel = nullptr;  // once true, the run throws conversion_cancelled
};

// The processors this process may run on (taskset, cgroup limits).
int processors_available();

// Writes the header and every output frame; the caller commits the output.
conversion_outcome run_conversion(const conversion_input& input, output_file& output, int n_tap,
                                  const rate_factors& factors, const conversion_settings& settings);

}  // namespace tavori
