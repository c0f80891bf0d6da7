// A caller of the shared libtavori: each of the library's errors reaches it as its own type,
// caught by that type with the values it carries, whether thrown from a constructor, a stream
// or the one-shot, and a conversion through it gives the output it should. Prints what went
// wrong; status 0 when nothing did.
#include <cstdio>
#include <exception>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <tavori/resampler.h>
#include <vector>

namespace {

// Runs a list of calls that must fail, then one conversion that must succeed. Each failing case
// hands expect_error a lambda that provokes the error and another that inspects the caught object.
// A mismatch is printed and added to this counter, and the run goes on, so one run reports every
// mismatch. main turns the counter into the exit status at the end.
int failures = 0;

// Runs `call`, which must throw Error; `check` then looks at what it carries.
template <class Error, class Call, class Check>
void expect_error(const char* what, Call call, Check check) {
  // Handlers are tried in order, so Error has to come before its bases, or a base handler would
  // take it first. The later handlers show how much of the type survived the throw.
  try {
    call();
    std::printf("%s: nothing was thrown\n", what);
  } catch (const Error& error) {
    // This binding compiles only if Error derives from std::invalid_argument, so it also checks
    // the inheritance.
    const std::invalid_argument& base = error;
    if (std::string(base.what()).empty()) std::printf("%s: thrown with no message\n", what);
    else if (!check(error)) std::printf("%s: thrown with the wrong values: %s\n", what, error.what());
    else return;
  } catch (const std::invalid_argument& error) {
    std::printf("%s: caught only as std::invalid_argument: %s\n", what, error.what());
  } catch (const std::exception& error) {
    std::printf("%s: caught only as std::exception: %s\n", what, error.what());
  } catch (...) {
    std::printf("%s: caught only by catch (...)\n", what);
  }
  // Only the return above skips this line; a call that throws nothing, a wrong value and a wrong
  // type all end up here.
  ++failures;
}

}  // namespace

int main() {
  tavori::resampler_settings settings;
  settings.in_rate = 44100;
  settings.out_rate = 22050;
  // At half the rate, 1000 mono frames become 500, the count the cases below expect; out has room
  // to spare.
  std::vector<float> in(1000, 0.5f), out(1000);

  expect_error<tavori::setting_error>(
      "a rate pair out of range",
      [&] {
        tavori::resampler_settings bad = settings;
        // A ratio of 257 is just past the upper limit of 256.
        bad.out_rate = 257 * bad.in_rate;
        tavori::resampler stream(bad);
      },
      [](const tavori::setting_error& e) { return std::string(e.setting()) == "out_rate"; });
  expect_error<tavori::setting_error>(
      "a classic n_tap out of range",
      [&] {
        tavori::resampler_settings bad = settings;
        bad.quality = tavori::quality::classic;
        // The 1/2 ratio is one the classic filter takes, so the tap count is the only setting at
        // fault.
        bad.classic.n_tap = 1;
        tavori::resample(bad, std::span<const float>(in), std::span<float>(out), 2);
      },
      [](const tavori::setting_error& e) { return std::string(e.setting()) == "classic.n_tap"; });
  expect_error<tavori::setting_error>(
      "a one-shot's negative thread count",
      [&] { tavori::resample(settings, std::span<const float>(in), std::span<float>(out), -1); },
      [](const tavori::setting_error& e) { return std::string(e.setting()) == "threads"; });
  expect_error<tavori::call_after_last_error>(
      "a stream's call after its last",
      [&] {
        tavori::resampler stream(settings);
        // The true marks the last call, so the next one must throw, carrying the 500 frames
        // already returned.
        stream.process(in, out, true);
        stream.process(in, out);
      },
      [](const tavori::call_after_last_error& e) { return e.frames_returned() == 500; });
  expect_error<tavori::input_value_error>(
      "a one-shot's infinity",
      [&] {
        std::vector<float> infinite = in;
        infinite[700] = std::numeric_limits<float>::infinity();
        tavori::resample(settings, infinite, out, 2);
      },
      [](const tavori::input_value_error& e) {
        return e.index() == 700 && e.value() == std::numeric_limits<double>::infinity();
      });
  expect_error<tavori::input_value_error>(
      "a stream's value beyond the range",
      [&] {
        std::vector<float> large = in;
        // The check compares with the float widened to double, because -1e30 as a double literal
        // is a slightly different number.
        large[3] = -1e30f;
        tavori::resampler stream(settings);
        stream.process(large, out);
      },
      [](const tavori::input_value_error& e) { return e.index() == 3 && e.value() == static_cast<double>(-1e30f); });
  expect_error<tavori::part_frame_error>(
      "a stream's part frame",
      [&] {
        tavori::resampler_settings stereo = settings;
        stereo.channels = 2;
        tavori::resampler stream(stereo);
        // 999 values in two channels make 499 whole frames and one value over.
        stream.process(std::span<const float>(in.data(), 999), out);
      },
      [](const tavori::part_frame_error& e) { return e.values() == 999 && e.channels() == 2; });
  expect_error<tavori::output_buffer_too_small>(
      "a stream's output too small",
      [&] {
        tavori::resampler stream(settings);
        stream.process(std::span<const float>(in), std::span<float>(out.data(), 10), true);
      },
      [](const tavori::output_buffer_too_small& e) { return e.expected() == 500 && e.actual() == 10; });
  expect_error<tavori::output_buffer_too_small>(
      "a one-shot's output too small",
      [&] {
        // One frame short of the 500 needed, the smallest shortfall.
        std::vector<int16_t> pcm_in(1000, 100), pcm_out(499);
        tavori::resample(settings, std::span<const int16_t>(pcm_in), std::span<int16_t>(pcm_out), 2);
      },
      [](const tavori::output_buffer_too_small& e) { return e.expected() == 500 && e.actual() == 499; });

  // A steady 0.5 should come out as 0.5; frame 250 is read because it lies far from both ends,
  // where the filter reaches past the input.
  const tavori::oneshot_result result = tavori::resample(settings, in, out, 2);
  if (result.frames != 500 || out[250] < 0.49f || out[250] > 0.51f) {
    std::printf("the one-shot gave %lld frames, the middle one %g\n", static_cast<long long>(result.frames), out[250]);
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
