// A failure built from its message, subject and reason, and thrown to the program's entry.
#include "fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tavori {
namespace {

// Each text is cut to the size of its array and still ends in a zero byte, so an overlong message
// only loses its tail. `failure{}` clears the struct first, and subject and reason are filled only
// as a pair: if either is null, both stay empty.
run_failure make_failure(int error, const char* subject, const char* reason, const char* format, std::va_list args) {
  run_failure failure{};
  std::vsnprintf(failure.text, sizeof failure.text, format, args);
  if (subject != nullptr && reason != nullptr) {
    // Copied through "%s" because a file name may itself contain percent signs.
    std::snprintf(failure.subject, sizeof failure.subject, "%s", subject);
    std::snprintf(failure.reason, sizeof failure.reason, "%s", reason);
  }
  failure.error = error;
  return failure;
}

}  // namespace

formatted_reason format_reason(const char* format, ...) {
  formatted_reason reason{};
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(reason.text, sizeof reason.text, format, args);
  va_end(args);
  return reason;
}

void fail(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const run_failure failure = make_failure(0, nullptr, nullptr, format, args);
  va_end(args);
  throw failure;
}

void fail_because(const char* subject, const char* reason, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const run_failure failure = make_failure(0, subject, reason, format, args);
  va_end(args);
  throw failure;
}

void fail_errno(int error, const char* subject, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  // strerror may return a buffer that a later call overwrites; make_failure copies its text before
  // the throw.
  const run_failure failure = make_failure(error, subject, std::strerror(error), format, args);
  va_end(args);
  throw failure;
}

}  // namespace tavori
