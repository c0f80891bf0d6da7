// tavori for Python, files: convert() converts a sound file as the command line's option mode
// does, on tavori::convert_file, and its failures are tavori.Error. Every format the
// conversion reads and writes is taken here without a list of its own.
#include "file_bindings.h"

#include <pybind11/stl/filesystem.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "argument_checks.h"
#include "file_conversion.h"
#include "tavori/files.h"

namespace py = pybind11;
using namespace tavori_python;

namespace {

// tavori.Error, made once when the module is imported and kept by the module.
PyObject* error_type = nullptr;

// Text that holds a file's name, decoded as os.fsdecode() does (surrogateescape), so that a
// name that is not UTF-8 comes back to the caller as the same bytes.
py::object file_system_text(std::string_view text) {
  auto decoded = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!decoded) throw py::error_already_set();
  return decoded;
}

// Error(line) with .message the same line, .path the file, .errno where a system call failed
// and .reason the part after the file. Kept in the instance's dict, so that pickle carries
// them (Dask moves a worker's exception to the client that way).
[[noreturn]] void raise_error(const tavori::file_error& failure) {
  const py::object line = file_system_text(failure.what());
  py::object error = py::reinterpret_borrow<py::object>(error_type)(line);
  error.attr("message") = line;
  error.attr("path") = failure.file().empty() ? py::none() : file_system_text(failure.file());
  error.attr("errno") = failure.error() != 0 ? py::object(py::int_(failure.error())) : py::none();
  error.attr("reason") = file_system_text(failure.reason());
  PyErr_SetObject(error_type, error.ptr());
  throw py::error_already_set();
}

// The output rate: None keeps the input's; under 1000 Hz is refused, since 22 for 22050 (the
// classic command line's habit) would otherwise make a 22 Hz file.
int64_t rate_of(const py::object& rate, const py::object& out_rate) {
  if (!rate.is_none() && !out_rate.is_none()) throw py::type_error("give rate or out_rate, not both");
  const py::object& given = rate.is_none() ? out_rate : rate;
  if (given.is_none()) return 0;
  const char* name = rate.is_none() ? "out_rate" : "rate";
  const int64_t hz = whole_number_of(given, name, true);
  if (hz < 1000) {
    std::string hint;
    if (hz == 11 || hz == 22 || hz == 44) hint = hz == 11 ? " (11025?)" : hz == 22 ? " (22050?)" : " (44100?)";
    throw py::value_error(std::string(name) + " must be 1000 Hz or more, not " + std::to_string(hz) + hint);
  }
  if (hz > INT32_MAX) throw py::value_error(std::string(name) + " must be at most 2147483647 Hz, not " + std::to_string(hz));
  return hz;
}

void choose_filter(const py::object& quality, const py::object& n_tap, tavori::file_options& options) {
  options.quality = quality.is_none() ? n_tap.is_none() ? tavori::quality::high : tavori::quality::classic
                                      : quality_of(quality);
  if (n_tap.is_none()) return;
  if (options.quality != tavori::quality::classic) {
    throw py::value_error("n_tap chooses the classic filter; it cannot be given with quality=" + text_of(quality));
  }
  const int64_t taps = whole_number_of(n_tap, "n_tap", false);
  if (taps < 2 || taps > 256) throw py::value_error("n_tap must be 2 to 256, not " + std::to_string(taps));
  options.classic.n_tap = static_cast<int>(taps);
}

tavori::file_sample_format bits_of(const py::object& bits) {
  if (bits.is_none()) return tavori::file_sample_format::keep;
  if (PyUnicode_Check(bits.ptr())) {
    const auto name = bits.cast<std::string>();
    if (name == "f32") return tavori::file_sample_format::float32;
    if (name == "f64") return tavori::file_sample_format::float64;
  } else if (!PyFloat_Check(bits.ptr()) && !is_bool(bits)) {
    switch (whole_number_of(bits, "bits", false)) {
      case 16: return tavori::file_sample_format::pcm16;
      case 24: return tavori::file_sample_format::pcm24;
      case 32: return tavori::file_sample_format::pcm32;
      default: break;
    }
  }
  throw py::value_error("bits must be 16, 24, 32, 'f32', 'f64' or None, not " + text_of(py::repr(bits)));
}

int thread_count(const py::object& threads) {
  if (threads.is_none()) return 0;
  if (is_bool(threads) || PyFloat_Check(threads.ptr())) {
    throw py::type_error("threads must be None or an int, not " + text_of(py::repr(threads)));
  }
  PyObject* index = PyNumber_Index(threads.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    throw py::type_error("threads must be None or an int, not " + text_of(threads.get_type().attr("__name__")));
  }
  int overflow = 0;
  const long long count = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (overflow < 0 || (overflow == 0 && count < 1)) throw py::value_error("threads must be None or at least 1");
  return overflow > 0 ? INT_MAX : static_cast<int>(std::min<long long>(count, INT_MAX));
}

