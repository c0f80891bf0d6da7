// tavori's resampler: any pair of rates whose ratio lies between 1/256 and 256, computed in
// single precision and the same bits on every machine, thread count and chunking.
//
// A stream: construct a resampler, feed it interleaved frames in chunks of any size, and call
// it once more with `last` set when the input has ended. The filter's delay is taken out
// at the start and the end is flushed through the filter, so the frames it returns, put
// together, are the whole sound at the new rate, aligned, output_frames(n) of them for n
// input frames; and they are the same bits however the input was cut into chunks.
//
// A one-shot: resample() converts a whole buffer in memory, on several threads if asked,
// with the same bits as the stream for any thread count.
//
// Errors are std::invalid_argument with a plain message, each kind of its own type below (a
// bad setting, an input value out of range, a part frame, an output too small, a call after
// the last), so that a program can tell them apart without reading the text. Float input values must be finite and within ±2^64: far
// above any sound, and low enough that no kernel's sums overflow, so that every kernel gives
// the same bits. Nothing here prints, reads the environment or touches signals. Every call
// computes with round-to-nearest and without flush-to-zero, whatever the caller's
// floating-point environment, and gives it back as it found it.
#pragma once

// std::span and the rest: a compiler left at its default (GCC 12's is gnu++17) would fail
// further down with no word of why.
#if __cplusplus < 202002L
#error "tavori needs C++20 (-std=c++20)"
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// What a shared libtavori exports; the rest of it is hidden.
#if defined(__GNUC__)
#define TAVORI_API __attribute__((visibility("default")))
#else
#define TAVORI_API
#endif

namespace tavori {

// The errors, each a std::invalid_argument whose what() is the plain message, with the values
// that matter beside it. Anything else the library refuses (a frame count out of range, a
// resampler moved from) is a plain std::invalid_argument.

// A setting out of range, or a pair of them that does not go together (rates beyond the
// ratios taken, the classic filter at another ratio, a kernel this processor lacks).
class TAVORI_API setting_error : public std::invalid_argument {
 public:
  setting_error(const char* setting, const std::string& message);
  ~setting_error() override;
  // The setting by its name in resampler_settings: "in_rate", "out_rate", "channels",
  // "quality", "classic.n_tap", "classic.rolloff", "classic.beta", "kernel"; or "threads",
  // the one-shot's.
  const char* setting() const noexcept { return setting_; }

 private:
  const char* setting_;
};

// An input value that is infinite, not a number or beyond the range the float path takes.
class TAVORI_API input_value_error : public std::invalid_argument {
 public:
  input_value_error(int64_t index, double value, const std::string& message);
  ~input_value_error() override;
  int64_t index() const noexcept { return index_; }  // the first such value's place in the span
  double value() const noexcept { return value_; }   // and the value

 private:
  int64_t index_;
  double value_;
};

// An input span that is not a whole number of frames.
class TAVORI_API part_frame_error : public std::invalid_argument {
 public:
  part_frame_error(int64_t values, int channels, const std::string& message);
  ~part_frame_error() override;
  int64_t values() const noexcept { return values_; }  // the span's values
  int channels() const noexcept { return channels_; }

 private:
  int64_t values_;
  int channels_;
};

// An output span too small for the frames the call returns.
class TAVORI_API output_buffer_too_small : public std::invalid_argument {
 public:
  output_buffer_too_small(int64_t expected, int64_t actual, const std::string& message);
  ~output_buffer_too_small() override;
  int64_t expected() const noexcept { return expected_; }  // the frames the call returns
  int64_t actual() const noexcept { return actual_; }      // the whole frames the span holds

 private:
  int64_t expected_;
  int64_t actual_;
};

// process() called on a stream whose last call has been made.
class TAVORI_API call_after_last_error : public std::invalid_argument {
 public:
  call_after_last_error(int64_t frames_returned, const std::string& message);
  ~call_after_last_error() override;
  int64_t frames_returned() const noexcept { return frames_returned_; }  // by the stream in all

