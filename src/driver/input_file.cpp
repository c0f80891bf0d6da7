// The input file: opened, its header read, and its samples planned for the conversion.
#include "input_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "cancellable_io.h"
#include "fatal.h"
#include "run_failures.h"

namespace tavori {

namespace {

// A named file opened so that no open or read blocks past the cancel flag: a regular file
// as any other, a FIFO or device through a reader that polls.
std::FILE* open_cancellable(const char* name, const std::atomic<bool>& cancel, struct stat& status) {
  // O_NONBLOCK makes the open of a FIFO return at once even when no writer is there. It is cleared
  // again below for a regular file.
  const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail_errno(errno, name, message::cant_open, name);
  if (::fstat(fd, &status) != 0) {
    // errno is saved first because close may overwrite it.
    const int error = errno;
    ::close(fd);
    fail_errno(error, name, message::cant_open, name);
  }
  // A folder opens read-only without an error, so it has to be refused by its type.
  if (S_ISDIR(status.st_mode)) {
    ::close(fd);
    fail_errno(EISDIR, name, message::cant_open, name);
  }
  std::FILE* file = nullptr;
  if (S_ISREG(status.st_mode)) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file = ::fdopen(fd, "rb");
  } else {
    file = cancellable_reader(fd, cancel);
  }
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    fail_errno(error, name, message::cant_open, name);
  }
  return file;
}

}  // namespace

input_file::input_file(const char* name, const std::atomic<bool>* cancel)
    : buffer_(std::make_unique<char[]>(buffer_bytes)) {
  const bool standard_input = std::strcmp(name, "-") == 0;
  if (standard_input) {
    file_ = stdin;
  } else if (cancel != nullptr) {
    // The helper fills status_ from its own fstat, which is why the fstat below is skipped on this
    // path.
    file_ = open_cancellable(name, *cancel, status_);
    owned_ = true;
  } else {
    file_ = std::fopen(name, "rb");
    owned_ = true;
  }
  if (file_ == nullptr) fail_errno(errno, name, message::cant_open, name);
  // setvbuf has to come before the first read. The stream uses buffer_ until let_go, which the
  // destructor runs before the members are freed.
  std::setvbuf(file_, buffer_.get(), _IOFBF, buffer_bytes);
  // A refusal from here on runs no destructor: the file is let go first.
  int error = 0;
  if ((standard_input || cancel == nullptr) && ::fstat(fileno(file_), &status_) != 0) error = errno;
  // fopen opens a folder for reading; its first read would fail.
  if (error == 0 && S_ISDIR(status_.st_mode)) error = EISDIR;
  if (error != 0) {
    let_go();
    fail_errno(error, name, message::cant_open, name);
  }
}

input_file::input_file(int fd, const char* name) : buffer_(std::make_unique<char[]>(buffer_bytes)) {
  // The 3 keeps the copy off descriptors 0 to 2. A duplicate shares its file offset with the
  // original, so reading here, including what the buffer reads ahead, moves the caller's position
  // too.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) fail_errno(errno, name, message::cant_open, name);
  const int error = ::fstat(copy, &status_) != 0 ? errno : S_ISDIR(status_.st_mode) ? EISDIR : 0;
  file_ = error == 0 ? ::fdopen(copy, "rb") : nullptr;
  if (file_ == nullptr) {
    ::close(copy);
    fail_errno(error != 0 ? error : errno, name, message::cant_open, name);
  }
  // Owned means the copy: let_go closes it and the caller's descriptor stays open.
  owned_ = true;
  std::setvbuf(file_, buffer_.get(), _IOFBF, buffer_bytes);
}

input_file::~input_file() { let_go(); }

void input_file::let_go() noexcept {
  if (file_ == nullptr) return;
  if (owned_) {
    std::fclose(file_);
  } else {
    // Standard input outlives the run: it must not keep this buffer.
    std::setvbuf(file_, nullptr, _IONBF, 0);
  }
  file_ = nullptr;
}

uint64_t input_file::bytes_left() const {
  // Counts from the stream's current position, so the header must already be read: a 1044-byte
  // file standing at 44 gives 1000. ftello fails on a pipe, which gives 0. The size is the one
  // taken at opening.
  const off_t position = ftello(file_);
  if (position < 0 || status_.st_size <= position) return 0;
  return static_cast<uint64_t>(status_.st_size - position);
}

wav_info read_input_header(const input_file& in, const char* in_name) {
  wav_info info{};
  try {
    info = read_wav_header(in.get());
  } catch (const wav_header_error& error) {
    fail_header(error, in_name);
  }
  const uint64_t present = in.is_regular() ? std::min<uint64_t>(info.data_size, in.bytes_left()) : info.data_size;
  derive_lengths(info, present);
  return info;
}

input_plan plan_input(const input_file& in, const wav_info& info, const char* in_name) {
  // Two bytes per sample, so a stereo frame is 4 bytes. The channel count must not be zero, as it
  // divides below.
  const uint64_t frame_bytes = static_cast<uint64_t>(info.channels) * 2;
  const bool streaming_size = is_streaming_size(info.data_size);
  input_plan plan;
  plan.frames_announced = static_cast<int64_t>(info.data_size / frame_bytes);
  conversion_input& input = plan.input;
  input.file = in.get();
  input.name = in_name;
  input.channels = info.channels;
  if (in.is_regular()) {
    input.access = input_access::positioned;
    input.length = input_length::known;
    // The stream must still stand at the first sample: call this after read_input_header and
    // before any sample is read.
    input.data_offset = ftello(in.get());
    const uint64_t left = in.bytes_left();
    input.frames = static_cast<int64_t>((streaming_size ? left : std::min<uint64_t>(info.data_size, left)) / frame_bytes);
    // Compared in whole frames: in stereo, 1000 bytes announced and 602 left give 150 frames of
    // 250, truncated; 1002 announced and 1000 left give 250 both times, not truncated.
    plan.truncated = !streaming_size && input.frames < plan.frames_announced;
  } else {
    input.access = input_access::in_order;
    input.length = streaming_size ? input_length::until_end : input_length::known;
    // With until_end this count comes from the header's marker and is not the stream's real
    // length.
    input.frames = plan.frames_announced;
  }
  return plan;
}

}  // namespace tavori
