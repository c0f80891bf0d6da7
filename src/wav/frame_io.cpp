// 16-bit frames between the files' little-endian bytes and the machine's numbers.
#include <bit>
#include <cstring>

#include "wav.h"

namespace tavori {
namespace {

// Samples in the files are little-endian; on a little-endian machine they move as they are.
constexpr bool native_samples = std::endian::native == std::endian::little;

}  // namespace

void samples_from_file_bytes(int16_t* samples, size_t count) {
  if constexpr (!native_samples) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(samples);
    for (size_t i = 0; i < count; ++i) samples[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
}

size_t read_frames(std::FILE* file, int16_t* samples, size_t frames, int channels) {
  const size_t got = std::fread(samples, static_cast<size_t>(channels) * 2, frames, file);
  samples_from_file_bytes(samples, got * static_cast<size_t>(channels));
  return got;
}

const unsigned char* frames_as_file_bytes(const int16_t* samples, size_t count, unsigned char* scratch) {
  if constexpr (native_samples) {
    return reinterpret_cast<const unsigned char*>(samples);
  } else {
    for (size_t i = 0; i < count; ++i) {
      const auto value = static_cast<uint16_t>(samples[i]);
      scratch[2 * i] = static_cast<unsigned char>(value);
      scratch[2 * i + 1] = static_cast<unsigned char>(value >> 8);
    }
    return scratch;
  }
}

}  // namespace tavori