 private:
  int64_t frames_returned_;
};

// The filter, by its measured promise (tone in, every alias and image, the passband).
enum class quality {
  // The 1.x filter of n_tap, rolloff and beta (resampler_settings::classic), at the ratios
  // 1/4, 1/2, 1, 2 and 4 only, with the command line's bits.
  classic,
  // Every alias and image at least 100 dB below the tone, flat within 0.1 dB up to 0.91 of
  // the lower Nyquist frequency, the residual at most −96 dB; otherwise as high, and faster.
  medium,
  // Every alias and image at least 126 dB below the tone, flat within 0.01 dB up to 0.913 of
  // the lower Nyquist frequency, stopband from the lower Nyquist frequency, linear phase and
  // no residual delay. At equal rates the input unchanged.
  high,
  // Every alias and image at least 175 dB below the tone, flat within 0.01 dB up to 0.911 of
  // the lower Nyquist frequency, the residual at most −168 dB; otherwise as high. Computed
  // in double precision for every sample type.
  very_high,
};

// The classic filter's knobs, taken with quality::classic only.
struct classic_filter {
  int n_tap = 256;  // the filter's length, 2 to 256
  // The cutoff as a fraction of the lower of the two Nyquist frequencies, 0 < rolloff ≤ 1.
  // Below 4K / (n_tap + 1), K = 1, 2 or 4 the larger of the two rates over the smaller, the
  // taps cannot resolve the cutoff: the filter is then scaled so that a steady level passes
  // whole, and as the rolloff falls further the passband stays that of the window itself.
  double rolloff = 1.0;
  // The Kaiser window's β, 0 to 50: higher lowers the stopband and widens the transition.
  double beta = 6.0;
};

namespace detail {
// Stands where 1.x kept n_tap, rolloff and beta, so that code written for 1.x stops at the
// line that names them, with the way to 2.0 in the message.
template <class>
inline constexpr bool moved_to_classic_filter = false;
struct classic_knob_moved {
  template <class T>
  classic_knob_moved& operator=(const T&) {
    static_assert(moved_to_classic_filter<T>,
                  "tavori 2.0: n_tap, rolloff and beta moved to resampler_settings::classic and are taken with "
                  "quality = tavori::quality::classic; without them the default is quality::high");
    return *this;
  }
  template <class T>
  operator T() const {
    static_assert(moved_to_classic_filter<T>,
                  "tavori 2.0: n_tap, rolloff and beta moved to resampler_settings::classic and are taken with "
                  "quality = tavori::quality::classic; without them the default is quality::high");
    return T{};
  }
};
struct n_tap_moved : classic_knob_moved {
  using classic_knob_moved::operator=;
};
struct rolloff_moved : classic_knob_moved {
  using classic_knob_moved::operator=;
};
struct beta_moved : classic_knob_moved {
  using classic_knob_moved::operator=;
};
}  // namespace detail

struct TAVORI_API resampler_settings {
  // Any two positive rates up to max_rate whose ratio out_rate / in_rate lies between 1/256
  // and 256. The filter depends only on the ratio reduced to lowest terms: 48000 → 24000
  // gives the samples of 44100 → 22050.
  int64_t in_rate = 0;
  int64_t out_rate = 0;
  int channels = 1;  // 1 to 64
  tavori::quality quality = tavori::quality::high;
  classic_filter classic;  // read with quality::classic only
  // The kernel by name, one of kernel_names(); empty takes the fastest this processor runs.
  // Every kernel gives the same bits. "straightforward" is the plain loop that the others are
  // proved against, on one thread.
  std::string kernel;

  // Not settings: the 1.x names, which no longer compile.
  [[no_unique_address]] detail::n_tap_moved n_tap;
  [[no_unique_address]] detail::rolloff_moved rolloff;
  [[no_unique_address]] detail::beta_moved beta;
};

// The highest rate taken, in Hz.
inline constexpr int64_t max_rate = int64_t{1} << 40;

// The kernels built in, fastest first; the last is "straightforward".
TAVORI_API std::vector<std::string> kernel_names();
// Whether this processor can run the named kernel.
TAVORI_API bool kernel_usable(std::string_view name);

class TAVORI_API resampler {
 public:
  // Throws setting_error when a setting is out of range.
  explicit resampler(const resampler_settings& settings);
  ~resampler();
  resampler(resampler&&) noexcept;
  resampler& operator=(resampler&&) noexcept;

  const resampler_settings& settings() const;

  // The whole output length for n input frames: floor(n × out_rate / in_rate + 1/2).
  int64_t output_frames(int64_t in_frames) const;
  // The most frames one call of process() can return for a chunk of `chunk_frames`, the
  // last call included.
  int64_t max_output_frames(int64_t chunk_frames) const;
  // The delay left in the output after the filter's own is taken out, in output frames:
  // input frame i comes out at output frame i × out_rate / in_rate + residual_delay(). 0 but
  // for the classic filter, where it lies within ±0.5 (0 for an odd n_tap at equal rates,
  // +0.5 for an even one).
  double residual_delay() const;

