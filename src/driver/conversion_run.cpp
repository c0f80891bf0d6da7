#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <thread>

#include "driver.h"
#include "fatal.h"

namespace tavori {
namespace {

constexpr int max_channels = 2;
#ifdef TAVORI_REFERENCE_KERNEL
// The straightforward resampler, one block a call: a yardstick for the tests.
constexpr auto* resample = &resample_block;
constexpr int blocks_per_chunk = 1;
#else
// Blocks are resampled several at a time: the resampler carries its history from block to
// block, so a run of blocks in one call gives the values of one call per block, and the
// files are read and written in fewer, larger pieces.
constexpr auto* resample = &resample_block_fast;
constexpr int blocks_per_chunk = max_fast_stuffed / max_block_frames;
#endif
constexpr int max_chunk_frames = blocks_per_chunk * max_block_frames;

// Everything the block loop touches lives here, sized for the largest plan: the loop
// itself never allocates.
float coef[max_taps];
int16_t raw_in[max_chunk_frames * max_channels];
int16_t raw_out[max_chunk_frames * max_channels];
int16_t channel_pcm[max_channels][max_chunk_frames];
unsigned char file_bytes[max_chunk_frames * max_channels * 2];
float channel_in[max_channels][max_chunk_frames];
float channel_out[max_channels][max_chunk_frames];
float channel_work[max_channels][fast_work_capacity];

struct chunk_job {
  const conversion_plan* plan;
  int n_tap;
  int channels;
  int frames_in;  // input frames of the chunk, silence included
};

void resample_channel(const chunk_job& job, int channel) {
  const conversion_plan& plan = *job.plan;
  const int frames_out = job.frames_in * plan.n_up / plan.n_down;
  pcm_to_float(job.frames_in, raw_in + channel, channel_in[channel], job.channels);
  resample(channel_in[channel], channel_out[channel], job.frames_in, coef, job.n_tap, plan.n_up, plan.n_down,
           channel_work[channel]);
  // Each thread rounds into its own array: two threads writing alternate samples of the
  // same cache lines would slow each other down.
  float_to_pcm(frames_out, channel_out[channel], channel_pcm[channel], 1);
}

void interleave_channels(int frames, int channels) {
  if (channels == 1) {
    std::memcpy(raw_out, channel_pcm[0], static_cast<size_t>(frames) * 2);
    return;
  }
  for (int i = 0; i < frames; ++i) {
    raw_out[2 * i] = channel_pcm[0][i];
    raw_out[2 * i + 1] = channel_pcm[1][i];
  }
}

// The right channel of a stereo file runs on a second thread, in step with the left. A
// chunk takes tens of microseconds, less than a sleeping thread takes to wake, so each side
// waits for the other by spinning, yielding the processor once the wait grows long.
struct right_channel_worker {
  chunk_job job{};
  std::atomic<uint64_t> started{0};
  std::atomic<uint64_t> finished{0};
  std::atomic<bool> stop{false};

  static void wait_for(const std::atomic<uint64_t>& counter, uint64_t value) {
    for (int spins = 0; counter.load(std::memory_order_acquire) != value; ++spins) {
      if (spins > 2000) std::this_thread::yield();
    }
  }

