// The floating-point environment every kernel call runs in: round-to-nearest, subnormal
// values kept (no flush-to-zero, no denormals-are-zero), whatever the caller set. Audio hosts
// and code built with -ffast-math set flush-to-zero; the bits would then differ.
#pragma once

#include <cstdint>

namespace tavori {

// Sets the environment for its lifetime and gives the caller's back when it ends.
class float_environment {
 public:
  float_environment();
  ~float_environment();
  float_environment(const float_environment&) = delete;
  float_environment& operator=(const float_environment&) = delete;

 private:
  uint64_t saved_;
  bool changed_;
};

}  // namespace tavori
