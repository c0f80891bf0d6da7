// The chain of stages: where each stage's outputs read, and the buffers between stages.
#include "stage_chain.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <type_traits>

#include "dsp.h"
#include "fft_convolution.h"
#include "polyphase_loop.h"

namespace tavori {
namespace {

constexpr int64_t no_end = std::numeric_limits<int64_t>::max();
// Final output frames one delivery holds, and about as many that one append of input makes:
// enough that every phase of the last stage has several outputs in a run (the kernels take
// the outputs of one phase together), within a bound on the chain's memory.
int final_block_for(const conversion_stages& plan) {
  return static_cast<int>(std::clamp<int64_t>(12 * plan.stages.back().up, 1024, 4096));
}

int128 ceil_div(int128 a, int128 b) {
  int128 q = a / b;
  if (a % b != 0 && ((a > 0) == (b > 0))) ++q;
  return q;
}

}  // namespace

template <class Value>
basic_stage_chain<Value>::basic_stage_chain(std::shared_ptr<const conversion_stages> plan, const dsp_variant& kernel,
                                            int channels)
    : plan_(std::move(plan)), kernel_(kernel), channels_(channels) {
  const auto& stages = plan_->stages;
  assert(!stages.empty() && channels >= 1 && channels <= 64 && plan_->double_precision == (sizeof(Value) == sizeof(double)));
  final_block_ = final_block_for(*plan_);
  round_frames_ = static_cast<int>(std::clamp<int64_t>(final_block_ * plan_->down / plan_->up, 16, 4096));
  levels_.resize(stages.size());
  next_.assign(stages.size(), 0);
  end_.assign(stages.size(), no_end);
  // Each level holds what its stage's next outputs read, fewer than taps + down / up + 1
  // frames, and what one append brings on top.
  int64_t arriving = round_frames_;
  for (size_t s = 0; s < stages.size(); ++s) {
    assert(stages[s].fft_size == 0 || s + 1 == stages.size());  // one kept pair, of the last stage
    level& l = levels_[s];
    l.capacity = stages[s].taps + stages[s].down / stages[s].up + 2 * arriving + 64;
    // An FFT stage reads a whole block pair at once.
    if (stages[s].fft_size > 0) {
      l.capacity += (stages[s].fft_block + stages[s].fft_size) * stages[s].down;
      fft_outputs_.assign(static_cast<size_t>(fft_pair_outputs(stages[s]) * channels), 0.0F);
      fft_scratch_.assign(fft_scratch_values(stages[s]), 0.0F);
    }
    l.values.assign(static_cast<size_t>(l.capacity * channels), Value{0});
    arriving = static_cast<int64_t>(ceil_div(static_cast<int128>(arriving) * stages[s].up, stages[s].down)) + 2;
  }
  final_values.assign(static_cast<size_t>(final_block_) * static_cast<size_t>(channels), Value{0});
  restart(0);
}

template <class Value>
int64_t basic_stage_chain<Value>::first_read(size_t s, int64_t j) const {
  return stage_first_read(plan_->stages[s], j);
}

template <class Value>
int64_t basic_stage_chain<Value>::end_read(size_t s, int64_t end) const {
  return stage_end_read(plan_->stages[s], end);
}

template <class Value>
int64_t basic_stage_chain<Value>::computable_end(size_t s, int64_t in_end) const {
  return stage_outputs_complete(plan_->stages[s], in_end);
}

template <class Value>
void basic_stage_chain<Value>::restart(int64_t first_out) {
  const size_t last = levels_.size() - 1;
  fft_pair_ = -1;  // a stream started again takes other input
  next_[last] = first_out;
  for (size_t s = last + 1; s-- > 0;) {
    if (s < last) next_[s] = levels_[s + 1].first;
    levels_[s].first = first_read(s, next_[s]);
    levels_[s].size = 0;
    levels_[s].start = 0;
    end_[s] = no_end;
  }
}

template <class Value>
int64_t basic_stage_chain<Value>::input_end_for(int64_t out_end) const {
  int64_t end = out_end;
  for (size_t s = levels_.size(); s-- > 0;) end = end_read(s, end);
  return end;
}

template <class Value>
int64_t basic_stage_chain<Value>::outputs_complete(int64_t in_end) const {
  int64_t end = in_end;
  for (size_t s = 0; s < levels_.size(); ++s) end = computable_end(s, end);
  return end;
}

template <class Value>
void basic_stage_chain<Value>::set_output_end(int64_t out_end) {
  const size_t last = levels_.size() - 1;
  end_[last] = out_end;
  for (size_t s = last; s-- > 0;) end_[s] = end_read(s + 1, end_[s + 1]);
}

template <class Value>
void basic_stage_chain<Value>::reserve(size_t index, int64_t count) {
  level& l = levels_[index];
  if (l.start + l.size + count <= l.capacity) return;
  if (l.size + count <= l.capacity) {
    for (int c = 0; c < channels_; ++c) {
      Value* base = l.values.data() + c * l.capacity;
      std::memmove(base, base + l.start, static_cast<size_t>(l.size) * sizeof(Value));
    }
    l.start = 0;
    return;
  }
  // Beyond what the level was sized for: not on any path of the stream or the one-shot, kept
  // so that a wrong bound costs time rather than memory safety.
  const int64_t capacity = 2 * (l.size + count);
  std::vector<Value> values(static_cast<size_t>(capacity * channels_));
  for (int c = 0; c < channels_; ++c) {
    std::memcpy(values.data() + c * capacity, l.channel(c), static_cast<size_t>(l.size) * sizeof(Value));
  }
  l.values = std::move(values);
  l.capacity = capacity;
  l.start = 0;
}

template <class Value>
template <class Sample, class Convert>
void basic_stage_chain<Value>::append_each_channel(const Sample* frames, int count, Convert&& convert) {
  reserve(0, count);
  level& l = levels_[0];
  for (int c = 0; c < channels_; ++c) convert(count, frames + c, l.channel(c) + l.size, channels_);
  l.size += count;
}

template <class Value>
template <class Sample>
void basic_stage_chain<Value>::append_converted(const Sample* frames, int count) {
  append_each_channel(frames, count, [](int n, const Sample* src, Value* dst, int stride) {
    // Mono and stereo, the common cases, with the stride known: loops that vectorize.
    const auto every = [&](auto step) {
      for (int i = 0; i < n; ++i) dst[i] = static_cast<Value>(src[static_cast<size_t>(i) * static_cast<size_t>(step)]);
    };
    if (stride == 1) {
      every(std::integral_constant<int, 1>{});
    } else if (stride == 2) {
      every(std::integral_constant<int, 2>{});
    } else {
      every(stride);
    }
  });
}

template <class Value>
void basic_stage_chain<Value>::append(const float* frames, int count) {
  append_converted(frames, count);
}

template <class Value>
void basic_stage_chain<Value>::append(const double* frames, int count) {
  append_converted(frames, count);
}

template <class Value>
void basic_stage_chain<Value>::append(const int16_t* frames, int count) {
  if constexpr (std::is_same_v<Value, float>) {
    append_each_channel(frames, count, kernel_.pcm_to_float);
  } else {
    append_converted(frames, count);
  }
}

template <class Value>
void basic_stage_chain<Value>::append(const int32_t* frames, int count) {
  if constexpr (std::is_same_v<Value, float>) {
    append_each_channel(frames, count, int32_to_float);
  } else {
    append_converted(frames, count);
  }
}

template <class Value>
void basic_stage_chain<Value>::append_silence(int count) {
  reserve(0, count);
  level& l = levels_[0];
  for (int c = 0; c < channels_; ++c) std::fill_n(l.channel(c) + l.size, count, Value{0});
  l.size += count;
}

template <class Value>
void basic_stage_chain<Value>::run_stage(size_t s, int64_t count, Value* const* destination) {
  const polyphase_stage& stage = plan_->stages[s];
  level& l = levels_[s];
  if constexpr (std::is_same_v<Value, float>) {
    if (stage.fft_size > 0) {
      run_fft_stage(s, count, destination);
      return;
    }
  }
  const auto run = [&] {
    if constexpr (std::is_same_v<Value, float>) {
      return kernel_.run_stage;
    } else {
      return kernel_.run_stage_double;
    }
  }();
  for (int c = 0; c < channels_; ++c) run(stage, l.channel(c), l.first, next_[s], static_cast<int>(count), destination[c]);
  next_[s] += count;
}

// The pair that holds the next output is computed whole for every channel and kept, so that
// outputs taken a few at a time cost one pair's transforms.
template <class Value>
void basic_stage_chain<Value>::run_fft_stage(size_t s, int64_t count, Value* const* destination) {
  if constexpr (std::is_same_v<Value, float>) {
    const polyphase_stage& stage = plan_->stages[s];
    level& l = levels_[s];
    const int64_t pair_outputs = fft_pair_outputs(stage);
    for (int64_t done = 0; done < count;) {
      const int64_t j = next_[s] + done;
      const int64_t pair = floor_div(j, pair_outputs);
      if (pair != fft_pair_) {
        assert(stage_first_read(stage, j) >= l.first && stage_end_read(stage, j + 1) <= l.first + l.size);
        for (int c = 0; c < channels_; ++c) {
          kernel_.convolve_pair(stage, l.channel(c), l.first, pair, fft_outputs_.data() + c * pair_outputs,
                                fft_scratch_.data());
        }
        fft_pair_ = pair;
      }
      const int64_t from = j - pair * pair_outputs;
      const int64_t n = std::min(count - done, pair_outputs - from);
      for (int c = 0; c < channels_; ++c) {
        std::copy_n(fft_outputs_.data() + c * pair_outputs + from, n, destination[c] + done);
      }
      done += n;
    }
    next_[s] += count;
  }
}

template <class Value>
void basic_stage_chain<Value>::drop_read(size_t s) {
  level& l = levels_[s];
  const int64_t first = first_read(s, next_[s]);
  const int64_t dropped = std::min(first - l.first, l.size);
  if (dropped <= 0) return;
  l.first += dropped;
  l.start += dropped;
  l.size -= dropped;
}

template class basic_stage_chain<float>;
template class basic_stage_chain<double>;

}  // namespace tavori
