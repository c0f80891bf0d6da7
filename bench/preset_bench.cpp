// The presets' plans and speed: for each preset and rate pair, the stages the planner chose,
// the filters' products per input frame, the coefficients' memory, the stream's bound on what
// it holds back (max_delay, output frames), and the one-shot's throughput on one thread over
// stereo noise (the fastest of several rounds).
//
//   preset_bench [SECONDS [ROUNDS]]      (default 10 seconds of sound, 5 rounds)
#include <tavori/resampler.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "conversion_stages.h"

namespace {

struct rate_pair {
  int64_t in_rate, out_rate;
};
const rate_pair pairs[] = {{44100, 48000}, {48000, 44100}, {48000, 16000}, {44100, 16000}, {96000, 44100},
                           {88200, 44100}, {8000, 16000},  {16000, 8000},  {11025, 8000},  {16001, 16000},
                           {44100, 16001}, {44100, 44101}, {1, 256},       {256, 1},       {44100, 44100}};

std::string stages_text(const tavori::conversion_stages& plan) {
  if (plan.stages.empty()) return "copy";
  std::string text;
  for (const tavori::polyphase_stage& stage : plan.stages) {
    if (!text.empty()) text += " + ";
    text += std::to_string(stage.up) + "/" + std::to_string(stage.down) + " " + std::to_string(stage.taps) + " taps" +
            (stage.interpolated ? " (interpolated)" : "") +
            (stage.fft_size > 0 ? " (FFT of " + std::to_string(stage.fft_size) + ")" : "");
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::printf("| preset | pair | stages | products per input frame | coefficients | max_delay | Mframes/s in | "
              "Mframes/s out |\n");
  std::printf("|---|---|---|---:|---:|---:|---:|---:|\n");
  for (const tavori::quality preset : {tavori::quality::medium, tavori::quality::high})
  for (const rate_pair& p : pairs) {
    const int64_t common = std::gcd(p.in_rate, p.out_rate);
    const bool medium = preset == tavori::quality::medium;
    const auto plan = tavori::plan_preset(medium ? tavori::preset_kind::medium : tavori::preset_kind::high,
                                          p.out_rate / common, p.in_rate / common);
    tavori::resampler_settings settings;
    settings.quality = preset;
    settings.in_rate = p.in_rate;
    settings.out_rate = p.out_rate;
    settings.channels = 2;
    // As many frames as `seconds` at 44100 Hz would be, so that every pair does similar work.
    const auto frames = static_cast<int64_t>(seconds * 44100 * std::max(1.0, static_cast<double>(p.in_rate) / p.out_rate));
    std::vector<float> in(static_cast<size_t>(frames) * 2);
    std::mt19937 generator(1);
    std::uniform_real_distribution<float> value(-1, 1);
    for (float& v : in) v = value(generator);
    const int64_t out_frames = tavori::resampler(settings).output_frames(frames);
    std::vector<float> out(static_cast<size_t>(out_frames) * 2);
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
      const auto start = std::chrono::steady_clock::now();
      tavori::resample(settings, in, out, 1);
      times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    const double median = times[0];  // the fastest round: the least disturbed
    std::printf("| %s | %lld -> %lld | %s | %.0f | %.1f KiB | %.1f | %.2f | %.2f |\n", medium ? "medium" : "high",
                static_cast<long long>(p.in_rate), static_cast<long long>(p.out_rate), stages_text(*plan).c_str(),
                plan->products_per_input(), static_cast<double>(plan->coefficient_bytes()) / 1024,
                tavori::resampler(settings).max_delay(), static_cast<double>(frames) / median / 1e6,
                static_cast<double>(out_frames) / median / 1e6);
  }
}