  // Every preset but very_high computes in single precision, for every sample type;
  // very_high computes in double, for every sample type.
  //
  // Takes `in` (whole interleaved frames) and writes the output frames it completes to
  // `out`, which must hold max_output_frames(frames in) frames; returns the frames written.
  // Input frames wait in the stream until the filter has what each output needs past them. With
  // `last`, the stream ends: the rest of the sound is flushed through the filter, and any
  // later call throws call_after_last_error. An input value out of range (infinite, not a
  // number or beyond ±2^64: input_value_error), a part frame (part_frame_error) and an `out`
  // too small for what the call returns (output_buffer_too_small) throw, before anything
  // changes. 16-bit output is the computed output rounded half away from zero and
  // saturated; the kinds of call may be mixed on one stream.
  int64_t process(std::span<const float> in, std::span<float> out, bool last = false);
  int64_t process(std::span<const int16_t> in, std::span<int16_t> out, bool last = false);
  // 32-bit samples at the same scale as 16-bit ones (a sample's value is its float's, rounded
  // to single precision on the way in), rounded half away from zero and saturated to the
  // 32-bit range on the way out; the saturated ones are counted in clipped().
  int64_t process(std::span<const int32_t> in, std::span<int32_t> out, bool last = false);
  // Double samples: for very_high as they are; for the other filters, which compute in single
  // precision, rounded to the nearest float on the way in and widened on the way out. The
  // range of values taken is the float path's.
  int64_t process(std::span<const double> in, std::span<double> out, bool last = false);

  // What the stream holds back, in output frames: (input frames taken) × out_rate / in_rate
  // − (output frames returned), exact as a fraction (its denominator in_rate reduced by the
  // common divisor of the rates, at most 2^40) and rounded once to a double. After any call
  // that takes at least one frame it is at most max_delay(), on every kernel and for any
  // chunking; at equal rates, but for the classic filter, always 0. After the last call
  // within ±1/2.
  double delay() const;
  // The bound D on delay(): a function of the rates and the filter alone.
  double max_delay() const;
  // Starts the stream again from silence, as a new one with the same settings, keeping the
  // filter it designed: no frames taken or returned, none clipped, not finished.
  void reset();

  // Output samples saturated to the range of their type (16- or 32-bit output) so far.
  int64_t clipped() const;
  // Whether the last call has been made.
  bool finished() const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// The whole output of a buffer at once: `in` holds n interleaved frames, `out` receives
// output_frames(n) frames. `threads` 0 uses every processor this process may run on (its
// CPU affinity), up to its cgroup's CPU quota rounded up (cgroup v2's cpu.max, v1's
// cpu.cfs_quota_us / cpu.cfs_period_us); the bits are the same for any count, and the same
// as the stream's. The straightforward kernel runs on the calling thread. A bad setting, a
// part frame and a short `out` throw as for the stream, before anything is written; an input
// value out of range throws input_value_error once the threads have stopped, with `out`
// partly written.
struct TAVORI_API oneshot_result {
  int64_t frames = 0;   // output frames written
  int64_t clipped = 0;  // samples saturated (16- and 32-bit output only)
};
TAVORI_API oneshot_result resample(const resampler_settings& settings, std::span<const float> in,
                                   std::span<float> out, int threads = 0);
TAVORI_API oneshot_result resample(const resampler_settings& settings, std::span<const int16_t> in,
                                   std::span<int16_t> out, int threads = 0);
TAVORI_API oneshot_result resample(const resampler_settings& settings, std::span<const int32_t> in,
                                   std::span<int32_t> out, int threads = 0);
TAVORI_API oneshot_result resample(const resampler_settings& settings, std::span<const double> in,
                                   std::span<double> out, int threads = 0);

// A part of the one-shot at a preset, for a caller that holds a long sound in pieces (a file
// read, resampled and written a piece at a time, on threads of its own): output frames
// out_first … out_first + out frames − 1 of the whole sound's output, the same bits as
// resample() gives there. `in` holds the sound's frames from frame `in_first` on, and frames
// outside it read as silence: it must hold every frame of the sound that input_frames_for()
// names for the part (the filters reach below frame 0 and past the sound's end, where the
// sound is silent). On the calling thread; setting_error for quality::classic. An input value
// out of range throws input_value_error, its index within `in`.
struct TAVORI_API frame_range {
  int64_t first = 0;  // may lie below 0
  int64_t end = 0;
};
TAVORI_API frame_range input_frames_for(const resampler_settings& settings, int64_t out_first, int64_t out_end);
// Where a preset's last stage runs by FFT (2/1, 3/1, 4/1, 1/2, 3/2, 2/3 at medium and high) it
// computes its outputs in blocks of this many frames, at multiples of it from frame 0: parts
// cut at those multiples compute nothing twice (any cut gives the same bits). 1 elsewhere.
TAVORI_API int64_t part_block_frames(const resampler_settings& settings);
TAVORI_API oneshot_result resample_part(const resampler_settings& settings, std::span<const float> in,
                                        int64_t in_first, std::span<float> out, int64_t out_first);
TAVORI_API oneshot_result resample_part(const resampler_settings& settings, std::span<const double> in,
                                        int64_t in_first, std::span<double> out, int64_t out_first);

// The version of this library, as "2.0.0".
TAVORI_API const char* version();

}  // namespace tavori
