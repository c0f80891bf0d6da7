#include "fatal.h"

#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

namespace tavori {
namespace {

// Static so the signal handler can use it without allocating.
char unfinished_output[4096];
volatile std::sig_atomic_t output_is_unfinished = 0;

std::FILE* held_files[2];

void remove_unfinished_output() {
  if (output_is_unfinished) {
    output_is_unfinished = 0;
    ::unlink(unfinished_output);
  }
}

extern "C" void on_interrupt(int) {
  remove_unfinished_output();
  ::_exit(1);
}

}  // namespace

void fail(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  end_run(1);
}

void end_run(int status) {
  for (std::FILE*& file : held_files) {
    if (file != nullptr) std::fclose(file);
    file = nullptr;
  }
  remove_unfinished_output();
#ifdef TAVORI_FUZZING
  throw run_ended{status};
#else
  std::exit(status);
#endif
}

void hold_file(std::FILE* file) {
  for (std::FILE*& slot : held_files) {
    if (slot == nullptr) {
      slot = file;
      return;
    }
  }
}

bool close_file(std::FILE* file) {
  for (std::FILE*& slot : held_files) {
    if (slot == file) slot = nullptr;
  }
  return std::fclose(file) == 0;
}

void watch_unfinished_output(const char* path, bool is_regular_file) {
  if (!is_regular_file || std::strlen(path) >= sizeof unfinished_output) return;
  std::strcpy(unfinished_output, path);
  output_is_unfinished = 1;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(signal_number, on_interrupt);
}

void finish_output() {
  output_is_unfinished = 0;
}

}  // namespace tavori
