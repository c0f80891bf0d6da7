// The stages of a preset's conversion run one after the other over one piece of the sound:
// each stage keeps the stretch of its input that its next outputs read, and every value of
// every stage is a function of its index alone (the input is silence before frame 0 and
// after the last). So a chain started at any output frame gives that frame's bits, which is
// what lets the stream take chunks of any size and the one-shot cut its output anywhere for
// its threads. Value is what the stages compute in: float, or double for a plan in double.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "conversion_stages.h"
#include "fast_kernel.h"

namespace tavori {

template <class Value>
class basic_stage_chain {
 public:
  basic_stage_chain(std::shared_ptr<const conversion_stages> plan, const dsp_variant& kernel, int channels);

  // Starts again at output frame `first_out`, with no input and no end.
  void restart(int64_t first_out);
  // The first frame of the input that the chain reads: below 0 while the filters reach
  // back before the sound.
  int64_t first_input() const { return levels_.front().first; }
  // The end of the input that outputs before `out_end` read.
  int64_t input_end_for(int64_t out_end) const;
  // The output frames that input up to `in_end` completes, an end (from the chain's start).
  int64_t outputs_complete(int64_t in_end) const;
  // No output at or after `out_end` is computed; earlier stages stop where it needs them.
  void set_output_end(int64_t out_end);

  // Input frames that one append may take, at most.
  int room() const { return round_frames_; }
  // Appends interleaved input frames, or silence, after the input so far (up to room()),
  // each value converted to Value (rounded to the nearest float from double or int32).
  void append(const float* frames, int count);
  void append(const double* frames, int count);
  void append(const int16_t* frames, int count);
  void append(const int32_t* frames, int count);
  void append_silence(int count);
  // The end of the input appended so far.
  int64_t input_end() const { return levels_.front().first + levels_.front().size; }

  // Runs every stage over what it has. `deliver(first, count, channel)` receives each run of
  // output frames, channel by channel: `channel(c)` points at channel c's `count` values.
  template <class Deliver>
  void run(Deliver&& deliver);
  int64_t next_output() const { return next_.back(); }

 private:
  // The input of stage s: values for frames first … first + size − 1, per channel, from
  // offset `start` in each channel's buffer.
  struct level {
    int64_t first = 0;
    int64_t size = 0;
    int64_t start = 0;
    int64_t capacity = 0;
    std::vector<Value> values;  // channels × capacity
    Value* channel(int c) { return values.data() + c * capacity + start; }
  };

  // Room for `count` more values at the end of level `l`, moving its values down if need be.
  void reserve(size_t l, int64_t count);
  template <class Sample, class Convert>
  void append_each_channel(const Sample* frames, int count, Convert&& convert);
  template <class Sample>
  void append_converted(const Sample* frames, int count);
  // Outputs of stage s whose input lies below in_end, an end.
  int64_t computable_end(size_t s, int64_t in_end) const;
  int64_t first_read(size_t s, int64_t j) const;   // the first input frame output j reads
  int64_t end_read(size_t s, int64_t end) const;   // the end of what outputs before `end` read
  void run_stage(size_t s, int64_t count, Value* const* destination);
  void run_fft_stage(size_t s, int64_t count, Value* const* destination);
  void drop_read(size_t s);

  std::shared_ptr<const conversion_stages> plan_;
  const dsp_variant& kernel_;
  int channels_;
  int round_frames_;
  std::vector<level> levels_;      // stage s's input; levels_[0] is the conversion's input
  std::vector<int64_t> next_;      // stage s's next output
  std::vector<int64_t> end_;       // stage s's output end, or the largest value
  int final_block_;                // final outputs one delivery holds
  std::vector<Value> final_values;  // channels × final_block_
  // An FFT stage's last block pair, per channel, and the scratch of its transforms.
  std::vector<float> fft_outputs_;
  std::vector<float> fft_scratch_;
  int64_t fft_pair_ = -1;
};

using stage_chain = basic_stage_chain<float>;
using double_stage_chain = basic_stage_chain<double>;

template <class Value>
template <class Deliver>
void basic_stage_chain<Value>::run(Deliver&& deliver) {
  const size_t last = levels_.size() - 1;
  for (size_t s = 0; s < last; ++s) {
    const int64_t count = std::min(computable_end(s, levels_[s].first + levels_[s].size), end_[s]) - next_[s];
    if (count <= 0) continue;
    reserve(s + 1, count);
    Value* destination[64];
    for (int c = 0; c < channels_; ++c) destination[c] = levels_[s + 1].channel(c) + levels_[s + 1].size;
    run_stage(s, count, destination);
    levels_[s + 1].size += count;
    drop_read(s);
  }
  const int64_t end = std::min(computable_end(last, levels_[last].first + levels_[last].size), end_[last]);
  while (next_[last] < end) {
    const auto count = static_cast<int>(std::min<int64_t>(end - next_[last], final_block_));
    Value* destination[64];
    for (int c = 0; c < channels_; ++c) destination[c] = final_values.data() + static_cast<size_t>(c) * final_block_;
    const int64_t first = next_[last];
    run_stage(last, count, destination);
    deliver(first, count, [&](int c) -> const Value* { return destination[c]; });
  }
  drop_read(last);
}

}  // namespace tavori
