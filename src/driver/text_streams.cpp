// The text streams of one run: the routing around the sound, the followed line ends, the
// reason lines and the terminal's last line feed.
#include "text_streams.h"

#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "output_file.h"

namespace tavori {
namespace {

// The terminal a descriptor is open on. /dev/tty stands for the controlling terminal, whose
// number is the seventh field of /proc/self/stat, in the kernel's own encoding.
dev_t terminal_of(const struct stat& status) {
  if (status.st_rdev != makedev(5, 0)) return status.st_rdev;
  char text[1024] = {};
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return status.st_rdev;
  const ssize_t length = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  // The command's name, in parentheses, may hold blanks: count from its end.
  const char* after_name = length > 0 ? std::strrchr(text, ')') : nullptr;
  unsigned long long number = 0;
  if (after_name == nullptr || std::sscanf(after_name + 1, " %*c %*d %*d %*d %llu", &number) != 1) return status.st_rdev;
  return makedev(static_cast<unsigned>((number >> 8) & 0xfff), static_cast<unsigned>((number & 0xff) | ((number >> 12) & 0xfff00)));
}

// One terminal, however it was opened, or one file or pipe.
bool same_destination(int a, int b) {
  struct stat first {}, second {};
  if (::fstat(a, &first) != 0 || ::fstat(b, &second) != 0) return false;
  if (::isatty(a) && ::isatty(b)) return terminal_of(first) == terminal_of(second);
  return same_inode(first, second);
}

}  // namespace

text_streams::text_streams() {
  shared_ = same_destination(fileno(stdout), fileno(stderr));
}

text_streams::~text_streams() {
  std::fflush(messages_);
  std::fflush(notices_);
  // The buffer goes with this object; stdio flushes before it lets go of one.
  if (error_buffered_) std::setvbuf(stderr, nullptr, _IONBF, 0);
}

int text_streams::destination(std::FILE* stream) const {
  return stream == stdout || shared_ ? 0 : 1;
}

void text_streams::write_followed(std::FILE* stream, const char* text) {
  const size_t length = std::strlen(text);
  if (length == 0) return;
  std::fputs(text, stream);
  line_ended_[destination(stream)] = text[length - 1] == '\n';
}

void text_streams::route_around_sound(int sound_descriptor) {
  messages_ = sound_descriptor == 1 ? stderr : stdout;
  notices_ = sound_descriptor == 2 ? stdout : stderr;
  sound_on_standard_output_ = sound_descriptor == 1;
  line_ended_[0] = line_ended_[1] = true;
  // setvbuf must come before the stream's first output; stdio's buffer is taken only once.
  if (messages_ == stderr && !error_buffered_) {
    std::setvbuf(stderr, error_buffer_, _IOFBF, sizeof error_buffer_);
    error_buffered_ = true;
  }
}

void text_streams::print_message(const char* text) {
  write_followed(messages_, text);
}

void text_streams::print_notice(const char* format, ...) {
  char text[4400];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  write_followed(notices_, text);
}

void text_streams::print_reason(const char* subject, const char* reason) {
  if (reason[0] == '\0') return;
  // The fixed message, and anything else of standard output's, goes out first.
  std::fflush(stdout);
  std::fflush(messages_);
  // One write, so that the lines of runs side by side (xargs -P) do not mix.
  char line[sizeof run_failure::subject + sizeof run_failure::reason + 16];
  size_t at = 0;
  if (!line_ended_[destination(notices_)]) line[at++] = '\n';
  if (subject[0] != '\0') {
    std::snprintf(line + at, sizeof line - at, message::reason_line, subject, reason);
  } else {
    std::snprintf(line + at, sizeof line - at, message::reason_line_without_subject, reason);
  }
  write_followed(notices_, line);
}

void text_streams::print_reason(const run_failure& failure) {
  print_reason(failure.subject, failure.reason);
}

void text_streams::finish() {
  std::fflush(messages_);
  std::fflush(notices_);
  std::fflush(stdout);
  // Only a terminal: a file or a pipe keeps the fixed text byte for byte.
  if (!sound_on_standard_output_ && !line_ended_[0] && ::isatty(fileno(stdout))) {
    write_followed(stdout, "\n");
    std::fflush(stdout);
  }
}

}  // namespace tavori
