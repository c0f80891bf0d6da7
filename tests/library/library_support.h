// What the library's tests share: settings for a rate pair, signals, the stream fed in
// chunks, and a comparison that names the first differing sample.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <tavori/resampler.h>
#include <vector>

#include "test_support.h"

namespace library_test {

inline tavori::resampler_settings settings_for(const test_support::rate_pair& pair, int channels, int n_tap,
                                               const std::string& kernel = "") {
  tavori::resampler_settings s;
  s.in_rate = pair.in_rate;
  s.out_rate = pair.out_rate;
  s.channels = channels;
  s.quality = tavori::quality::classic;
  s.classic.n_tap = n_tap;
  s.kernel = kernel;
  return s;
}

inline std::string describe(const tavori::resampler_settings& s) {
  return std::to_string(s.in_rate) + " -> " + std::to_string(s.out_rate) + ", " + std::to_string(s.channels) +
         " channel(s), n_tap " + std::to_string(s.classic.n_tap) + ", kernel \"" + s.kernel + "\"";
}

// The kernels this processor runs, the straightforward one last.
inline std::vector<std::string> usable_kernels() {
  std::vector<std::string> names;
  for (const std::string& name : tavori::kernel_names()) {
    if (tavori::kernel_usable(name)) names.push_back(name);
  }
  return names;
}

// Full-scale noise, which clips after the filter.
inline std::vector<int16_t> noise_samples(size_t count, unsigned seed) { return test_support::noise(count, seed); }

// Values that are not whole numbers, some beyond the 16-bit range, and a run of zeros
// (where −0 could creep in).
inline std::vector<float> noise_values(size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(-40000.0f, 40000.0f);
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = (i / 1000) % 4 == 2 ? 0.0f : value(generator);
  return values;
}

// The index of the first difference in bits, or -1 when the two are the same.
template <class Sample>
long first_difference(const std::vector<Sample>& a, const std::vector<Sample>& b) {
  if (a.size() != b.size()) return static_cast<long>(std::min(a.size(), b.size()));
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(Sample)) != 0) return static_cast<long>(i);
  }
  return -1;
}

// The stream fed `chunks` (frame counts, the last call flagged on the chunk that ends the
// input, or on an empty call after it when `empty_last`), each call's output buffer as
// small as max_output_frames allows.
template <class Sample>
std::vector<Sample> stream_in_chunks(const tavori::resampler_settings& settings, const std::vector<Sample>& in,
                                     const std::vector<size_t>& chunks, bool empty_last = false) {
  tavori::resampler stream(settings);
  const auto ch = static_cast<size_t>(settings.channels);
  const size_t frames = in.size() / ch;
  std::vector<Sample> out, piece;
  size_t at = 0;
  for (size_t k = 0; at < frames || k == 0; ++k) {
    const size_t count = std::min(chunks[k % chunks.size()], frames - at);
    const bool last = !empty_last && at + count == frames;
    piece.assign(static_cast<size_t>(stream.max_output_frames(static_cast<int64_t>(count))) * ch, Sample{});
    const int64_t got = stream.process(std::span(in).subspan(at * ch, count * ch), std::span(piece), last);
    out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got * static_cast<int64_t>(ch)));
    at += count;
    if (last) return out;
  }
  piece.assign(static_cast<size_t>(stream.max_output_frames(0)) * ch, Sample{});
  const int64_t got = stream.process(std::span<const Sample>(), std::span(piece), true);
  out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got * static_cast<int64_t>(ch)));
  return out;
}

// The one-shot's output, sized by output_frames.
template <class Sample>
std::vector<Sample> oneshot(const tavori::resampler_settings& settings, const std::vector<Sample>& in, int threads,
                            int64_t* clipped = nullptr) {
  const auto ch = static_cast<size_t>(settings.channels);
  const int64_t frames = tavori::resampler(settings).output_frames(static_cast<int64_t>(in.size() / ch));
  std::vector<Sample> out(static_cast<size_t>(frames) * ch);
  const tavori::oneshot_result result = tavori::resample(settings, std::span(in), std::span(out), threads);
  if (result.frames != frames) out.resize(static_cast<size_t>(result.frames) * ch);
  if (clipped != nullptr) *clipped = result.clipped;
  return out;
}

}  // namespace library_test
