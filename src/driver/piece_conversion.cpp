// The piece pipeline: workers that each take the next piece of the output, and the calling
// thread, which reports progress while they run and throws the first failure once they end.
#include "piece_conversion.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ordered_writer.h"

namespace tavori {
namespace {

// Output frames a piece holds at most, and input frames it reads at most besides the
// filters' reach: a part of the one-shot that runs as one of its segments, in a few MiB.
constexpr int64_t piece_frames = 16384;
// Counted over all channels together, so the frames it allows shrink as channels grow: 524288 for
// stereo, 16384 for 64 channels.
constexpr int64_t piece_input_samples = int64_t{1} << 20;
// Pieces a worker fills while its earlier ones wait for their turn to be written.
constexpr int pieces_per_worker = 2;

// Workers claim piece indices from next_, convert them independently, and hand them to writer_,
// which calls back into put_out() in index order. The calling thread only waits and reports. Value
// is the type the resampling computes in. The first failure is kept, stops the writer, and is
// rethrown by run() after the workers are joined.
template <class Value>
class pipeline final : ordered_writer::sink {
 public:
  pipeline(const piece_conversion& conversion, output_file& out)
      : conversion_(conversion), out_(out), channels_(conversion.settings.channels),
        in_frame_bytes_(static_cast<size_t>(conversion.in_format.bytes()) * static_cast<size_t>(channels_)),
        out_frame_bytes_(static_cast<size_t>(conversion.out_format.bytes()) * static_cast<size_t>(channels_)),
        writer_(int64_t{pieces_per_worker} * conversion.threads, *this) {
    const int64_t most_in = std::max<int64_t>(1, piece_input_samples / channels_);
    const auto ratio = static_cast<double>(conversion.settings.out_rate) / static_cast<double>(conversion.settings.in_rate);
    // The input limit scaled to output frames: 64 channels at half the rate allow 16384 input
    // frames, hence 8192 output frames. At higher ratios or fewer channels piece_frames is usually
    // the tighter bound.
    frames_a_piece_ = std::clamp<int64_t>(static_cast<int64_t>(static_cast<double>(most_in) * ratio), 1, piece_frames);
    // Pieces of whole blocks where the filter computes blocks (an FFT stage).
    const int64_t block = part_block_frames(conversion.settings);
    // Rounds down to whole blocks but keeps at least one, so a block longer than piece_frames
    // makes a piece exceed that limit.
    frames_a_piece_ = std::max<int64_t>(1, frames_a_piece_ / block) * block;
    // Rounds up, leaving a shorter last piece: 40000 frames in pieces of 16384 make 3, the last of
    // 7232. No output frames make no pieces.
    pieces_ = (conversion.out_frames + frames_a_piece_ - 1) / frames_a_piece_;
  }

  piece_outcome run() {
    // The clamp needs threads to be at least 1. With no pieces one worker still starts, finds
    // index 0 past the end and finishes.
    const int workers = static_cast<int>(std::clamp<int64_t>(pieces_, 1, conversion_.threads));
    {
      // The end of this block joins the workers, which is what lets the lines after it read
      // failure_, clipped_ and bytes_written_ without a lock.
      std::vector<std::jthread> threads;
      try {
        for (int w = 0; w < workers; ++w) threads.emplace_back([this] { work(); });
      } catch (...) {
        // A thread that could not be started ends the run: those already started are told to stop,
        // and the wait below counts only them.
        stop(std::current_exception());
      }
      // The calling thread reports while the workers run.
      std::unique_lock lock(progress_lock_);
      while (workers_done_ < static_cast<int>(threads.size())) {
        // The timeout sets the reporting pace; finish() wakes the wait sooner.
        progress_.wait_for(lock, std::chrono::milliseconds(100));
        if (conversion_.report) {
          const int64_t written = outcome_frames_.load();
          // The callback runs unlocked, so a slow one does not hold up a worker in finish().
          lock.unlock();
          // Output frames written, scaled to input frames: 24000 of 48000 written from 44100 input
          // frames reports 22050.
          conversion_.report(static_cast<int64_t>(static_cast<double>(written) /
                                                  static_cast<double>(std::max<int64_t>(conversion_.out_frames, 1)) *
                                                  static_cast<double>(conversion_.in_frames)));
          lock.lock();
        }
      }
    }
    if (failure_) std::rethrow_exception(failure_);
    return {outcome_frames_.load(), clipped_, bytes_written_, ended_early_.load()};
  }

 private:
  struct piece : ordered_item {
    size_t frames = 0;
    int64_t clipped = 0;
    std::vector<unsigned char> encoded;
  };

  struct worker {
    writer_lane lane;
    piece pieces[pieces_per_worker];
    std::vector<unsigned char> raw;
    std::vector<Value> in, out;
  };

