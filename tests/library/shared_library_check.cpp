// A caller of the shared libtavori: the library's errors reach it as the type the header
// names, std::invalid_argument, whether thrown from a constructor, a stream or the one-shot,
// and a conversion through it gives the output it should. Prints what went wrong; status 0
// when nothing did.
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <tavori/resampler.h>
#include <vector>

namespace {

int failures = 0;

template <class Call>
void expect_invalid_argument(const char* what, Call call) {
  try {
    call();
    std::printf("%s: nothing was thrown\n", what);
  } catch (const std::invalid_argument& error) {
    if (std::string(error.what()).empty()) std::printf("%s: thrown with no message\n", what);
    else return;
  } catch (const std::exception& error) {
    std::printf("%s: caught only as std::exception: %s\n", what, error.what());
  } catch (...) {
    std::printf("%s: caught only by catch (...)\n", what);
  }
  ++failures;
}

}  // namespace

int main() {
  tavori::resampler_settings settings;
  settings.in_rate = 44100;
  settings.out_rate = 22050;
  std::vector<float> in(1000, 0.5f), out(1000);

  expect_invalid_argument("a rate pair out of range", [&] {
    tavori::resampler_settings bad = settings;
    bad.out_rate = 257 * bad.in_rate;
    tavori::resampler stream(bad);
  });
  expect_invalid_argument("a stream's call after its last", [&] {
    tavori::resampler stream(settings);
    stream.process(in, out, true);
    stream.process(in, out);
  });
  expect_invalid_argument("a one-shot's infinity", [&] {
    std::vector<float> infinite = in;
    infinite[700] = std::numeric_limits<float>::infinity();
    tavori::resample(settings, infinite, out, 2);
  });

  const tavori::oneshot_result result = tavori::resample(settings, in, out, 2);
  if (result.frames != 500 || out[250] < 0.49f || out[250] > 0.51f) {
    std::printf("the one-shot gave %lld frames, the middle one %g\n", static_cast<long long>(result.frames), out[250]);
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
