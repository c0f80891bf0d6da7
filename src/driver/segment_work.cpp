// A segment's input resampled into its output frames, by the segment resampler or the stream.
#include "segment_work.h"

#include <span>

namespace tavori {

segment_work::segment_work(const segment_resampler& segments)
    : segments_(&segments), scratch_(segments.make_scratch()) {}

segment_work::segment_work(resampler& stream) : stream_(&stream) {}

void segment_work::convert(segment& job) {
  const segment_input& in = job.input;
  if (segments_ != nullptr) {
    job.clipped = segments_->run(in.index, std::span<const int16_t>(in.frames), in.first_frame, in.total_out,
                                 job.pcm.data(), scratch_);
    const segment_resampler::output_range range = segments_->outputs(in.index, in.total_out);
    job.out_frames = range.end - range.first;
    return;
  }
  // A segment after the one that flushed the end: nothing is left.
  if (stream_->finished()) {
    job.out_frames = 0;
    job.clipped = 0;
    return;
  }
  const auto ch = static_cast<size_t>(stream_->settings().channels);
  const std::span<const int16_t> own(in.frames.data() + segment_resampler::history_frames * ch,
                                     static_cast<size_t>(in.input_frames) * ch);
  const int64_t clipped_before = stream_->clipped();
  job.out_frames = stream_->process(own, std::span<int16_t>(job.pcm), in.last);
  job.clipped = stream_->clipped() - clipped_before;
}

}  // namespace tavori
