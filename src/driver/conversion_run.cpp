#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "driver.h"
#include "fatal.h"

namespace tavori {
namespace {

constexpr int max_channels = 2;
constexpr int max_frame_bytes = max_channels * 2;

// Everything the block loop touches lives here, sized for the largest plan: the loop
// itself never allocates.
float coef[max_taps];
unsigned char file_block[max_block_frames * max_frame_bytes];
int16_t raw_in[max_block_frames * max_channels];
int16_t raw_out[max_block_frames * max_channels];
float channel_in[max_channels][max_block_frames];
float channel_out[max_channels][max_block_frames];
float channel_work[max_channels][work_capacity];

// Reads up to `frames` frames; whatever the file does not deliver is silence.
// Returns false if the file ended early.
bool read_block(std::FILE* in, int frames, int frame_bytes, int block_samples) {
  const size_t got = frames > 0 ? std::fread(file_block, static_cast<size_t>(frame_bytes), static_cast<size_t>(frames), in) : 0;
  const int samples = static_cast<int>(got) * frame_bytes / 2;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(raw_in, file_block, static_cast<size_t>(samples) * 2);
  } else {
    for (int i = 0; i < samples; ++i) {
      raw_in[i] = static_cast<int16_t>(file_block[2 * i] | file_block[2 * i + 1] << 8);
    }
  }
  std::fill(raw_in + samples, raw_in + block_samples, int16_t{0});
  return got == static_cast<size_t>(frames);
}

void write_frames(const conversion_files& files, int first_frame, int frames, int channels) {
  const int first = first_frame * channels;
  const int samples = frames * channels;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(file_block, raw_out + first, static_cast<size_t>(samples) * 2);
  } else {
    for (int i = 0; i < samples; ++i) {
      const auto value = static_cast<uint16_t>(raw_out[first + i]);
      file_block[2 * i] = static_cast<unsigned char>(value);
      file_block[2 * i + 1] = static_cast<unsigned char>(value >> 8);
    }
  }
  const auto bytes = static_cast<size_t>(samples) * 2;
  if (std::fwrite(file_block, 1, bytes, files.out) != bytes) fail(message::cant_write, files.out_name);
}

}  // namespace

void run_conversion(const conversion_files& files, const wav_info& info, int n_tap,
                    const conversion_plan& plan) {
  const int channels = info.channels;
  const int frame_bytes = channels * 2;
  const int64_t total_out = output_frames(plan);
  design_filter(n_tap, plan.n_up, plan.n_down, coef);
  const auto data_length = static_cast<uint32_t>(total_out * frame_bytes);
  if (!write_wav_header(files.out, channels, plan.out_rate, data_length)) fail(message::cant_write, files.out_name);

  std::printf("BlockSize (in)=%d (out)=%d \nBlockNumber=", plan.block_in, plan.block_out);

  // Output frame k is frame k + n_skip of the resampled stream, which runs over every input
  // frame: the whole blocks, the rest padded with silence, then silence for as long as the
  // filter's delay still owes frames.
  int64_t input_left = info.samples;
  int64_t output_owed = total_out;
  int skip_left = plan.n_skip;
  bool input_complete = true;
  for (int64_t block = 0; output_owed > 0; ++block) {
    const int frames_in = static_cast<int>(std::min<int64_t>(input_left, plan.block_in));
    input_left -= frames_in;
    if (!read_block(files.in, frames_in, frame_bytes, plan.block_in * channels)) input_complete = false;

    for (int c = 0; c < channels; ++c) {
      pcm_to_float(plan.block_in, raw_in + c, channel_in[c], channels);
      resample_block_fast(channel_in[c], channel_out[c], plan.block_in, coef, n_tap, plan.n_up, plan.n_down,
                     channel_work[c]);
      float_to_pcm(plan.block_out, channel_out[c], raw_out + c, channels);
    }

    const int first = std::min(skip_left, plan.block_out);
    skip_left -= first;
    const int frames_out = static_cast<int>(std::min<int64_t>(plan.block_out - first, output_owed));
    write_frames(files, first, frames_out, channels);
    output_owed -= frames_out;
    if (block < plan.n_block) std::printf("%d ", static_cast<int>(block));
  }

  std::printf("\n");
  if (std::fclose(files.out) != 0) fail(message::cant_write, files.out_name);
  finish_output();
  std::fclose(files.in);
  // The output is whole and matches its header; the input still fell short of its own.
  if (!input_complete) fail(message::unexpected_end, files.in_name);
  std::exit(0);
}

}  // namespace tavori
