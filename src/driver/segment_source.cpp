// The input of a conversion read a segment at a time, with the filter history's frames
// before each, by position from any thread or in order from a stream.
#include "segment_source.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "fatal.h"
#include "run_failures.h"
#include "wav.h"

namespace tavori {
namespace {

constexpr int history_frames = segment_resampler::history_frames;

// Takes the lock, trying for a few microseconds before sleeping on it: the holders keep it
// about that long, and waking a thread that sleeps takes longer than that.
class lock_soon {
 public:
  explicit lock_soon(std::mutex& mutex) : mutex_(mutex) {
    for (int tries = 0; tries < 100; ++tries) {
      if (mutex_.try_lock()) return;
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
    }
    mutex_.lock();
  }
  ~lock_soon() { mutex_.unlock(); }
  lock_soon(const lock_soon&) = delete;
  lock_soon& operator=(const lock_soon&) = delete;

 private:
  std::mutex& mutex_;
};

}  // namespace

segment_source::segment_source(const conversion_input& input, const segment_resampler& segments,
                               output_header header, flush_at flush, const std::atomic<bool>& stopping)
    : input_(input), segments_(segments), header_(header), flush_(flush), stopping_(stopping),
      recent_(static_cast<size_t>(history_frames * input.channels), 0) {
  if (input.length == input_length::known) {
    input_total_ = input.frames;
    total_out_ = segments.output_frames(input.frames);
    last_segment_ = input.frames == 0 ? 0 : (input.frames - 1) / segments.frames_in();
  }
}

void segment_source::make_room(segment_input& segment) const {
  segment.frames.assign(static_cast<size_t>((history_frames + segments_.frames_in()) * input_.channels), 0);
}

bool segment_source::claim(segment_input& segment) {
  return input_.access == input_access::positioned ? claim_positioned(segment) : claim_in_order(segment);
}

bool segment_source::owed(int64_t s) const {
  // One stream flushes the end in the segment where the input ends; segments on their own
  // flush it in the segments that follow, as long as they hold output frames.
  if (flush_ == flush_at::last_segment) return last_segment_ < 0 || s <= last_segment_;
  return total_out_ < 0 || s < segments_.segments(total_out_);
}

// A regular file of known length: each thread reads its own segment and the history before
// it, with no lock but the counter.
bool segment_source::claim_positioned(segment_input& segment) {
  // acq_rel: a segment's slot in the writer's ring is the one of the segment ring-size
  // before it, and must be stored after that one was taken. Of any ring-size + 1 segments
  // in a row, two were claimed into one of the ring-size - 1 segment buffers of the workers,
  // the second after the first was written, so after the take; the claims pass that on to
  // every later claimer. (A stream's claims are ordered by read_lock_.)
  const int64_t s = next_segment_.fetch_add(1, std::memory_order_acq_rel);
  if (stopping_.load(std::memory_order_relaxed) || !owed(s)) return false;
  const int ch = input_.channels;
  const int frames_in = segments_.frames_in();
  const int64_t start = s * frames_in;
  const int64_t from = std::max<int64_t>(0, start - history_frames);
  const int64_t to = std::max(from, std::min(start + frames_in, input_.frames));
  int16_t* first = segment.frames.data() + (history_frames - (start - from)) * ch;
  const int64_t got = read_at(first, from, to - from);
  if (got < to - from) ended_early_.store(true);  // the file shrank under us; silence stands in
  // Silence where no sound was read: before the sound's start, and from the end of the last
  // whole frame read (over any part of one) to the end of the segment.
  std::fill(segment.frames.data(), first, int16_t{0});
  std::fill(first + got * ch, segment.frames.data() + segment.frames.size(), int16_t{0});
  fill(segment, s, static_cast<int>(std::clamp<int64_t>(to - start, 0, frames_in)));
  return true;
}

// Frames [from, from + count) of the sound; fewer when the file ends early.
int64_t segment_source::read_at(int16_t* samples, int64_t from, int64_t count) const {
  const auto frame_bytes = static_cast<int64_t>(input_.channels) * 2;
  auto* bytes = reinterpret_cast<unsigned char*>(samples);
  int64_t done = 0;
  const int64_t wanted = count * frame_bytes;
  while (done < wanted) {
    const ssize_t n = ::pread(fileno(input_.file), bytes + done, static_cast<size_t>(wanted - done),
                              input_.data_offset + from * frame_bytes + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno(errno, input_.name, message::cant_read, input_.name);
    if (n == 0) break;
    done += n;
  }
  const int64_t frames = done / frame_bytes;
  samples_from_file_bytes(samples, static_cast<size_t>(frames * input_.channels));
  return frames;
}

// A stream: read in order, one segment at a time, under read_lock_.
bool segment_source::claim_in_order(segment_input& segment) {
  lock_soon lock(read_lock_);
  if (stopping_.load(std::memory_order_relaxed)) return false;
  const int64_t s = next_segment_.load(std::memory_order_relaxed);
  if (!owed(s)) return false;
  next_segment_.store(s + 1, std::memory_order_relaxed);

  const int ch = input_.channels;
  const int frames_in = segments_.frames_in();
  std::copy(recent_.begin(), recent_.end(), segment.frames.begin());
  int16_t* frames = segment.frames.data() + history_frames * ch;
  int want = 0;
  if (!input_over_) {
    want = input_.length == input_length::known
               ? static_cast<int>(std::min<int64_t>(frames_in, input_.frames - frames_arrived_))
               : frames_in;
  }
  const int got = want > 0 ? static_cast<int>(read_frames(input_.file, frames, static_cast<size_t>(want), ch)) : 0;
  std::fill(frames + got * ch, frames + frames_in * ch, int16_t{0});
  frames_arrived_ += got;
  if (!input_over_) {
    if (got < want) {
      if (std::ferror(input_.file)) fail_errno(errno, input_.name, message::cant_read, input_.name);
      end_of_input(input_.length == input_length::known);
    } else if (input_.length == input_length::known && frames_arrived_ == input_.frames) {
      end_of_input(false);
    } else if (input_.length == input_length::until_end && header_ == output_header::rewritten_at_end) {
      // The header must hold real sizes: stop before the output passes what they can say.
      check_output_size(segments_.output_frames(frames_arrived_), ch, input_.name, size_check::while_reading);
    }
  }
  // The last history_frames frames so far, for the next segment.
  const int16_t* last = segment.frames.data() + (history_frames + frames_in) * ch - recent_.size();
  std::copy(last, last + recent_.size(), recent_.begin());
  fill(segment, s, got);
  return true;
}

// The stream is over after frames_arrived_ frames. A stream of unknown length, or one that
// fell short into a file whose header is written at the end, holds what arrived; one that
// fell short into a pipe keeps its announced length, the rest silence.
void segment_source::end_of_input(bool early) {
  input_over_ = true;
  ended_early_.store(early);
  const bool rewritten = header_ == output_header::rewritten_at_end;
  if (input_.length == input_length::until_end || (early && rewritten)) {
    input_total_ = frames_arrived_;
    total_out_ = segments_.output_frames(frames_arrived_);
    last_segment_ = frames_arrived_ == 0 ? 0 : (frames_arrived_ - 1) / segments_.frames_in();
    if (input_.length == input_length::until_end && rewritten) {
      check_output_size(total_out_, input_.channels, input_.name, size_check::while_reading);
    }
  }
}

// `got`: the segment's own frames that were read.
void segment_source::fill(segment_input& segment, int64_t s, int got) const {
  const int frames_in = segments_.frames_in();
  const int64_t start = s * frames_in;
  segment.index = s;
  segment.first_frame = start - history_frames;
  segment.input_frames = input_total_ >= 0 ? static_cast<int>(std::clamp<int64_t>(input_total_ - start, 0, frames_in)) : got;
  segment.arrived = got;
  segment.last = input_total_ >= 0 && start + frames_in >= input_total_;
  segment.total_out = total_out_;
}

}  // namespace tavori
