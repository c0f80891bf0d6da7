// tavori for Python: numpy arrays in and out of the resampler, and files converted as the
// command line converts them. The binding only converts: arrays to spans, failures to
// exceptions. Every computation runs with the interpreter lock released and touches no
// Python object meanwhile.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "argument_checks.h"
#include "file_bindings.h"
#include "tavori/resampler.h"

namespace py = pybind11;
using namespace tavori_python;

namespace {

// layout_of holds x to this limit before any narrowing to int. The 64 is also spelled out in its
// error message and in the docstring of resample(), so a change here has to be made there too.
constexpr int max_channels = 64;

// Each value selects one template instantiation. A new one needs a case in sample_type_of, in
// dtype_of and in the switches of resample_array and resample_chunk: those last three end in the
// double branch, so a value they do not name would be treated as float64.
enum class sample_type { int16, int32, float32, float64 };

sample_type sample_type_of(const py::dtype& dtype, const char* what) {
  // Only kind and size are compared, not the byte order. A big-endian '>i2' array therefore counts
  // as int16, and interleaved() later makes the native-endian copy. Unsigned types (kind 'u') and
  // float16 (kind 'f', size 2) match no line and end in the TypeError.
  const char kind = dtype.kind();
  const auto size = dtype.itemsize();
  if (kind == 'i' && size == 2) return sample_type::int16;
  if (kind == 'i' && size == 4) return sample_type::int32;
  if (kind == 'f' && size == 4) return sample_type::float32;
  if (kind == 'f' && size == 8) return sample_type::float64;
  throw py::type_error(std::string(what) + " must be int16, int32, float32 or float64, not " +
                       text_of(dtype));
}

py::dtype dtype_of(sample_type type) {
  // The inverse of sample_type_of, in native byte order. float64 leaves the switch by break so
  // that the function ends in a return on every path.
  switch (type) {
    case sample_type::int16: return py::dtype::of<int16_t>();
    case sample_type::int32: return py::dtype::of<int32_t>();
    case sample_type::float32: return py::dtype::of<float>();
    case sample_type::float64: break;
  }
  return py::dtype::of<double>();
}

// Python ints reach int64_t; the library's settings are ints, and it says what their range is.
int narrow_setting(int64_t value, const char* name) {
  // Without the check the cast would wrap: 3000000000 would become -1294967296 and be reported, if
  // at all, as a number the caller never gave.
  if (value < INT_MIN || value > INT_MAX) {
    throw tavori::setting_error(name, std::string(name) + " is out of range: " + std::to_string(value));
  }
  return static_cast<int>(value);
}

// A real-number argument, and its range checked here, so that the message shows the value as
// given (1.0000001, not the 1 of six significant digits).
double real_number_of(const py::handle& value, const char* name) {
  // These are turned away by type before the conversion, because a bool would otherwise pass as a
  // number: True would come out as 1.0.
  if (value.is_none() || is_bool(value) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) {
    throw py::type_error(std::string(name) + " must be a number, not " + type_name_of(value));
  }
  const double number = PyFloat_AsDouble(value.ptr());
  // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a proper value, so only the pending
  // Python error tells the two apart. That error has to be cleared before the C++ exception is
  // thrown in its place.
  if (number == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw py::type_error(std::string(name) + " must be a number, not " + type_name_of(value));
  }
  return number;
}

// The filter a call asks for: quality= names a preset, n_tap, rolloff and beta the classic
// filter; None leaves each to its default.
struct filter_choice {
  // The defaults here are what a call without any filter argument gets; those inside classic are
  // the library's own. filter_of overwrites just what the caller gave.
  tavori::quality quality = tavori::quality::high;
  tavori::classic_filter classic;
};

// The reverse of quality_of, over the same table, so the name a stream reports is one that
// quality= accepts. The view points into string literals and stays valid after the return.
std::string_view name_of(tavori::quality quality) {
  for (const auto& [name, value] : quality_names) {
    if (value == quality) return name;
  }
  return "unknown";
}

filter_choice filter_of(const py::handle& quality, const py::handle& n_tap, const py::handle& rolloff,
                        const py::handle& beta) {
  filter_choice choice;
  // Any one of the three, even when it equals its default, selects the classic filter. n_tap=64
  // alone gives classic with 64 taps, quality='classic' alone gives classic with its defaults, and
  // quality='high' with n_tap=64 is an error that names quality, not n_tap.
  const bool classic_knobs = !n_tap.is_none() || !rolloff.is_none() || !beta.is_none();
  if (!quality.is_none()) choice.quality = quality_of(quality);
  if (classic_knobs) {
    if (!quality.is_none() && choice.quality != tavori::quality::classic) {
      throw tavori::setting_error("quality",
                                  "n_tap, rolloff and beta set the classic filter and cannot be given with quality=" +
                                      text_of(py::repr(quality)));
    }
    choice.quality = tavori::quality::classic;
  }
  if (!n_tap.is_none()) choice.classic.n_tap = narrow_setting(whole_number_of(n_tap, "n_tap", false), "n_tap");
  if (!rolloff.is_none()) choice.classic.rolloff = real_number_of(rolloff, "rolloff");
  if (!beta.is_none()) choice.classic.beta = real_number_of(beta, "beta");
  // The condition is written as the negation of the accepted range so that a NaN, for which every
  // comparison is false, is refused as well. rolloff=1 passes, rolloff=0 does not; the beta test
  // below has the same form but takes both of its ends, 0 and 50.
  if (!(choice.classic.rolloff > 0 && choice.classic.rolloff <= 1)) {
    throw tavori::setting_error("rolloff", "rolloff must be above 0 and at most 1, not " + text_of(py::repr(rolloff)));
  }
  if (!(choice.classic.beta >= 0 && choice.classic.beta <= 50)) {
    throw tavori::setting_error("beta", "beta must be a number from 0 to 50, not " + text_of(py::repr(beta)));
  }
  return choice;
}

tavori::resampler_settings settings_of(const py::handle& in_rate, const py::handle& out_rate, int64_t channels,
                                       const filter_choice& filter) {
  tavori::resampler_settings settings;
  // The rates may be floats with a whole value, so 44100.0 is taken and 44100.5 is a TypeError.
  // Zero or negative rates pass through here; judging them is left to the tavori::resampler made
  // from these settings.
  settings.in_rate = whole_number_of(in_rate, "in_rate", true);
  settings.out_rate = whole_number_of(out_rate, "out_rate", true);
  settings.channels = narrow_setting(channels, "channels");
  settings.quality = filter.quality;
  settings.classic = filter.classic;
  return settings;
}

// very_high computes in double precision; the other filters in single.
const char* precision_of(tavori::quality quality) {
  return quality == tavori::quality::very_high ? "double" : "single";
}

// The settings already checked by the library, so that a call with one of them goes straight
// to its samples: a check makes a resampler, which designs the filter (the library keeps the
// presets' designs for the one-shot that follows). Only the settings are kept, a few bytes
// each, for as many as a program plausibly cycles through; the lock is only ever taken with
// the interpreter lock held, and held for no longer than a look through the list.
class settings_cache {
 public:
  // Returns if the settings are good and throws what the resampler's constructor throws if they
  // are not. The list is locked twice, once to look and once to insert, and is free in between, so
  // that the slow construction holds up neither the list nor the interpreter.
  void check(const tavori::resampler_settings& settings) {
    const key wanted = key_of(settings);
    {
      const std::lock_guard hold(lock_);
      const auto found = std::find(kept_.begin(), kept_.end(), wanted);
      if (found != kept_.end()) {
        // Moves the match to the front and shifts those before it back by one: [A, B, C] with C
        // found becomes [C, A, B]. The list is thus in order of last use, which is what makes
        // dropping its last entry right.
        std::rotate(kept_.begin(), found, found + 1);
        return;
      }
    }
    {
      // A design may take milliseconds: other threads go on meanwhile.
      const py::gil_scoped_release unlocked;
      // The object is made only for its constructor's checks and is dropped at once. If it throws,
      // the insertion below is not reached, so refused settings are not remembered and are checked
      // afresh on the next call. The interpreter lock is taken back on the way out in either case.
      const tavori::resampler checked(settings);
    }
    const std::lock_guard hold(lock_);
    // Another thread may have checked and inserted the same settings while neither lock was held.
    // Inserting them again would leave a duplicate that uses up a place in the list.
    if (std::find(kept_.begin(), kept_.end(), wanted) != kept_.end()) return;
    kept_.insert(kept_.begin(), wanted);
    // The new entry goes in first and the one used longest ago goes out, so the list is back to at
    // most settings_kept entries when the lock is released.
    if (kept_.size() > settings_kept) kept_.pop_back();
  }

