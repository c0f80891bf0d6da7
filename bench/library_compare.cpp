// libtavori against the peers' libraries on buffers in memory.
//
//   library_compare [--without NAME]... [SECONDS [ROUNDS]]     the presets (default 600 s, 5 rounds)
//   library_compare --classic [SECONDS [ROUNDS]]               the classic filter's tables
//
// The presets: library_compare_presets.cpp says what is measured. --without leaves out the
// contenders whose names begin with NAME ("SRC", "speex", "tavori very_high"), for a quicker
// run.
//
// The classic tables: stereo white noise, in single precision and in 16 bits, over the nine
// conversions between 11025, 22050 and 44100 Hz and 48000 -> 24000, each converter given the
// whole buffer in one call. Prints a Markdown table per sample format: the median wall time
// of each converter and how many times tavori on one thread is faster.
// tavori: tavori::resample on one thread and on every processor the process may use.
// libsoxr: soxr_oneshot at SOXR_HQ and SOXR_LQ, one thread, linear phase, no dither.
// libsamplerate: src_simple with SRC_SINC_BEST_QUALITY and SRC_SINC_FASTEST, which take
// floats only, so their 16-bit runs include the conversions (src_short_to_float_array and
// back), as tavori's include its own.
#include <samplerate.h>
#include <sched.h>
#include <soxr.h>
#include <tavori/resampler.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "library_compare_presets.h"

namespace {

constexpr int channels = 2;

struct rate_pair {
  int64_t in_rate, out_rate;
};
const rate_pair pairs[] = {{44100, 22050}, {22050, 44100}, {44100, 11025}, {11025, 44100}, {22050, 11025},
                           {11025, 22050}, {44100, 44100}, {22050, 22050}, {11025, 11025}, {48000, 24000}};

int processors_allowed() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// The whole output length, as every converter here is asked for it.
size_t output_frames(size_t in_frames, const rate_pair& p) {
  return static_cast<size_t>(static_cast<double>(in_frames) * static_cast<double>(p.out_rate) /
                                 static_cast<double>(p.in_rate) + 0.5);
}

struct buffers {
  std::vector<float> values;
  std::vector<int16_t> samples;
  std::vector<float> float_out, scratch_in, scratch_out;
  std::vector<int16_t> sample_out;
};

using converter = std::function<void(const rate_pair&, buffers&, bool sixteen_bit)>;

void tavori_run(const rate_pair& p, buffers& b, bool sixteen_bit, int threads) {
  tavori::resampler_settings s;
  s.in_rate = p.in_rate;
  s.out_rate = p.out_rate;
  s.channels = channels;
  s.quality = tavori::quality::classic;  // the filter these figures have always been of
  if (sixteen_bit) {
    tavori::resample(s, b.samples, b.sample_out, threads);
  } else {
    tavori::resample(s, b.values, b.float_out, threads);
  }
}

void soxr_run(const rate_pair& p, buffers& b, bool sixteen_bit, unsigned long recipe) {
  soxr_io_spec_t io = sixteen_bit ? soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I) : soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  io.flags |= SOXR_NO_DITHER;
  const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  const size_t in_frames = b.values.size() / channels;
  size_t done_in = 0, done_out = 0;
  const soxr_error_t error =
      sixteen_bit ? soxr_oneshot(static_cast<double>(p.in_rate), static_cast<double>(p.out_rate), channels,
                                 b.samples.data(), in_frames, &done_in, b.sample_out.data(),
                                 b.sample_out.size() / channels, &done_out, &io, &quality, &runtime)
                  : soxr_oneshot(static_cast<double>(p.in_rate), static_cast<double>(p.out_rate), channels,
                                 b.values.data(), in_frames, &done_in, b.float_out.data(), b.float_out.size() / channels,
                                 &done_out, &io, &quality, &runtime);
  if (error != nullptr) {
    std::fprintf(stderr, "soxr: %s\n", error);
    std::exit(1);
  }
}

void samplerate_run(const rate_pair& p, buffers& b, bool sixteen_bit, int converter_type) {
  const float* in = b.values.data();
  float* out = b.float_out.data();
  if (sixteen_bit) {
    src_short_to_float_array(b.samples.data(), b.scratch_in.data(), static_cast<int>(b.samples.size()));
    in = b.scratch_in.data();
    out = b.scratch_out.data();
  }
  SRC_DATA data{};
  data.data_in = in;
  data.data_out = out;
  data.input_frames = static_cast<long>(b.values.size() / channels);
  data.output_frames = static_cast<long>(b.float_out.size() / channels);
  data.src_ratio = static_cast<double>(p.out_rate) / static_cast<double>(p.in_rate);
  const int error = src_simple(&data, converter_type, channels);
  if (error != 0) {
    std::fprintf(stderr, "libsamplerate: %s\n", src_strerror(error));
    std::exit(1);
  }
  if (sixteen_bit) {
    src_float_to_short_array(out, b.sample_out.data(), static_cast<int>(data.output_frames_gen * channels));
  }
}

