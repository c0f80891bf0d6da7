// A caller written for tavori 1.x, which set the filter's length at the top level of the
// settings: it must no longer compile (the test runs the compiler and reads its message).
#include <tavori/resampler.h>

int main() {
  tavori::resampler_settings settings;
  settings.in_rate = 44100;
  settings.out_rate = 22050;
  settings.n_tap = 128;
  return tavori::resampler(settings).output_frames(0) == 0 ? 0 : 1;
}