 private:
  // Has to hold every setting that the check can depend on. If a field were added to the settings
  // but not here, a call could match an entry that was checked with another value and skip its own
  // check.
  struct key {
    int64_t in_rate, out_rate;
    int channels;
    tavori::quality quality;
    int n_tap;
    double rolloff, beta;
    bool operator==(const key&) const = default;
  };

  static key key_of(const tavori::resampler_settings& settings) {
    // The classic values play no part in a preset, so they are set to zero for one. Two calls with
    // the same preset then compare equal whatever those unused fields contain.
    const bool classic = settings.quality == tavori::quality::classic;
    return {settings.in_rate, settings.out_rate, settings.channels, settings.quality,
            classic ? settings.classic.n_tap : 0, classic ? settings.classic.rolloff : 0.0,
            classic ? settings.classic.beta : 0.0};
  }

  static constexpr size_t settings_kept = 64;
  std::mutex lock_;
  std::vector<key> kept_;
};

// The library's output length for checked settings: floor(frames × out_rate / in_rate + 1/2).
int64_t output_frames(const tavori::resampler_settings& settings, int64_t frames) {
  __extension__ typedef __int128 wide;
  // Numerator and denominator are doubled to add the half in whole numbers. 100 frames from 44100
  // to 22050 give (4410000 + 44100) / 88200 = 50.5, cut to 50; a single frame gives 88200 / 88200
  // = 1, so an exact half goes up. The products are 128 bits wide because they can pass int64_t
  // where the quotient would still fit. in_rate must be positive, hence the call only after the
  // settings are checked.
  const wide length = (2 * wide{frames} * settings.out_rate + settings.in_rate) / (2 * wide{settings.in_rate});
  if (length > std::numeric_limits<int64_t>::max()) {
    throw py::value_error("the output of " + std::to_string(frames) + " frames is too long");
  }
  return static_cast<int64_t>(length);
}

settings_cache& known_settings() {
  // A function's static is initialised once, on the first call. Later calls share the same list,
  // whichever thread they come from.
  static settings_cache* const cache = new settings_cache;  // outlives the interpreter's shutdown
  return *cache;
}

int thread_count(const py::object& threads) {
  // 0 stands for "no count given". resample_samples may turn it into 1 for a small input, but
  // leaves a count that the caller did give alone.
  if (threads.is_none()) return 0;
  PyObject* index = PyNumber_Index(threads.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    throw py::type_error("threads must be None or an int, not " +
                         text_of(threads.get_type().attr("__name__")));
  }
  int overflow = 0;
  // On overflow the returned count is -1 and only the sign of overflow tells which way. So 2**70
  // sets it to 1 and becomes INT_MAX, -2**70 sets it to -1 and is refused, and the count itself is
  // looked at only when overflow is 0.
  const long long count = PyLong_AsLongLongAndOverflow(index, &overflow);
  // PyNumber_Index returned a new reference. It is given back here, before the throw below, so
  // that the error path does not leak it.
  Py_DECREF(index);
  if (overflow < 0 || (overflow == 0 && count < 1)) {
    throw tavori::setting_error("threads", "threads must be None or at least 1");
  }
  // The library takes no more than it can use.
  return overflow > 0 ? INT_MAX : static_cast<int>(std::min<long long>(count, INT_MAX));
}

struct array_layout {
  int64_t frames;
  int64_t channels;
  // Keeps (n,) apart from (n, 1): both have one channel, but the result must come back with as
  // many dimensions as the input had.
  bool one_dimensional;
  bool channels_first;  // (channels, frames), not (frames, channels)
};

array_layout layout_of(const py::array& x, const char* what, bool channels_first) {
  // With one dimension there is nothing to transpose, so channels_first is recorded as false
  // whatever the caller passed, and the helpers below leave the array as it is.
  if (x.ndim() == 1) return {x.shape(0), 1, true, false};
  if (x.ndim() == 2) {
    const py::ssize_t channels = x.shape(channels_first ? 0 : 1);
    // Mostly catches a transposed array. Shape (2, 48000) without channels_first reads as 48000
    // channels and is refused with the hint; with it, it is 48000 frames of 2 channels. Zero
    // channels are refused too, while zero frames pass.
    if (channels < 1 || channels > max_channels) {
      throw tavori::setting_error("channels", std::string(what) + " has " + std::to_string(channels) + " channels in its " +
                            (channels_first ? "first" : "second") + " dimension; tavori takes 1 to 64" +
                            (channels_first ? " (channels_first=True takes (channels, frames))"
                                            : " (a (channels, frames) array needs channels_first=True)"));
    }
    return {x.shape(channels_first ? 1 : 0), channels, false, channels_first};
  }
  throw py::value_error(std::string(what) + " must be 1-D (frames) or 2-D (frames, channels), or with channels_first=True "
                        "(channels, frames), not " + std::to_string(x.ndim()) + "-D");
}

// A C-ordered, native-endian view of x's samples in frame order, copied only when x is laid
// out otherwise. Running out of memory for the copy is numpy's MemoryError, not a wrong type.
template <class T>
py::array_t<T, py::array::c_style | py::array::forcecast> interleaved(const py::array& x, const array_layout& layout) {
  try {
    // numpy's T is a view with the axes swapped, here (frames, channels). For a C-ordered
    // (channels, frames) input that view is not C-ordered, so the conversion copies it; for a
    // Fortran-ordered one it already is, and no copy is needed.
    if (layout.channels_first) return py::array_t<T, py::array::c_style | py::array::forcecast>(x.attr("T"));
    return py::array_t<T, py::array::c_style | py::array::forcecast>(x);
  } catch (py::error_already_set& error) {
    // A bare throw passes on the same Python exception. Anything else numpy raised is replaced by
    // a TypeError that names the wanted type.
    if (error.matches(PyExc_MemoryError)) throw;
    throw py::type_error("the samples cannot be read as " + text_of(py::dtype::of<T>()));
  }
}

template <class T>
py::array_t<T> new_frames(int64_t frames, const array_layout& layout) {
  // Frames come first here even for a channels_first call, since the library writes interleaved
  // samples; in_callers_layout swaps the axes afterwards. The new memory is not filled, so its
  // content means nothing until the library has written it.
  if (layout.one_dimensional) return py::array_t<T>({frames});
  return py::array_t<T>({frames, layout.channels});
}

// The frames as the caller laid them out: (channels, frames), C-ordered, for channels_first.
py::array in_callers_layout(py::array frames, const array_layout& layout) {
  if (!layout.channels_first) return frames;
  // The transposed view would be Fortran-ordered and would keep the original array alive;
  // ascontiguousarray rewrites it in C order. It calls into numpy, so the interpreter lock must be
  // held.
  return py::module_::import("numpy").attr("ascontiguousarray")(frames.attr("T"));
}

template <class T>
std::span<const T> samples_of(const py::array_t<T, py::array::c_style | py::array::forcecast>& x) {
  // Counts samples, not frames: an array of shape (480, 2) gives a span of 960. The span owns
  // nothing, so the array must outlive it, and the c_style flag in the parameter's type is what
  // guarantees that the samples lie next to each other.
  return {x.data(), static_cast<size_t>(x.size())};
}

template <class T>
std::span<T> samples_of(py::array_t<T>& x) {
  return {x.mutable_data(), static_cast<size_t>(x.size())};
}

// Below this many input samples a call is one piece of work: it runs on the calling thread,
// which gives the same bits as any count and spares the count's lookup.
constexpr int64_t one_thread_samples = 1 << 16;

// Every dtype goes to the library as it is: it computes in the precision of the filter.
template <class T>
py::array resample_samples(const py::array& x, const tavori::resampler_settings& settings, const array_layout& layout,
                           int64_t out_frames, int thread_total) {
  // This local keeps the samples alive while the library reads them without the interpreter lock,
  // above all when interleaved() made a copy that nothing else refers to.
  const auto in = interleaved<T>(x, layout);
  auto out = new_frames<T>(out_frames, layout);
  // Both spans are taken while the interpreter lock is still held, as reaching an array's data
  // goes through the Python object. Past this point the library sees plain memory.
  const auto in_samples = samples_of(in);
  const auto out_samples = samples_of(out);
  // Counted in samples over all channels: 30000 stereo frames are 60000, below 65536, and run on
  // one thread; 40000 are 80000 and keep the 0.
  if (thread_total == 0 && static_cast<int64_t>(in_samples.size()) < one_thread_samples) thread_total = 1;
  {
    // The inner scope gives the lock back before in_callers_layout uses numpy. If resample()
    // throws, it is also back before the exception is translated into a Python one.
    const py::gil_scoped_release unlocked;
    tavori::resample(settings, in_samples, out_samples, thread_total);
  }
  return in_callers_layout(std::move(out), layout);
}

py::array resample_array(const py::array& x, const py::object& in_rate, const py::object& out_rate,
                         const py::object& quality, const py::object& n_tap, const py::object& rolloff,
                         const py::object& beta, bool channels_first, const py::object& threads) {
  const sample_type type = sample_type_of(x.dtype(), "x");
  const array_layout layout = layout_of(x, "x", channels_first);
  const int thread_total = thread_count(threads);
  const tavori::resampler_settings settings =
      settings_of(in_rate, out_rate, layout.channels, filter_of(quality, n_tap, rolloff, beta));
  // The settings are checked before anything is allocated.
  known_settings().check(settings);
  // Needs settings that have passed the check, since it divides by in_rate, and comes before the
  // allocation, so that a length beyond int64_t is an error and not a huge request for memory.
  const int64_t out_frames = output_frames(settings, layout.frames);
  switch (type) {
    case sample_type::int16: return resample_samples<int16_t>(x, settings, layout, out_frames, thread_total);
    case sample_type::int32: return resample_samples<int32_t>(x, settings, layout, out_frames, thread_total);
    case sample_type::float32: return resample_samples<float>(x, settings, layout, out_frames, thread_total);
    case sample_type::float64: break;
  }
  return resample_samples<double>(x, settings, layout, out_frames, thread_total);
}

// A stream of chunks through one resampler. Calls from several Python threads take turns
// on the lock, which is waited for only with the interpreter lock given up, so that a call
// holding it can always take the interpreter lock back.
class resample_stream {
 public:
  resample_stream(const py::object& in_rate, const py::object& out_rate, const py::object& channels,
                  const py::object& dtype, const py::object& quality, const py::object& n_tap,
                  const py::object& rolloff, const py::object& beta, bool channels_first)
      : type_(stream_type_of(dtype)),
        channels_(whole_number_of(channels, "channels", false)),
        channels_first_(channels_first),
        resampler_(settings_of(in_rate, out_rate, channels_, filter_of(quality, n_tap, rolloff, beta))) {}