double seconds_of(const converter& run, const rate_pair& p, buffers& b, bool sixteen_bit) {
  const auto start = std::chrono::steady_clock::now();
  run(p, b, sixteen_bit);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

namespace {

int classic_tables(double seconds, int rounds) {
  const int all = processors_allowed();
  struct named_converter {
    std::string name;
    converter run;
  };
  const std::vector<named_converter> converters = {
      {"tavori 1 thread", [](const rate_pair& p, buffers& b, bool s) { tavori_run(p, b, s, 1); }},
      {"tavori " + std::to_string(all) + " threads", [](const rate_pair& p, buffers& b, bool s) { tavori_run(p, b, s, 0); }},
      {"soxr HQ", [](const rate_pair& p, buffers& b, bool s) { soxr_run(p, b, s, SOXR_HQ); }},
      {"soxr LQ", [](const rate_pair& p, buffers& b, bool s) { soxr_run(p, b, s, SOXR_LQ); }},
      {"SRC best", [](const rate_pair& p, buffers& b, bool s) { samplerate_run(p, b, s, SRC_SINC_BEST_QUALITY); }},
      {"SRC fastest", [](const rate_pair& p, buffers& b, bool s) { samplerate_run(p, b, s, SRC_SINC_FASTEST); }},
  };
  std::printf("%g s of stereo white noise in memory, the whole buffer in one call; median wall time of %d round%s "
              "in seconds, and (in brackets) that time over tavori's on one thread. %d processors allowed.\n",
              seconds, rounds, rounds == 1 ? "" : "s", all);

  std::mt19937 generator(1);
  for (bool sixteen_bit : {false, true}) {
    std::printf("\n%s\n\n| conversion |", sixteen_bit ? "16-bit samples" : "single precision");
    for (const named_converter& c : converters) std::printf(" %s |", c.name.c_str());
    std::printf("\n|---|");
    for (size_t i = 0; i < converters.size(); ++i) std::printf("---:|");
    std::printf("\n");
    for (const rate_pair& p : pairs) {
      const auto in_frames = static_cast<size_t>(seconds * static_cast<double>(p.in_rate));
      const size_t out_frames = output_frames(in_frames, p);
      buffers b;
      std::uniform_real_distribution<float> value(-0.5f, 0.5f);
      b.values.resize(in_frames * channels);
      for (float& v : b.values) v = value(generator);
      b.samples.resize(b.values.size());
      for (size_t i = 0; i < b.values.size(); ++i) b.samples[i] = static_cast<int16_t>(b.values[i] * 32767);
      // Touched once, so that no converter pays for the first use of the pages.
      b.float_out.assign(out_frames * channels, 0.0f);
      b.sample_out.assign(out_frames * channels, 0);
      if (sixteen_bit) {
        b.scratch_in.assign(b.values.size(), 0.0f);
        b.scratch_out.assign(out_frames * channels, 0.0f);
      }
      std::vector<std::vector<double>> times(converters.size());
      for (int r = 0; r < rounds; ++r) {
        // The order turns each round, so that no converter always follows the same one.
        for (size_t k = 0; k < converters.size(); ++k) {
          const size_t c = (k + static_cast<size_t>(r)) % converters.size();
          times[c].push_back(seconds_of(converters[c].run, p, b, sixteen_bit));
        }
      }
      const double tavori_one = median(times[0]);
      std::printf("| %lld -> %lld |", static_cast<long long>(p.in_rate), static_cast<long long>(p.out_rate));
      for (size_t c = 0; c < converters.size(); ++c) {
        const double t = median(times[c]);
        if (c == 0) {
          std::printf(" %.3f |", t);
        } else {
          std::printf(" %.3f (%.2f) |", t, t / tavori_one);
        }
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool classic = false;
  tavori_bench::preset_run_options options;
  std::vector<std::string> numbers;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--classic") {
      classic = true;
    } else if (argument == "--without" && i + 1 < argc) {
      options.without.emplace_back(argv[++i]);
    } else {
      numbers.push_back(argument);
    }
  }
  if (numbers.size() > 0) options.seconds = std::atof(numbers[0].c_str());
  if (numbers.size() > 1) options.rounds = std::atoi(numbers[1].c_str());
  if (numbers.size() > 2 || !(options.seconds > 0) || options.rounds < 1 || (classic && !options.without.empty())) {
    std::fprintf(stderr, "usage: %s [--without NAME]... [SECONDS [ROUNDS]]\n       %s --classic [SECONDS [ROUNDS]]\n",
                 argv[0], argv[0]);
    return 2;
  }
  return classic ? classic_tables(options.seconds, options.rounds) : tavori_bench::compare_presets(options);
}
