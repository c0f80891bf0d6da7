// What a worker does with a segment: its input frames through the library's resampler into
// the segment's output frames. With several workers each segment primes the filter's
// history from the input before it; with one, a stream carries the history from segment to
// segment. Either way the history, the delay and the flush are the library's.
#pragma once

#include <cstdint>
#include <vector>

#include "ordered_writer.h"
#include "segment_resampler.h"
#include "segment_source.h"
#include "tavori/resampler.h"

namespace tavori {

// A segment on its way from the source to the writer.
struct segment : ordered_item {
  segment_input input;
  std::vector<int16_t> pcm;  // the output frames, interleaved
  int64_t out_frames = 0;
  int64_t clipped = 0;  // output samples saturated to the 16-bit range
};

class segment_work {
 public:
  // Each segment on its own, on any thread: one of these a worker.
  explicit segment_work(const segment_resampler& segments);
  // One stream, in order, on one thread: the source must flush in the last segment.
  explicit segment_work(resampler& stream);

  // Fills the segment's output frames from its input.
  void convert(segment& job);

 private:
  const segment_resampler* segments_ = nullptr;
  segment_resampler::scratch scratch_;
  resampler* stream_ = nullptr;
};

}  // namespace tavori
