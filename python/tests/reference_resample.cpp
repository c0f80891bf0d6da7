// The C++ library's one-shot on raw samples, the reference the Python tests hold the binding
// to: interleaved samples in on standard input, the output on standard output.
//
//   tavori_python_reference IN_RATE OUT_RATE CHANNELS QUALITY N_TAP ROLLOFF BETA float32|float64|int16|int32
//
// A setting the library refuses exits with status 2 and its message on standard error.
#include <tavori/resampler.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

tavori::quality quality_named(const std::string& name) {
  if (name == "classic") return tavori::quality::classic;
  if (name == "medium") return tavori::quality::medium;
  if (name == "high") return tavori::quality::high;
  if (name == "very_high") return tavori::quality::very_high;
  throw std::invalid_argument("no quality " + name);
}

template <class Sample>
void run(const tavori::resampler_settings& settings) {
  const std::vector<char> bytes((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::vector<Sample> in(bytes.size() / sizeof(Sample));
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(in.size() * sizeof(Sample)),
            reinterpret_cast<char*>(in.data()));
  const tavori::resampler stream(settings);
  const int64_t frames = stream.output_frames(static_cast<int64_t>(in.size()) / settings.channels);
  std::vector<Sample> out(static_cast<size_t>(frames * settings.channels));
  tavori::resample(settings, std::span<const Sample>(in), std::span<Sample>(out), 1);
  std::fwrite(out.data(), sizeof(Sample), out.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: %s IN_RATE OUT_RATE CHANNELS QUALITY N_TAP ROLLOFF BETA float32|float64|int16|int32\n", argv[0]);
    return 1;
  }
  try {
    tavori::resampler_settings settings;
    settings.in_rate = std::stoll(argv[1]);
    settings.out_rate = std::stoll(argv[2]);
    settings.channels = std::stoi(argv[3]);
    settings.quality = quality_named(argv[4]);
    settings.classic.n_tap = std::stoi(argv[5]);
    settings.classic.rolloff = std::stod(argv[6]);
    settings.classic.beta = std::stod(argv[7]);
    const std::string type = argv[8];
    if (type == "float32") {
      run<float>(settings);
    } else if (type == "float64") {
      run<double>(settings);
    } else if (type == "int16") {
      run<int16_t>(settings);
    } else if (type == "int32") {
      run<int32_t>(settings);
    } else {
      throw std::invalid_argument("no sample type " + type);
    }
  } catch (const std::invalid_argument& refusal) {
    std::fprintf(stderr, "%s\n", refusal.what());
    return 2;
  }
  return 0;
}
