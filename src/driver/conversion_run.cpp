#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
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

// Waits for the other thread. A chunk takes tens of microseconds, less than a sleeping
// thread takes to wake, so the wait spins, yielding the processor once it grows long.
template <typename Done>
void spin_until(Done done) {
  for (int spins = 0; !done(); ++spins) {
    if (spins > 2000) std::this_thread::yield();
  }
}

// The right channel of a stereo file runs on a second thread, in step with the left.
struct right_channel_worker {
  chunk_job job{};
  std::atomic<uint64_t> started{0};
  std::atomic<uint64_t> finished{0};
  std::atomic<bool> stopping{false};
  std::thread thread;

  void start_thread() {
    thread = std::thread([this] {
      for (uint64_t seen = 0;;) {
        spin_until([&] { return started.load(std::memory_order_acquire) != seen; });
        seen = started.load(std::memory_order_relaxed);
        if (stopping.load(std::memory_order_relaxed)) return;
        resample_channel(job, 1);
        finished.store(seen, std::memory_order_release);
      }
    });
  }

  void resample(const chunk_job& next) {
    job = next;
    started.fetch_add(1, std::memory_order_release);
  }

  void wait() {
    const uint64_t chunk = started.load(std::memory_order_relaxed);
    spin_until([&] { return finished.load(std::memory_order_acquire) == chunk; });
  }

  ~right_channel_worker() {
    if (!thread.joinable()) return;
    stopping.store(true, std::memory_order_relaxed);
    started.fetch_add(1, std::memory_order_release);
    thread.join();
  }
};

// Samples in the files are little-endian; on a little-endian machine they move as they are.
constexpr bool native_samples = std::endian::native == std::endian::little;

// Reads up to `frames` frames into raw_in; whatever the file does not deliver, and the
// rest of the chunk up to `chunk_frames`, is silence. Returns false if the file ended early.
bool read_chunk(std::FILE* in, int frames, int chunk_frames, int channels) {
  const auto frame_bytes = static_cast<size_t>(channels) * 2;
  void* target = native_samples ? static_cast<void*>(raw_in) : file_bytes;
  const size_t got = frames > 0 ? std::fread(target, frame_bytes, static_cast<size_t>(frames), in) : 0;
  const int samples = static_cast<int>(got) * channels;
  if constexpr (!native_samples) {
    for (int i = 0; i < samples; ++i) raw_in[i] = static_cast<int16_t>(file_bytes[2 * i] | file_bytes[2 * i + 1] << 8);
  }
  std::fill(raw_in + samples, raw_in + chunk_frames * channels, int16_t{0});
  return got == static_cast<size_t>(frames);
}

void write_frames(const conversion_files& files, int first_frame, int frames, int channels) {
  const int16_t* first = raw_out + first_frame * channels;
  const auto samples = static_cast<size_t>(frames * channels);
  const void* source = first;
  if constexpr (!native_samples) {
    for (size_t i = 0; i < samples; ++i) {
      const auto value = static_cast<uint16_t>(first[i]);
      file_bytes[2 * i] = static_cast<unsigned char>(value);
      file_bytes[2 * i + 1] = static_cast<unsigned char>(value >> 8);
    }
    source = file_bytes;
  }
  if (std::fwrite(source, 2, samples, files.out) != samples) fail(message::cant_write, files.out_name);
}

// Output frame k is frame k + n_skip of the resampled stream, which runs over every input
// frame: the whole blocks, the rest padded with silence, then silence for as long as the
// filter's delay still owes frames. Returns false if the input ended early.
bool stream_blocks(const conversion_files& files, const wav_info& info, int n_tap, const conversion_plan& plan) {
  const int channels = info.channels;
  for (float* work : channel_work) zero_floats(work, fast_work_capacity);  // no history yet
  right_channel_worker worker;
  if (channels == 2) worker.start_thread();

  int64_t input_left = info.samples;
  int64_t output_owed = output_frames(plan);
  int64_t skip_left = plan.n_skip;
  int64_t block = 0;
  bool input_complete = true;
  while (output_owed > 0) {
    // As many blocks as are still owed, at most a chunk.
    const int64_t blocks_owed = (output_owed + skip_left + plan.block_out - 1) / plan.block_out;
    const int chunk_blocks = static_cast<int>(std::min<int64_t>(blocks_owed, blocks_per_chunk));
    const chunk_job job{&plan, n_tap, channels, chunk_blocks * plan.block_in};
    const int frames_read = static_cast<int>(std::min<int64_t>(input_left, job.frames_in));
    input_left -= frames_read;
    if (!read_chunk(files.in, frames_read, job.frames_in, channels)) input_complete = false;

    if (channels == 2) worker.resample(job);
    resample_channel(job, 0);
    if (channels == 2) worker.wait();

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
  return input_complete;
}

}  // namespace

void run_conversion(const conversion_files& files, const wav_info& info, int n_tap,
                    const conversion_plan& plan) {
  design_filter(n_tap, plan.n_up, plan.n_down, coef);
  const auto data_length = static_cast<uint32_t>(output_frames(plan) * info.channels * 2);
  if (!write_wav_header(files.out, info.channels, plan.out_rate, data_length)) {
    fail(message::cant_write, files.out_name);
  }
  std::printf("BlockSize (in)=%d (out)=%d \nBlockNumber=", plan.block_in, plan.block_out);
  const bool input_complete = stream_blocks(files, info, n_tap, plan);
  std::printf("\n");
  if (!close_file(files.out)) fail(message::cant_write, files.out_name);
  finish_output();
  // The output is whole and matches its header; the input still fell short of its own.
  if (!input_complete) fail(message::unexpected_end, files.in_name);
  end_run(0);
}

}  // namespace tavori
