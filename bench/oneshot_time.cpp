// The library's one-shot alone, on every processor: the time of a whole conversion held in
// memory, the fastest of a few rounds, for compare.sh's rows of the option mode.
//
//   oneshot_time IN_RATE OUT_RATE CHANNELS SECONDS     (prints the seconds)
#include <tavori/resampler.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: oneshot_time IN_RATE OUT_RATE CHANNELS SECONDS\n");
    return 2;
  }
  tavori::resampler_settings settings;
  settings.in_rate = std::atoll(argv[1]);
  settings.out_rate = std::atoll(argv[2]);
  settings.channels = std::atoi(argv[3]);
  const auto frames = static_cast<size_t>(settings.in_rate * std::atoll(argv[4]));
  std::vector<float> in(frames * static_cast<size_t>(settings.channels));
  std::mt19937 generator(1);
  std::uniform_real_distribution<float> level(-23000.0f, 23000.0f);
  for (float& sample : in) sample = level(generator);
  const tavori::resampler sizes(settings);
  std::vector<float> out(static_cast<size_t>(sizes.output_frames(static_cast<int64_t>(frames))) *
                         static_cast<size_t>(settings.channels));
  double fastest = 1e30;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    tavori::resample(settings, in, out, 0);
    fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("%.6f\n", fastest);
}