  py::array resample_chunk(const py::array& x, bool last) {
    // A chunk is not converted to the stream's type: float64 samples given to a float32 stream are
    // a TypeError. This and the shape test read only members that are const, so they run before
    // the lock is taken.
    if (sample_type_of(x.dtype(), "the chunk") != type_) {
      throw py::type_error("the chunk is " + text_of(x.dtype()) + "; this stream takes " +
                           text_of(dtype_of(type_)));
    }
    // A flat chunk is accepted only by a one-channel stream. For a stereo stream it falls through
    // to the error below, because nothing in its shape says how it divides into frames. Testing
    // ndim() == 2 first keeps shape(channel_axis) from being asked of an axis that does not exist.
    const bool one_dimensional = x.ndim() == 1 && channels_ == 1;
    const int channel_axis = channels_first_ ? 0 : 1;
    if (!one_dimensional && !(x.ndim() == 2 && x.shape(channel_axis) == channels_)) {
      const std::string shape = channels_first_ ? "(" + std::to_string(channels_) + ", frames)"
                                                : "(frames, " + std::to_string(channels_) + ")";
      throw py::value_error("a chunk of this stream is " + shape + (channels_ == 1 ? " or (frames,)" : "") + ", not " +
                            shape_text(x));
    }
    // The frame axis is the one that is not the channel axis: 1 - 0 = 1 with channels_first, 1 - 1
    // = 0 without. Each chunk sets its own one_dimensional, so a one-channel stream can take (n,)
    // and (n, 1) in turn and answers each in kind.
    const array_layout layout{x.shape(one_dimensional ? 0 : 1 - channel_axis), channels_, one_dimensional,
                              channels_first_ && !one_dimensional};
    // Held until the return, so the test for a finished stream, the processing and the count of
    // returned frames are one step to other threads. Testing before the lock would let another
    // thread's last chunk slip in between.
    const auto hold = take_turn();
    if (resampler_.finished()) {
      throw tavori::call_after_last_error(frames_returned_, "resample_chunk was called after the last chunk");
    }
    switch (type_) {
      case sample_type::int16: return process<int16_t>(interleaved<int16_t>(x, layout), layout, last);
      case sample_type::int32: return process<int32_t>(interleaved<int32_t>(x, layout), layout, last);
      case sample_type::float32: return process<float>(interleaved<float>(x, layout), layout, last);
      case sample_type::float64: break;
    }
    return process<double>(interleaved<double>(x, layout), layout, last);
  }

