// The details report of the input header.
#include <cstdio>

#include "wav.h"

namespace tavori {

// Each line starts with its own newline, and the last call ends the report. `samples` and
// `duration` are zero after read_wav_header(), so derive_lengths() must run first.
void print_wav_details(const char* name, const wav_info& info) {
  // The fields print as read, signed, whatever they claim.
  std::printf("\nWAVE file (%s) details.", name);
  std::printf("\n  RIFF size      = %ld (Byte)", static_cast<long>(info.riff_size));
  std::printf("\n  Label size     = %ld (Byte)", static_cast<long>(info.fmt_size));
  // The tag is a signed 16-bit field, so the extensible tag 0xFFFE prints as -2.
  std::printf("\n  Coding method  = %d (1:PCM, 2:ADPCM)", info.format_tag);
  std::printf("\n  No. of channel = %d (1:Mono, 2:Stereo)", info.channels);
  std::printf("\n  Sampling freq. = %ld (Hz)", static_cast<long>(info.sample_rate));
  std::printf("\n  Data rate      = %ld (Byte/sec)", static_cast<long>(info.byte_rate));
  std::printf("\n  Block Allign   = %d  ", info.block_align);
  std::printf("\n  Quantization   = %d (bit)", info.bits);
  // `data_size` is the one unsigned size; the inner cast makes it print signed like the others, so
  // a streaming 0xFFFFFFFF shows as -1.
  std::printf("\n  Data size      = %ld (Byte)", static_cast<long>(static_cast<int32_t>(info.data_size)));
  std::printf("\n  Sample size    = %ld (samples/ch) ", static_cast<long>(info.samples));
  std::printf("\n  Data duration  = %.2f (sec)", static_cast<double>(info.duration));
  std::printf("\n");
}

}  // namespace tavori