  // Each path through here calls finish() once, since run() waits for that count. An exception
  // that escaped would end the process, so failures go to stop() instead.
  void work() noexcept {
    std::unique_ptr<worker> own;
    try {
      own = std::make_unique<worker>();
      writer_.join(own->lane);
    } catch (...) {
      stop(std::current_exception());
      finish();
      return;
    }
    try {
      for (int turn = 0;; turn = (turn + 1) % pieces_per_worker) {
        piece& job = own->pieces[turn];
        // The slot has to be free before convert() reuses its buffers, as its previous contents
        // may still be waiting to be written.
        if (!writer_.make_room(own->lane, job)) break;
        if (conversion_.cancel != nullptr && conversion_.cancel->load(std::memory_order_relaxed)) {
          throw conversion_stopped(conversion_.in_name);
        }
        // Gives each index to one worker. The counter runs past pieces_ as workers find nothing
        // left, which is harmless.
        const int64_t index = next_.fetch_add(1);
        if (index >= pieces_) break;
        convert(*own, job, index);
        writer_.hand_over(own->lane, job, index);
      }
    } catch (...) {
      stop(std::current_exception());
    }
    // Reached after a failure too, and before `own` is destroyed with the lane and pieces the
    // writer was given.
    writer_.leave(own->lane);
    finish();
  }

  // Output frames [first, end) of piece `index`, from the input frames they read.
  void convert(worker& own, piece& job, int64_t index) {
    const int64_t first = index * frames_a_piece_;
    const int64_t end = std::min(first + frames_a_piece_, conversion_.out_frames);
    const frame_range reach = input_frames_for(conversion_.settings, first, end);
    // The filter's reach can start before the file or run past its end. Clamping the end to no
    // less than `from` keeps the frame count from going negative.
    const int64_t from = std::clamp<int64_t>(reach.first, 0, conversion_.in_frames);
    const int64_t to = std::clamp<int64_t>(reach.end, from, conversion_.in_frames);
    const auto in_frames = static_cast<size_t>(to - from);
    const auto ch = static_cast<size_t>(channels_);
    own.raw.resize(in_frames * in_frame_bytes_);
    read_at(own.raw.data(), own.raw.size(), conversion_.data_start + static_cast<uint64_t>(from) * in_frame_bytes_);
    own.in.resize(in_frames * ch);
    if (!decode_samples(own.raw.data(), in_frames, channels_, conversion_.in_format, conversion_.big_endian,
                        own.in.data())) {
      throw file_error(conversion_.in_name, 0,
                       "a float sample within the frames from " + std::to_string(from) + " is not a finite number");
    }
    job.frames = static_cast<size_t>(end - first);
    own.out.resize(job.frames * ch);
    try {
      resample_part(conversion_.settings, std::span<const Value>(own.in), from, std::span<Value>(own.out), first);
    } catch (const std::invalid_argument& error) {
      throw file_error(conversion_.in_name, 0, error.what());
    }
    job.encoded.resize(job.frames * out_frame_bytes_);
    job.clipped = encode_samples(own.out.data(), job.frames, channels_, conversion_.out_format, conversion_.dither,
                                 first, job.encoded.data());
  }

  // What a file that shrinks while it is read no longer holds reads as silence.
  void read_at(unsigned char* bytes, size_t count, uint64_t offset) {
    size_t got = 0;
    while (got < count) {
      // pread leaves the descriptor's file position alone, so workers can share in_fd; a short
      // read continues from where it stopped.
      const ssize_t n = ::pread(conversion_.in_fd, bytes + got, count - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw file_error(conversion_.in_name, errno, std::strerror(errno));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < count) {
      std::memset(bytes + got, 0, count - got);
      ended_early_.store(true);
    }
  }

  // For the writer: one piece out, in order.
  void put_out(ordered_item& item) override {
    // The cast holds because work() hands the writer nothing but pieces.
    const piece& job = static_cast<const piece&>(item);
    out_.write(job.encoded.data(), job.encoded.size());
    bytes_written_ += job.encoded.size();
    clipped_ += job.clipped;
    // Atomic because run() reads it during the conversion, unlike the two plain totals above,
    // which it reads after the join.
    outcome_frames_.fetch_add(static_cast<int64_t>(job.frames));
  }

  void stop(std::exception_ptr failure) {
    {
      const std::lock_guard lock(failure_lock_);
      // Later failures are dropped, so the caller sees the one that came first.
      if (!failure_) failure_ = std::move(failure);
    }
    writer_.stop();
  }

  void finish() {
    const std::lock_guard lock(progress_lock_);
    ++workers_done_;
    progress_.notify_all();
  }

  const piece_conversion& conversion_;
  output_file& out_;
  // Must stay declared before the frame sizes: members are initialized in declaration order, and
  // both sizes are computed from it.
  const int channels_;
  const size_t in_frame_bytes_, out_frame_bytes_;
  int64_t frames_a_piece_ = 1;
  int64_t pieces_ = 0;
  std::atomic<int64_t> next_{0};
  ordered_writer writer_;
  // The active writer's.
  uint64_t bytes_written_ = 0;
  int64_t clipped_ = 0;
  std::atomic<int64_t> outcome_frames_{0};
  std::atomic<bool> ended_early_{false};

  std::mutex failure_lock_;
  std::exception_ptr failure_;
  std::mutex progress_lock_;
  std::condition_variable progress_;
  int workers_done_ = 0;
};

}  // namespace

piece_outcome convert_in_pieces(const piece_conversion& conversion, output_file& out) {
  if (conversion.in_double) return pipeline<double>(conversion, out).run();
  return pipeline<float>(conversion, out).run();
}

}  // namespace tavori