  // Takes the lock although it only reads: process() runs with the interpreter lock released, so
  // that lock does not keep another thread from changing the resampler at this moment. A read
  // during a chunk waits until the chunk is done. delay() and max_delay() do the same.
  int64_t clipped() {
    const auto hold = take_turn();
    return resampler_.clipped();
  }

  double delay() {
    const auto hold = take_turn();
    return resampler_.delay();
  }

  double max_delay() {
    const auto hold = take_turn();
    return resampler_.max_delay();
  }

  void reset() {
    const auto hold = take_turn();
    resampler_.reset();
    // Cleared together with the resampler, under the same lock, so that a later CallAfterLastError
    // counts only the frames returned since the reset.
    frames_returned_ = 0;
  }

  std::string quality() const { return std::string(name_of(resampler_.settings().quality)); }
  const char* precision() const { return precision_of(resampler_.settings().quality); }

 private:
  // numpy reads dtype=None as float64; a stream's dtype is named.
  static sample_type stream_type_of(const py::object& dtype) {
    if (dtype.is_none()) throw py::type_error("dtype must be int16, int32, float32 or float64, not None");
    // from_args accepts what numpy.dtype() does, so the string 'int16', np.int16 and a dtype
    // object all work.
    return sample_type_of(py::dtype::from_args(dtype), "dtype");
  }

