// Fixtures of the presets: the SHA-256 of the output for a table of ratios and presets on a fixed
// one-second stereo input, the same on every kernel row and under GCC and Clang, and so on
// any machine. A changed digest is a changed sound: find out why before taking the new one.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <span>
#include <string>
#include <type_traits>
#include <tavori/resampler.h>
#include <vector>

#include "library_support.h"
#include "sha256.h"

using namespace library_test;

namespace {

// One second of two channels, or as long as makes 4096 output frames: a full-scale integer
// noise and its running sum halved, built from a 32-bit generator with no floating-point
// maths, so that the input is the same everywhere.
std::vector<float> fixed_input(int64_t in_rate, int64_t out_rate) {
  const auto frames = static_cast<size_t>(std::max<int64_t>(in_rate, 4096 * in_rate / out_rate));
  std::vector<float> values(2 * frames);
  uint32_t state = 12345;
  int32_t sum = 0;
  for (size_t i = 0; i < frames; ++i) {
    state = state * 1664525u + 1013904223u;
    const auto noise = static_cast<int32_t>(state >> 16) - 32768;
    sum = (sum + noise) / 2;
    values[2 * i] = static_cast<float>(noise) / 32768.0f;
    values[2 * i + 1] = static_cast<float>(sum) / 32768.0f;
  }
  return values;
}

// The samples' bytes, little-endian, whatever the machine's order.
template <class Sample>
std::string digest(const std::vector<Sample>& values) {
  using word_type = std::conditional_t<sizeof(Sample) == 2, uint16_t, std::conditional_t<sizeof(Sample) == 4, uint32_t, uint64_t>>;
  std::vector<unsigned char> bytes;
  for (const Sample v : values) {
    const auto word = std::bit_cast<word_type>(v);
    for (size_t b = 0; b < sizeof(Sample); ++b) bytes.push_back(static_cast<unsigned char>(word >> (8 * b)));
  }
  return test_support::sha256_hex(bytes);
}

// The fixed input in another sample type: at 16 and 32 bits as whole numbers of the type's
// full scale (exact, since the noise is of 16 bits), in double widened.
template <class Sample>
std::vector<Sample> fixed_input_as(int64_t in_rate, int64_t out_rate) {
  const std::vector<float> values = fixed_input(in_rate, out_rate);
  const double scale = std::is_same_v<Sample, int16_t> ? 32768.0 : std::is_same_v<Sample, int32_t> ? 2147483648.0 : 1.0;
  std::vector<Sample> samples;
  for (const float v : values) samples.push_back(static_cast<Sample>(static_cast<double>(v) * scale));
  return samples;
}

struct fixture {
  int64_t in_rate, out_rate;
  const char* sha256;
};
const fixture high_fixtures[] = {
#include "preset_fixtures.inc"
};
const fixture medium_fixtures[] = {
#include "preset_fixtures_medium.inc"
};
// very_high, double in and out.
const fixture very_high_fixtures[] = {
#include "preset_fixtures_very_high.inc"
};
// Each preset's table, in the sample type it is pinned in.
struct preset_fixtures {
  tavori::quality quality;
  const char* name;
  const char* type;
  std::span<const fixture> table;
};
const preset_fixtures presets[] = {{tavori::quality::high, "high", "float", high_fixtures},
                                   {tavori::quality::medium, "medium", "float", medium_fixtures},
                                   {tavori::quality::very_high, "very_high", "double", very_high_fixtures}};

// The rows to check: the one TAVORI_KERNEL names, or every row this processor runs.
std::vector<std::string> kernels_to_check() {
  const char* named = std::getenv("TAVORI_KERNEL");
  if (named != nullptr && *named != '\0') return {named};
  return usable_kernels();
}

template <class Sample>
std::string typed_digest(const tavori::resampler_settings& settings) {
  return digest(oneshot(settings, fixed_input_as<Sample>(settings.in_rate, settings.out_rate), 2));
}

// The digest of the fixed input's output in `type` ("int16", "int32", "float", "double").
std::string digest_in(const std::string& type, tavori::quality quality, int64_t in_rate, int64_t out_rate,
                      const std::string& kernel) {
  tavori::resampler_settings settings;
  settings.in_rate = in_rate;
  settings.out_rate = out_rate;
  settings.channels = 2;
  settings.kernel = kernel;
  settings.quality = quality;
  return type == "int16"   ? typed_digest<int16_t>(settings)
         : type == "int32" ? typed_digest<int32_t>(settings)
         : type == "float" ? typed_digest<float>(settings)
                           : typed_digest<double>(settings);
}

TEST(PresetFixtures, TheOutputOfEveryRatioIsPinnedOnEveryRow) {
  for (const preset_fixtures& preset : presets) {
    for (const fixture& f : preset.table) {
      for (const std::string& kernel : kernels_to_check()) {
        if (!tavori::kernel_usable(kernel)) GTEST_SKIP() << "this processor cannot run the kernel " << kernel;
        EXPECT_EQ(digest_in(preset.type, preset.quality, f.in_rate, f.out_rate, kernel), f.sha256)
            << "quality " << preset.name << ", " << f.in_rate << " -> " << f.out_rate << " on \"" << kernel << "\"";
      }
    }
  }
}

// Each sample type at each preset, at a ratio with an exact table and one with an
// interpolated one.
struct typed_fixture {
  tavori::quality quality;
  const char* type;
  int64_t in_rate, out_rate;
  const char* sha256;
};
const typed_fixture typed_fixtures[] = {
#include "preset_fixtures_types.inc"
};

TEST(PresetFixtures, EverySampleTypeIsPinnedAtEveryPresetOnEveryRow) {
  for (const typed_fixture& f : typed_fixtures) {
    for (const std::string& kernel : kernels_to_check()) {
      if (!tavori::kernel_usable(kernel)) GTEST_SKIP() << "this processor cannot run the kernel " << kernel;
      EXPECT_EQ(digest_in(f.type, f.quality, f.in_rate, f.out_rate, kernel), f.sha256)
          << "quality " << static_cast<int>(f.quality) << ", " << f.type << ", " << f.in_rate << " -> " << f.out_rate
          << " on \"" << kernel << "\"";
    }
  }
}

}  // namespace
