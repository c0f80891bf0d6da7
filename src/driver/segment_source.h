// Where a conversion's input comes from, a segment at a time: a regular file, which any
// thread reads by position, or a stream, read in order. The source decides where the input
// ends, and so how long the output is, and stops a stream whose output a WAV file could not
// hold.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "segment_resampler.h"

namespace tavori {

enum class input_access {
  positioned,  // a regular file: each thread reads its own segment
  in_order,    // a pipe, a FIFO, a device: one segment after the other
};
enum class input_length {
  known,      // the frames to convert are known before the first is read
  until_end,  // a stream read to its end
};

struct conversion_input {
  std::FILE* file = nullptr;  // positioned at the first sample
  const char* name = "";
  int channels = 0;
  input_access access = input_access::in_order;
  input_length length = input_length::known;
  int64_t frames = 0;       // the frames to convert, when the length is known
  int64_t data_offset = 0;  // positioned: where the first sample is in the file
};

// Whether the output's header is written again once the sizes are known: then a stream that
// falls short keeps only what arrived, and one of unknown length must stop at the limit.
enum class output_header { written_once, rewritten_at_end };

// Where the end of the input is flushed through the filter: in the segments after it (each
// segment resampled on its own), or in the segment where the input ends (one stream carried
// from segment to segment).
enum class flush_at { following_segments, last_segment };

// One segment's input, as the source hands it out.
struct segment_input {
  int64_t index = -1;
  int64_t first_frame = 0;  // the input frame at frames[0]: history_frames before the segment's own
  // The segment's own frames that the conversion takes in: those read, and silence that
  // stands in for frames missing from an input that keeps its announced length.
  int input_frames = 0;
  int arrived = 0;     // the segment's own frames that were read, for the progress text
  bool last = false;   // no input follows this segment
  int64_t total_out = -1;  // the conversion's output frames, or -1 while not yet known
  // history_frames frames and then a segment's frames, interleaved; zeros where there is no input.
  std::vector<int16_t> frames;
};

class segment_source {
 public:
  // Once `stopping` is set, no more segments are handed out.
  segment_source(const conversion_input& input, const segment_resampler& segments, output_header header,
                 flush_at flush, const std::atomic<bool>& stopping);

  // Room for one segment's input.
  void make_room(segment_input& segment) const;

  // Fills `segment` with the next segment the conversion owes; false when there is none
  // left or the run stops. Any thread may call it, and several at once. A read error fails
  // with "Can't read", a stream that passes the size limit with "Output too large".
  bool claim(segment_input& segment);

  // The conversion's output frames: known from the start for a known length, otherwise once
  // the input has ended (after the run, or -1).
  int64_t total_out() const { return total_out_; }
  // The input held fewer frames than it announced.
  bool ended_early() const { return ended_early_.load(); }

 private:
  bool owed(int64_t s) const;
  bool claim_positioned(segment_input& segment);
  bool claim_in_order(segment_input& segment);
  int64_t read_at(int16_t* samples, int64_t from, int64_t count) const;
  void end_of_input(bool early);
  void fill(segment_input& segment, int64_t s, int got) const;

  const conversion_input input_;
  const segment_resampler& segments_;
  const output_header header_;
  const flush_at flush_;
  const std::atomic<bool>& stopping_;

  std::atomic<int64_t> next_segment_{0};
  std::atomic<bool> ended_early_{false};
  // Known from the start for a known length; for a stream set under read_lock_ when it ends.
  int64_t input_total_ = -1;  // the frames the conversion takes in, silence standing in included
  int64_t total_out_ = -1;
  int64_t last_segment_ = -1;  // the segment where the input ends
  // A stream's reading, in order.
  std::mutex read_lock_;
  bool input_over_ = false;
  int64_t frames_arrived_ = 0;
  std::vector<int16_t> recent_;  // the last history_frames frames read
};

}  // namespace tavori