  std::unique_lock<std::mutex> take_turn() {
    // When nobody else is using the stream this succeeds at once and the interpreter lock is not
    // given up. The returned lock object carries the ownership to the caller, whose local variable
    // releases it at the end of the method.
    std::unique_lock hold(lock_, std::try_to_lock);
    if (!hold.owns_lock()) {
      const py::gil_scoped_release unlocked;
      hold.lock();
    }
    return hold;
  }

  static std::string shape_text(const py::array& x) {
    std::string text = "(";
    for (py::ssize_t axis = 0; axis < x.ndim(); ++axis) text += (axis ? ", " : "") + std::to_string(x.shape(axis));
    // Written as Python prints a tuple: one dimension gives (5,) with its comma, two give (5, 2).
    return text + (x.ndim() == 1 ? ",)" : ")");
  }

  // The array is made for the most that a call can return, then cut in place to what came out.
  template <class T>
  py::array process(const py::array_t<T, py::array::c_style | py::array::forcecast>& in, const array_layout& layout,
                    bool last) {
    // How many frames a chunk completes depends on what the stream already holds, so only an upper
    // bound is known before the call.
    auto out = new_frames<T>(resampler_.max_output_frames(layout.frames), layout);
    const auto in_samples = samples_of(in);
    const auto out_samples = samples_of(out);
    int64_t written = 0;
    {
      const py::gil_scoped_release unlocked;
      written = resampler_.process(in_samples, out_samples, last);
    }
    // Reached only if process() did not throw, so a refused chunk does not count towards the
    // frames returned. The stream's lock is still held by resample_chunk.
    frames_returned_ += written;
    if (layout.one_dimensional) {
      // Frames are the outermost axis, so shortening it keeps the first written frames in place;
      // this is why the cut comes before the transposition. The resize may move the memory, and
      // out_samples must not be used after it. The false turns off numpy's check for other
      // references to the array.
      out.resize({written}, false);
    } else {
      out.resize({written, layout.channels}, false);
    }
    return in_callers_layout(std::move(out), layout);
  }