  void run() {
    for (uint64_t n = 1;; ++n) {
      wait_for(started, n);
      if (stop.load(std::memory_order_relaxed)) return;
      resample_channel(job, 1);
      finished.store(n, std::memory_order_release);
    }
  }
};

// Reads up to `frames` frames into raw_in; whatever the file does not deliver, and the
// rest of the chunk up to `chunk_frames`, is silence. Returns false if the file ended early.
bool read_chunk(std::FILE* in, int frames, int chunk_frames, int channels) {
  const auto frame_bytes = static_cast<size_t>(channels) * 2;
  const size_t got = frames > 0 ? std::fread(file_bytes, frame_bytes, static_cast<size_t>(frames), in) : 0;
  const int samples = static_cast<int>(got) * channels;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(raw_in, file_bytes, static_cast<size_t>(samples) * 2);
  } else {
    for (int i = 0; i < samples; ++i) raw_in[i] = static_cast<int16_t>(file_bytes[2 * i] | file_bytes[2 * i + 1] << 8);
  }
  std::fill(raw_in + samples, raw_in + chunk_frames * channels, int16_t{0});
  return got == static_cast<size_t>(frames);
}

void write_frames(const conversion_files& files, int first_frame, int frames, int channels) {
  const int first = first_frame * channels;
  const int samples = frames * channels;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(file_bytes, raw_out + first, static_cast<size_t>(samples) * 2);
  } else {
    for (int i = 0; i < samples; ++i) {
      const auto value = static_cast<uint16_t>(raw_out[first + i]);
      file_bytes[2 * i] = static_cast<unsigned char>(value);
      file_bytes[2 * i + 1] = static_cast<unsigned char>(value >> 8);
    }
  }
  const auto bytes = static_cast<size_t>(samples) * 2;
  if (std::fwrite(file_bytes, 1, bytes, files.out) != bytes) fail(message::cant_write, files.out_name);
}

}  // namespace

void run_conversion(const conversion_files& files, const wav_info& info, int n_tap,
                    const conversion_plan& plan) {
  const int channels = info.channels;
  const int64_t total_out = output_frames(plan);
  design_filter(n_tap, plan.n_up, plan.n_down, coef);
  const auto data_length = static_cast<uint32_t>(total_out * channels * 2);
  if (!write_wav_header(files.out, channels, plan.out_rate, data_length)) fail(message::cant_write, files.out_name);

  std::printf("BlockSize (in)=%d (out)=%d \nBlockNumber=", plan.block_in, plan.block_out);

  static right_channel_worker worker;
  std::thread worker_thread;
  if (channels == 2) worker_thread = std::thread([] { worker.run(); });

  // Output frame k is frame k + n_skip of the resampled stream, which runs over every input
  // frame: the whole blocks, the rest padded with silence, then silence for as long as the
  // filter's delay still owes frames.
  int64_t input_left = info.samples;
  int64_t output_owed = total_out;
  int64_t skip_left = plan.n_skip;
  int64_t block = 0;
  uint64_t chunk = 0;
  bool input_complete = true;
  while (output_owed > 0) {
    // As many blocks as are still owed, at most a chunk.
    const int64_t blocks_owed = (output_owed + skip_left + plan.block_out - 1) / plan.block_out;
    const int chunk_blocks = static_cast<int>(std::min<int64_t>(blocks_owed, blocks_per_chunk));
    const chunk_job job{&plan, n_tap, channels, chunk_blocks * plan.block_in};
    const int frames_read = static_cast<int>(std::min<int64_t>(input_left, job.frames_in));
    input_left -= frames_read;
    if (!read_chunk(files.in, frames_read, job.frames_in, channels)) input_complete = false;

    if (channels == 2) {
      worker.job = job;
      worker.started.store(++chunk, std::memory_order_release);
    }
    resample_channel(job, 0);
    if (channels == 2) right_channel_worker::wait_for(worker.finished, chunk);

    const int chunk_out = chunk_blocks * plan.block_out;
    interleave_channels(chunk_out, channels);
    const int first = static_cast<int>(std::min<int64_t>(skip_left, chunk_out));
    skip_left -= first;
    const int frames_out = static_cast<int>(std::min<int64_t>(chunk_out - first, output_owed));
    write_frames(files, first, frames_out, channels);
    output_owed -= frames_out;
    for (int b = 0; b < chunk_blocks; ++b, ++block) {
      if (block < plan.n_block) std::printf("%d ", static_cast<int>(block));
    }
  }
  if (channels == 2) {
    worker.stop.store(true, std::memory_order_relaxed);
    worker.started.store(++chunk, std::memory_order_release);
    worker_thread.join();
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
