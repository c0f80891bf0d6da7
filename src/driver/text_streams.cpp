#include "text_streams.h"

#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tavori {
namespace {

// Larger than stdio's own, for standard error when it carries the progress text.
char error_buffer[BUFSIZ];
bool error_buffered = false;

struct text_routing {
  std::FILE* messages = nullptr;
  std::FILE* notices = nullptr;
  bool sound_on_standard_output = false;
  // Standard output and standard error reach the same file, pipe or terminal, as after 2>&1.
  bool shared = false;
  // Whether the last text that reached standard output's destination [0], and standard
  // error's [1], ended a line. Nothing written yet counts as a line ended.
  bool line_ended[2] = {true, true};
};
text_routing routing;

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
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

int destination(std::FILE* stream) {
  return stream == stdout || routing.shared ? 0 : 1;
}

void write_followed(std::FILE* stream, const char* text) {
  const size_t length = std::strlen(text);
  if (length == 0) return;
  std::fputs(text, stream);
  routing.line_ended[destination(stream)] = text[length - 1] == '\n';
}

}  // namespace

void route_text_around_sound(int sound_descriptor) {
  routing = {};
  routing.messages = sound_descriptor == 1 ? stderr : stdout;
  routing.notices = sound_descriptor == 2 ? stdout : stderr;
  routing.sound_on_standard_output = sound_descriptor == 1;
  routing.shared = same_destination(fileno(stdout), fileno(stderr));
  // setvbuf must come before the stream's first output; stdio's buffer is taken only once.
  if (routing.messages == stderr && !error_buffered) {
    std::setvbuf(stderr, error_buffer, _IOFBF, sizeof error_buffer);
    error_buffered = true;
  }
}

std::FILE* message_stream() {
  return routing.messages != nullptr ? routing.messages : stdout;
}

std::FILE* notice_stream() {
  return routing.notices != nullptr ? routing.notices : stderr;
}

void print_message(const char* text) {
  write_followed(message_stream(), text);
}

void print_notice(const char* format, ...) {
  char text[4400];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  write_followed(notice_stream(), text);
}

void print_reason(const char* subject, const char* reason) {
  if (reason[0] == '\0') return;
  // The fixed message, and anything else of standard output's, goes out first.
  std::fflush(stdout);
  std::fflush(message_stream());
  std::FILE* stream = notice_stream();
  // One write, so that the lines of runs side by side (xargs -P) do not mix.
  char line[sizeof run_failure::subject + sizeof run_failure::reason + 16];
  size_t at = 0;
  if (!routing.line_ended[destination(stream)]) line[at++] = '\n';
  if (subject[0] != '\0') {
    std::snprintf(line + at, sizeof line - at, message::reason_line, subject, reason);
  } else {
    std::snprintf(line + at, sizeof line - at, message::reason_line_without_subject, reason);
  }
  write_followed(stream, line);
}

void print_reason(const run_failure& failure) {
  print_reason(failure.subject, failure.reason);
}

void finish_text() {
  std::fflush(message_stream());
  std::fflush(notice_stream());
  std::fflush(stdout);
  // Only a terminal: a file or a pipe keeps the fixed text byte for byte.
  if (!routing.sound_on_standard_output && !routing.line_ended[0] && ::isatty(fileno(stdout))) {
    write_followed(stdout, "\n");
    std::fflush(stdout);
  }
}

}  // namespace tavori