  const sample_type type_;
  const int64_t channels_;
  const bool channels_first_;
  std::mutex lock_;
  tavori::resampler resampler_;
  int64_t frames_returned_ = 0;
};

// The library's errors as Python's, made once when the module is imported and kept by it: each a
// ValueError, but a call after the last, which is a RuntimeError as it was in 1.x. The values
// the library gives beside its message become attributes.
struct library_error_types {
  PyObject* setting = nullptr;
  PyObject* input_value = nullptr;
  PyObject* part_frame = nullptr;
  PyObject* call_after_last = nullptr;
};
// The pointers are null until the module's initialisation fills them in, and each then holds a
// reference that is not given back.
library_error_types library_errors;

// A setting by the argument it is given with: the classic filter's are n_tap, rolloff and beta.
py::object argument_of(const char* setting) {
  if (setting == nullptr) return py::none();
  std::string_view name = setting;
  constexpr std::string_view classic = "classic.";
  // "classic.n_tap" becomes "n_tap", while a name without the prefix, such as "in_rate", is
  // returned unchanged. A null name gives None.
  if (name.starts_with(classic)) name.remove_prefix(classic.size());
  return py::str(name.data(), name.size());
}

void set_library_error(PyObject* type, const char* message,
                       std::initializer_list<std::pair<const char*, py::object>> values) {
  // Calling the type with the message makes an ordinary instance whose str() is that message. The
  // values are then set on the instance, where they hide the None defaults that new_error_type put
  // on the class.
  py::object error = py::reinterpret_borrow<py::object>(type)(message);
  for (const auto& [name, value] : values) error.attr(name) = value;
  PyErr_SetObject(type, error.ptr());
}

void translate_library_errors(std::exception_ptr thrown) {
  try {
    // An exception that none of the handlers below matches leaves this function again, which is
    // how pybind11 knows to offer it to the other translators. Python's own errors and pybind11's
    // type_error and value_error take that way.
    if (thrown) std::rethrow_exception(thrown);
  } catch (const tavori::setting_error& error) {
    set_library_error(library_errors.setting, error.what(), {{"setting", argument_of(error.setting())}});
  } catch (const tavori::input_value_error& error) {
    set_library_error(library_errors.input_value, error.what(),
                      {{"index", py::int_(error.index())}, {"value", py::float_(error.value())}});
  } catch (const tavori::part_frame_error& error) {
    set_library_error(library_errors.part_frame, error.what(),
                      {{"values", py::int_(error.values())}, {"channels", py::int_(error.channels())}});
  } catch (const tavori::call_after_last_error& error) {
    set_library_error(library_errors.call_after_last, error.what(),
                      {{"frames_returned", py::int_(error.frames_returned())}});
  }
}

PyObject* new_error_type(py::module_& module, const char* name, const char* doc, PyObject* base,
                         std::initializer_list<const char*> attributes) {
  py::dict defaults;
  for (const char* attribute : attributes) defaults[attribute] = py::none();
  // The part before the dot becomes the type's __module__, so tracebacks show tavori.SettingError
  // and not the name of the extension module. The defaults become class attributes, so reading
  // .setting on an instance made by hand gives None and not an AttributeError.
  PyObject* type = PyErr_NewExceptionWithDoc((std::string("tavori.") + name).c_str(), doc, base, defaults.ptr());
  if (type == nullptr) throw py::error_already_set();
  // The module gets a reference of its own through the borrow. The one that came from creating the
  // type stays with the returned pointer, which therefore remains valid even if the name is
  // deleted from the module.
  module.add_object(name, py::reinterpret_borrow<py::object>(type));
  return type;
}

}  // namespace

