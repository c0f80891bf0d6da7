// A user of the installed library: halves the rate of a few frames and says how many came
// out. Built with -DNEWER_THAN_CXX20 under a later standard, it checks that it still is.
#include <cstdio>
#include <tavori/resampler.h>
#include <vector>

#ifdef NEWER_THAN_CXX20
static_assert(__cplusplus > 202002L, "the package's flags pulled the consumer down to C++20");
#endif

int main() {
  tavori::resampler_settings settings;
  settings.in_rate = 48000;
  settings.out_rate = 24000;
  const std::vector<float> in(4800, 0.25f);
  std::vector<float> out(2400);
  const tavori::oneshot_result result = tavori::resample(settings, in, out);
  std::printf("%lld frames\n", static_cast<long long>(result.frames));
  return result.frames == 2400 ? 0 : 1;
}
