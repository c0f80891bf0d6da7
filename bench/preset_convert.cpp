// One mono buffer through the library's one-shot at a preset, raw samples in and out, for
// quality_presets.py: its float64 reaches very_high's double path whole, where the Python
// module hands the library single precision.
//
//   preset_convert medium|high|very_high IN_RATE OUT_RATE float32|float64 <in.raw >out.raw
#include <tavori/resampler.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <vector>

namespace {

template <class T>
int convert(const tavori::resampler_settings& settings) {
  std::vector<T> in;
  T buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, sizeof(T), std::size(buffer), stdin)) > 0) in.insert(in.end(), buffer, buffer + got);
  std::vector<T> out(static_cast<size_t>(tavori::resampler(settings).output_frames(static_cast<int64_t>(in.size()))));
  tavori::resample(settings, std::span<const T>(in), std::span<T>(out));
  return std::fwrite(out.data(), sizeof(T), out.size(), stdout) == out.size() && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s medium|high|very_high IN_RATE OUT_RATE float32|float64 <in.raw >out.raw\n", argv[0]);
    return 2;
  }
  tavori::resampler_settings settings;
  const std::string quality = argv[1], type = argv[4];
  if (quality == "medium") {
    settings.quality = tavori::quality::medium;
  } else if (quality == "high") {
    settings.quality = tavori::quality::high;
  } else if (quality == "very_high") {
    settings.quality = tavori::quality::very_high;
  } else {
    std::fprintf(stderr, "preset_convert: no preset %s\n", argv[1]);
    return 2;
  }
  settings.in_rate = std::atoll(argv[2]);
  settings.out_rate = std::atoll(argv[3]);
  try {
    if (type == "float32") return convert<float>(settings);
    if (type == "float64") return convert<double>(settings);
    std::fprintf(stderr, "preset_convert: no sample type %s\n", argv[4]);
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "preset_convert: %s\n", error.what());
    return 1;
  }
}