PYBIND11_MODULE(_tavori, module) {
  module.doc() = "tavori's resampler for numpy arrays at any rate pair, and WAV files converted as the command line does";
  module.attr("__version__") = tavori::version();

  add_file_functions(module);

  library_errors.setting = new_error_type(
      module, "SettingError",
      "A setting out of range, or settings that do not go together; a ValueError. .setting is the\n"
      "argument: 'in_rate', 'out_rate', 'channels', 'quality', 'n_tap', 'rolloff', 'beta' or 'threads'.\n\n"
      ">>> try:\n"
      "...     tavori.resample(np.zeros(100, np.float32), 44100, 22050, quality='high', n_tap=64)\n"
      "... except tavori.SettingError as error:\n"
      "...     error.setting\n"
      "'quality'",
      PyExc_ValueError, {"setting"});
  library_errors.input_value = new_error_type(
      module, "InputValueError",
      "An input value that is not finite or lies beyond +-2**64; a ValueError. .index is the first\n"
      "such value's place in frame order (frame * channels + channel), .value the value.\n\n"
      ">>> try:\n"
      "...     tavori.resample(np.array([0.0, np.inf, 0.0], np.float32), 44100, 22050)\n"
      "... except tavori.InputValueError as error:\n"
      "...     error.index, error.value\n"
      "(1, inf)",
      PyExc_ValueError, {"index", "value"});
  library_errors.part_frame = new_error_type(
      module, "PartFrameError",
      "Samples that are not a whole number of frames; a ValueError. .values is how many there were,\n"
      ".channels the frame's. An array's shape always holds whole frames, so the package itself\n"
      "never raises it; it is the library's error for interleaved samples.\n\n"
      ">>> issubclass(tavori.PartFrameError, ValueError)\n"
      "True",
      PyExc_ValueError, {"values", "channels"});
  library_errors.call_after_last = new_error_type(
      module, "CallAfterLastError",
      "ResampleStream.resample_chunk called after the chunk given with last=True; a RuntimeError,\n"
      "as in 1.x. .frames_returned is what the stream returned in all; reset() starts it again.\n\n"
      ">>> stream = tavori.ResampleStream(44100, 22050, 1, 'float32')\n"
      ">>> stream.resample_chunk(np.zeros(100, np.float32), last=True).shape\n"
      "(50,)\n"
      ">>> try:\n"
      "...     stream.resample_chunk(np.zeros(100, np.float32))\n"
      "... except tavori.CallAfterLastError as error:\n"
      "...     error.frames_returned\n"
      "50",
      PyExc_RuntimeError, {"frames_returned"});
  // Registered once the four types exist, because the translator uses their pointers without
  // testing them.
  py::register_exception_translator(translate_library_errors);

  // The filter arguments default to None and not to their real values, as filter_of has to tell an
  // argument that was left out from one given with its default value.
  module.def("resample", &resample_array, py::arg("x"), py::arg("in_rate"), py::arg("out_rate"), py::kw_only(),
             py::arg("quality") = py::none(), py::arg("n_tap") = py::none(), py::arg("rolloff") = py::none(),
             py::arg("beta") = py::none(), py::arg("channels_first") = false, py::arg("threads") = py::none(),
             R"(Resamples x from in_rate to out_rate, whole.

x is (frames,) or (frames, channels) of int16, int32, float32 or float64, 1 to 64 channels,
or with channels_first=True (channels, frames); the result has the same dtype and layout and
floor(frames * out_rate / in_rate + 1/2) frames, aligned with the input.

The rates are whole numbers whose ratio lies between 1/256 and 256. quality='high' (the
default) keeps every alias and image 126 dB down and the band flat to 0.913 of the lower
Nyquist frequency; 'medium' 100 dB and 0.91, faster; 'very_high' 175 dB and 0.911. n_tap,
rolloff or beta instead choose the classic filter of tavori 1.x (the ratios 1/4, 1/2, 1, 2
and 4 only; n_tap=256 gives 1.x's bits), and cannot be given with another quality.

Precision: very_high computes in double for every dtype; the other filters compute in single
precision for every dtype (float64 and int32 are rounded to the nearest float32 on the way
in). int16 and int32 (at int16's scale) come out rounded half away from zero and saturated.
threads=None uses every processor this process may run on (small inputs run on the calling
thread); the bits are the same for any count. A bad setting raises tavori.SettingError, an
input value that is not finite or beyond +-2**64 tavori.InputValueError (both ValueErrors).

>>> y = tavori.resample(np.zeros((48000, 2), np.float32), 48000, 16000)
>>> y.shape
(16000, 2))");

  // The types listed in py::init and the py::arg names after it must follow the order of the
  // constructor's parameters. Several neighbours share the type py::object, so a swapped pair of
  // names would still compile.
  py::class_<resample_stream>(module, "ResampleStream",
                              R"(A resampler fed in chunks: the chunks' outputs put together are resample() of the
whole input with the same settings, bit for bit, however it was cut.

ResampleStream(in_rate, out_rate, channels, dtype='int16', *, quality=None, n_tap=None,
rolloff=None, beta=None, channels_first=False) takes the settings resample() takes; every
chunk has the stream's dtype (int16, int32, float32 or float64) and is (frames, channels),
(frames,) for one channel, or with channels_first=True (channels, frames). The filter
computes in .precision: 'double' for very_high, 'single' for the others, whatever the dtype.

>>> stream = tavori.ResampleStream(48000, 16000, 1, 'float32')
>>> pieces = [stream.resample_chunk(np.zeros(480, np.float32)) for _ in range(10)]
>>> pieces.append(stream.resample_chunk(np.zeros(0, np.float32), last=True))
>>> sum(len(piece) for piece in pieces)
1600)")
      .def(py::init<const py::object&, const py::object&, const py::object&, const py::object&, const py::object&,
                    const py::object&, const py::object&, const py::object&, bool>(),
           py::arg("in_rate"), py::arg("out_rate"), py::arg("channels"), py::arg("dtype") = "int16", py::kw_only(),
           py::arg("quality") = py::none(), py::arg("n_tap") = py::none(), py::arg("rolloff") = py::none(),
           py::arg("beta") = py::none(), py::arg("channels_first") = false)
      .def("resample_chunk", &resample_stream::resample_chunk, py::arg("x"), py::arg("last") = false,
           R"(Takes the next chunk and returns the output frames it completes, in the chunk's layout.
last=True ends the stream and flushes the rest through the filter; a later call raises
tavori.CallAfterLastError, a RuntimeError. A chunk refused (a value out of range) leaves the
stream as it was.

>>> stream = tavori.ResampleStream(44100, 48000, 2, 'int16')
>>> stream.resample_chunk(np.zeros((441, 2), np.int16), last=True).shape
(480, 2))")
      .def("reset", &resample_stream::reset,
           R"(Starts the stream again from silence, as a new one with the same settings: nothing taken
or returned, nothing clipped, not ended. The filter is kept, so this costs less than a new stream.

>>> stream = tavori.ResampleStream(44100, 22050, 1, 'float32')
>>> stream.resample_chunk(np.ones(100, np.float32), last=True).shape
(50,)
>>> stream.reset()
>>> stream.resample_chunk(np.ones(100, np.float32), last=True).shape
(50,))")
      .def_property_readonly("delay", &resample_stream::delay,
                             R"(What the stream holds back, in output frames: the input frames taken times
out_rate / in_rate, less the frames returned. At most .max_delay after any chunk of at least one
frame; within 1/2 of 0 once the last chunk is in.

>>> stream = tavori.ResampleStream(44100, 22050, 1, 'float32')
>>> _ = stream.resample_chunk(np.zeros(1000, np.float32))
>>> 0 <= stream.delay <= stream.max_delay
True)")
      .def_property_readonly("max_delay", &resample_stream::max_delay,
                             R"(The bound on .delay, in output frames: a function of the rates and the filter alone,
so a caller can plan a buffer or a latency before the first chunk.

>>> tavori.ResampleStream(44100, 44100, 1, 'float32').max_delay
0.0)")
      .def_property_readonly("clipped", &resample_stream::clipped,
                             R"(Output samples saturated to the int16 or int32 range so far; 0 for float streams.

>>> tavori.ResampleStream(44100, 22050, 1, 'float32').clipped
0)")
      .def_property_readonly("clips", &resample_stream::clipped,
                             "The 1.x name of .clipped.\n\n>>> tavori.ResampleStream(44100, 22050, 1).clips\n0")
      .def_property_readonly("quality", &resample_stream::quality,
                             "The filter: 'classic', 'medium', 'high' or 'very_high'.\n\n"
                             ">>> tavori.ResampleStream(44100, 22050, 1, n_tap=64).quality\n'classic'")
      .def_property_readonly("precision", &resample_stream::precision,
                             "What the filter computes in, whatever the dtype: 'double' for very_high, 'single'\n"
                             "for the others.\n\n"
                             ">>> tavori.ResampleStream(44100, 22050, 1, quality='very_high').precision\n'double'");
}
