#include <bit>
#include <cstring>

#include "wav.h"

namespace tavori {
namespace {

// Samples in the files are little-endian; on a little-endian machine they move as they are.
constexpr bool native_samples = std::endian::native == std::endian::little;

}  // namespace

size_t read_frames(std::FILE* file, int16_t* samples, size_t frames, int channels) {
  const auto frame_bytes = static_cast<size_t>(channels) * 2;
  if constexpr (native_samples) {
    return std::fread(samples, frame_bytes, frames, file);
  } else {
    // Each sample is turned around where it lies.
    auto* bytes = reinterpret_cast<unsigned char*>(samples);
    const size_t got = std::fread(bytes, frame_bytes, frames, file);
    for (size_t i = got * static_cast<size_t>(channels); i-- > 0;) {
      samples[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    }
    return got;
  }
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
