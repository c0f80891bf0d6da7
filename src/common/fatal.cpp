#include "fatal.h"

#include <cstdarg>
#include <cstdio>

namespace tavori {

void fail(const char* format, ...) {
  run_failure failure{};
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(failure.text, sizeof failure.text, format, args);
  va_end(args);
  throw failure;
}

}  // namespace tavori