// The conversion runs on a thread of its own, so that this one can take the interpreter lock
// now and then and see a Ctrl-C (Python runs its signal handlers only on the main thread,
// between bytecodes) or the caller's cancel event set, from any thread.
py::dict convert(const std::filesystem::path& in_path, const std::filesystem::path& out_path, const py::object& rate,
                 const py::object& out_rate, const py::object& quality, const py::object& n_tap,
                 const py::object& bits, bool dither, const py::object& threads, const py::object& cancel_event) {
  std::atomic<bool> cancel{false};
  tavori::file_options options;
  options.rate = rate_of(rate, out_rate);
  choose_filter(quality, n_tap, options);
  options.format = bits_of(bits);
  options.dither = dither;
  options.threads = thread_count(threads);
  options.cancel = &cancel;
  const py::object is_set = cancel_event.is_none() ? py::object() : cancel_event.attr("is_set");

  tavori::file_outcome outcome;
  std::exception_ptr failure;
  std::mutex finish_lock;
  std::condition_variable finished_signal;
  bool finished = false;
  std::optional<py::error_already_set> interruption;
  {
    py::gil_scoped_release unlocked;
    std::jthread worker([&] {
      try {
        outcome = tavori::convert_file(in_path.native(), out_path.native(), options);
      } catch (...) {
        failure = std::current_exception();
      }
      const std::lock_guard hold(finish_lock);
      finished = true;
      finished_signal.notify_one();
    });
    for (;;) {
      {
        std::unique_lock hold(finish_lock);
        if (finished_signal.wait_for(hold, std::chrono::milliseconds(50), [&] { return finished; })) break;
      }
      const py::gil_scoped_acquire locked;
      if (PyErr_CheckSignals() != 0) {
        interruption.emplace();  // takes the handler's exception, KeyboardInterrupt for Ctrl-C
        cancel = true;
        break;
      }
      try {
        if (is_set && is_set().cast<bool>()) cancel = true;
      } catch (py::error_already_set& error) {  // is_set() itself failed
        interruption.emplace(std::move(error));
        cancel = true;
        break;
      }
    }
    worker.join();
  }
  if (interruption) throw std::move(*interruption);
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const tavori::conversion_stopped& stopped) {
      // A Ctrl-C was seen above; here only the caller's event stops a conversion.
      raise_error(stopped);
    } catch (const tavori::file_error& error) {
      raise_error(error);
    }
  }
  py::dict result;
  result["frames"] = outcome.frames;
  result["clipped"] = outcome.clipped;
  result["truncated"] = outcome.truncated;
  return result;
}

// What the file reader sees of a file, for the batch's check of an output it may skip.
py::dict file_details(const std::filesystem::path& path) {
  tavori::file_details details;
  try {
    py::gil_scoped_release unlocked;
    details = tavori::inspect_file(path.native());
  } catch (const tavori::file_error& error) {
    raise_error(error);
  }
  py::dict result;
  result["frames"] = details.frames;
  if (details.coded) {
    const tavori::coded_description& coded = *details.coded;
    result["format"] = coded.format_name;
    result["sample_format"] = coded.bits == 0 ? std::string("coded")
                                              : std::to_string(coded.bits) + (coded.floating ? "-bit float" : "-bit");
    result["rate"] = coded.rate;
    result["channels"] = coded.channels;
    result["channel_mask"] = coded.channel_mask;
    result["length_known"] = coded.length_known;
    return result;
  }
  const tavori::sound_description& sound = details.sound;
  result["format"] = tavori::container_name(sound.container);
  result["sample_format"] = tavori::format_name(sound.format);
  result["rate"] = sound.rate;
  result["channels"] = sound.channels;
  result["channel_mask"] = sound.channel_mask;
  result["length_known"] = sound.length_known;
  return result;
}

}  // namespace

void add_file_functions(py::module_& module) {
  py::dict error_defaults;
  for (const char* name : {"message", "path", "errno", "reason"}) error_defaults[name] = py::none();
  error_type = PyErr_NewExceptionWithDoc(
      "tavori.Error",
      "A conversion that failed. str() and .message are the command line's line without its "
      "'tavori: ' (\"x.wav: a rate of 0 Hz; ...\"), .path the file concerned or None, .reason the part "
      "after the file, .errno the system's error number where a system call failed, or None.",
      PyExc_Exception, error_defaults.ptr());
  if (error_type == nullptr) throw py::error_already_set();
  module.add_object("Error", py::reinterpret_borrow<py::object>(error_type));

  module.def("convert", &convert, py::arg("in_path"), py::arg("out_path"), py::arg("rate") = py::none(), py::kw_only(),
             py::arg("out_rate") = py::none(), py::arg("quality") = py::none(), py::arg("n_tap") = py::none(),
             py::arg("bits") = py::none(), py::arg("dither") = false, py::arg("threads") = py::none(),
             py::arg("cancel") = py::none(),
             R"(Converts a sound file as the command line's option mode does (tavori -r RATE ...): the
same output file byte for byte, replaced whole or not at all. Prints nothing.

rate=None keeps the input's rate (out_rate= is the 1.x keyword); quality is 'medium',
'high' (the default) or 'classic', and n_tap chooses the classic filter; bits is 16, 24, 32,
'f32' or 'f64' (None keeps the input's); dither=True adds TPDF dither where integer bits are
reduced. threads=None uses every processor this process may run on. cancel, an object with
is_set() such as a threading.Event, stops the conversion from another thread; Ctrl-C raises
KeyboardInterrupt. Returns {'frames': ..., 'clipped': ..., 'truncated': ...}; a failure
raises tavori.Error.)");
  module.def("_file_details", &file_details, py::arg("path"),
             "The format, sample format, rate, channels, mask and frames of a sound file, as tavori -i reads them.");
}
