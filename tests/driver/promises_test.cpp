// What the manual page promises, held over one table of arguments: every rate pair, mono and
// stereo, and filters from the shortest to the longest, odd and even, around the sizes where
// the delay's rounding changes.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace test_support;

namespace {

const int tap_counts[] = {2, 3, 6, 17, 128, 253, 254, 255, 256};

struct promise_case {
  rate_pair pair;
  int channels;
  int n_tap;

  std::string name() const {
    return std::to_string(pair.in_rate) + " -> " + std::to_string(pair.target) + ", " + std::to_string(channels) +
           " channel(s), n_tap " + std::to_string(n_tap);
  }
  // A tenth of a second and 0 to 3 frames more, so that the rounding of the output's length
  // meets every remainder of a division by 4.
  size_t in_frames() const { return pair.in_rate / 10 + static_cast<size_t>(n_tap % 4); }
  double ratio() const { return static_cast<double>(pair.n_up) / pair.n_down; }
  std::vector<std::string> args(const fs::path& in, const fs::path& out) const {
    return {in.string(), out.string(), std::to_string(pair.target), std::to_string(n_tap)};
  }
};

std::vector<promise_case> all_cases() {
  std::vector<promise_case> cases;
  for (const rate_pair& pair : rate_pairs) {
    for (int channels : {1, 2}) {
      for (int n_tap : tap_counts) cases.push_back({pair, channels, n_tap});
    }
  }
  return cases;
}

// The input's length at the new rate, rounded to the nearest frame.
size_t promised_frames(const promise_case& c) {
  return static_cast<size_t>(std::floor(static_cast<double>(c.in_frames()) * c.ratio() + 0.5));
}

// The manual page's residual, in output frames (positive is late): with r = (n_tap + 1) mod
// (2 n_down), r / (2 n_down) late, or (2 n_down - r) / (2 n_down) early when r > n_down.
double promised_lag(const promise_case& c) {
  const int twice = 2 * c.pair.n_down;
  const int r = (c.n_tap + 1) % twice;
  return r <= c.pair.n_down ? static_cast<double>(r) / twice : -static_cast<double>(twice - r) / twice;
}

std::vector<int16_t> channel(const wav_samples& w, int c) {
  std::vector<int16_t> out;
  for (size_t k = 0; k < w.frames(); ++k) out.push_back(w.samples[k * static_cast<size_t>(w.channels) + static_cast<size_t>(c)]);
  return out;
}

// 441 Hz fills a whole number of frames at each of the three rates (25, 50 or 100 a period).
constexpr double tone_hz = 441;
const double tone_phase[2] = {0.3, 2.1};  // left and right differ, so a swap shows

// How late `y` runs, in frames, against a sine of tone_hz starting at `phase` at frame 0.
// Only frames that the filter saw whole are used, over whole periods: the images that
// up-sampling leaves then fall on other frequencies of the same transform and drop out.
double measured_lag(const std::vector<int16_t>& y, uint32_t rate, size_t margin, double phase) {
  const auto period = static_cast<size_t>(rate / tone_hz);
  const size_t n = (y.size() - 2 * margin) / period * period;
  const double omega = 2 * M_PI * tone_hz / rate;
  double s = 0, c = 0;
  for (size_t j = margin; j < margin + n; ++j) {
    s += y[j] * std::sin(omega * static_cast<double>(j));
    c += y[j] * std::cos(omega * static_cast<double>(j));
  }
  return std::remainder(phase - std::atan2(c, s), 2 * M_PI) / omega;
}

TEST(Promises, SineComesOutAlignedWithinHalfAFrameAndAtTheInputsLength) {
  scratch_dir dir;
  for (const promise_case& c : all_cases()) {
    SCOPED_TRACE(c.name());
    std::vector<int16_t> tones[2];
    for (int ch = 0; ch < 2; ++ch) tones[ch] = sine(c.in_frames(), tone_hz, c.pair.in_rate, 10000, tone_phase[ch]);
    const std::vector<int16_t> input = c.channels == 1 ? tones[0] : interleave(tones[0], tones[1]);
    write_file(dir / "in.wav", canonical_wav(c.channels, c.pair.in_rate, input));

    const run_result r = run_tavori(c.args(dir / "in.wav", dir / "out.wav"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const wav_samples out = read_canonical_wav(dir / "out.wav");
    ASSERT_EQ(out.frames(), promised_frames(c));

    // The filter spans n_tap / n_down output frames; past that from either end it saw no edge.
    const auto margin = static_cast<size_t>(c.n_tap / c.pair.n_down + 2);
    for (int ch = 0; ch < c.channels; ++ch) {
      const double lag = measured_lag(channel(out, ch), c.pair.out_rate, margin, tone_phase[ch]);
      EXPECT_LE(std::abs(lag), 0.5 + 0.01) << "channel " << ch << " is off by more than half a frame";
      EXPECT_NEAR(lag, promised_lag(c), 0.01) << "channel " << ch;
    }
    if (c.n_tap % 2 == 1 && c.pair.n_up == 1 && c.pair.n_down == 1) {
      EXPECT_EQ(out.samples, input) << "an odd filter at equal rates gives the input back";
    }
  }
}

// Full-scale clicks on the first and on the last four frames (an output frame's worth at the
// largest decimation): each must come out at its own end of the output, with its own sign,
// clipped where the filter overshoots and never wrapped around to the other sign. A filter
// shorter than the decimation factor reads only some of the input frames, and none of the
// last ones: its last click is not looked for.
TEST(Promises, WholeSoundIsKeptAndFullScaleIsClippedNotWrapped) {
  scratch_dir dir;
  const size_t click = 4;
  for (const promise_case& c : all_cases()) {
    SCOPED_TRACE(c.name());
    const size_t frames = c.in_frames();
    const int16_t start_sign[2] = {1, -1};
    std::vector<int16_t> clicks[2];
    for (int ch = 0; ch < 2; ++ch) {
      clicks[ch].assign(frames, 0);
      for (size_t k = 0; k < click; ++k) {
        clicks[ch][k] = start_sign[ch] > 0 ? 32767 : -32768;
        clicks[ch][frames - 1 - k] = start_sign[ch] > 0 ? -32768 : 32767;
      }
    }
    write_file(dir / "in.wav", canonical_wav(c.channels, c.pair.in_rate, c.channels == 1 ? clicks[0] : interleave(clicks[0], clicks[1])));

    const run_result r = run_tavori(c.args(dir / "in.wav", dir / "out.wav"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const wav_samples out = read_canonical_wav(dir / "out.wav");
    ASSERT_EQ(out.frames(), promised_frames(c));

    const size_t half = out.frames() / 2;
    for (int ch = 0; ch < c.channels; ++ch) {
      const std::vector<int16_t> y = channel(out, ch);
      struct end_click {
        bool last;
        int sign;
        size_t from, to;  // output frames the click may peak in
        size_t search_from, search_to;
      };
      const end_click ends[] = {
          {false, start_sign[ch], 0, static_cast<size_t>(std::ceil((click - 1) * c.ratio())) + 1, 0, half},
          {true, -start_sign[ch], static_cast<size_t>(std::floor(static_cast<double>(frames - click) * c.ratio())) - 1,
           y.size() - 1, half, y.size()},
      };
      for (const end_click& e : ends) {
        if (e.last && c.n_tap < c.pair.n_down) continue;
        const char* what = e.last ? "the last click" : "the first click";
        size_t peak = e.search_from;
        for (size_t j = e.search_from; j < e.search_to; ++j) {
          if (std::abs(y[j]) > std::abs(y[peak])) peak = j;
          EXPECT_FALSE(y[j] * e.sign < -16384) << "channel " << ch << " frame " << j << ": " << y[j] << " wrapped";
        }
        EXPECT_GE(peak, e.from) << "channel " << ch << ", " << what;
        EXPECT_LE(peak, e.to) << "channel " << ch << ", " << what;
        EXPECT_GT(y[peak] * e.sign, 8000) << "channel " << ch << ", " << what;
      }
    }
  }
}

TEST(Promises, RefusedRunOverwritesNothing) {
  scratch_dir dir;
  const byte_string precious = bytes{}.text("an earlier conversion the user wants to keep").data;
  for (const promise_case& c : all_cases()) {
    SCOPED_TRACE(c.name());
    // Out_file another name of In_file: the input would be emptied.
    const byte_string input = canonical_wav(c.channels, c.pair.in_rate, noise(c.in_frames() * static_cast<size_t>(c.channels), 5));
    write_file(dir / "in.wav", input);
    fs::remove(dir / "link.wav");
    fs::create_symlink(dir / "in.wav", dir / "link.wav");
    run_result r = run_tavori(c.args(dir / "in.wav", dir / "link.wav"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n** Illegal filename **");
    EXPECT_EQ(read_file(dir / "in.wav"), input);
    EXPECT_TRUE(fs::is_symlink(dir / "link.wav"));

    // Up-sampling a sound that fills half or a quarter of a WAV file's limit: the output
    // would pass it. The input is a sparse file, so nothing is written to disk.
    if (c.pair.n_up == 1) continue;
    const uint32_t data_size = 0x80000000u / static_cast<uint32_t>(c.pair.n_up / 2);
    write_file(dir / "huge.wav", bytes{}
                                     .text("RIFF").u32(data_size + 36).text("WAVE")
                                     .append(chunk("fmt ", format_fields(1, c.channels, c.pair.in_rate, 16)))
                                     .text("data").u32(data_size).data);
    fs::resize_file(dir / "huge.wav", 44 + static_cast<uintmax_t>(data_size));
    write_file(dir / "out.wav", precious);
    r = run_tavori(c.args(dir / "huge.wav", dir / "out.wav"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n** Output too large for .WAV file **");
    EXPECT_EQ(read_file(dir / "out.wav"), precious);
  }
}

}  // namespace
