// Round-to-nearest without flush-to-zero or denormals-are-zero, for the length of a call.
#include "float_environment.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#elif !defined(__aarch64__)
#include <cfenv>
#endif

namespace tavori {

#if defined(__x86_64__) || defined(__i386__)
// MXCSR: the rounding control (bits 13 and 14), flush-to-zero (15), denormals-are-zero (6).
// Single and double precision both run in SSE here; the exception masks are left alone.
namespace {
constexpr unsigned changed_bits = 0x6000u | 0x8000u | 0x0040u;
}
float_environment::float_environment() : saved_(_mm_getcsr()), changed_(false) {
  const auto wanted = static_cast<unsigned>(saved_) & ~changed_bits;
  if (wanted != saved_) {
    _mm_setcsr(wanted);
    changed_ = true;
  }
}
float_environment::~float_environment() {
  if (changed_) _mm_setcsr(static_cast<unsigned>(saved_));
}
#elif defined(__aarch64__)
// FPCR: the rounding mode (bits 22 and 23) and flush-to-zero (24).
namespace {
constexpr uint64_t changed_bits = (uint64_t{3} << 22) | (uint64_t{1} << 24);
uint64_t read_fpcr() {
  uint64_t value;
  __asm__ volatile("mrs %0, fpcr" : "=r"(value));
  return value;
}
void write_fpcr(uint64_t value) { __asm__ volatile("msr fpcr, %0" : : "r"(value)); }
}  // namespace
float_environment::float_environment() : saved_(read_fpcr()), changed_(false) {
  const uint64_t wanted = saved_ & ~changed_bits;
  if (wanted != saved_) {
    write_fpcr(wanted);
    changed_ = true;
  }
}
float_environment::~float_environment() {
  if (changed_) write_fpcr(saved_);
}
#else
float_environment::float_environment() : saved_(static_cast<uint64_t>(std::fegetround())), changed_(false) {
  if (saved_ != static_cast<uint64_t>(FE_TONEAREST)) {
    std::fesetround(FE_TONEAREST);
    changed_ = true;
  }
}
float_environment::~float_environment() {
  if (changed_) std::fesetround(static_cast<int>(saved_));
}
#endif

}  // namespace tavori
