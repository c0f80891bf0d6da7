// The arguments that the module's functions share, checked as Python callers expect: the
// message names the argument and shows the value as given, and a value out of the library's
// range is tavori.SettingError, naming it too.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "tavori/resampler.h"

namespace tavori_python {

inline std::string text_of(const pybind11::handle& object) {
  return pybind11::str(object).cast<std::string>();
}

inline std::string type_name_of(const pybind11::handle& value) {
  return text_of(value.get_type().attr("__name__"));
}

// A bool is an int to Python and numpy, but True is no rate or filter length.
inline bool is_bool(const pybind11::handle& value) {
  return PyBool_Check(value.ptr()) || pybind11::isinstance(value, pybind11::module_::import("numpy").attr("bool_"));
}

// A whole-number argument: an int or numpy integer, or for a rate also a float whose value is
// whole (44100.0). The messages name the argument and show a number as given, never an array.
inline int64_t whole_number_of(const pybind11::handle& value, const char* name, bool integral_float_allowed) {
  const std::string wanted = std::string(name) + " must be " + (integral_float_allowed ? "a whole number" : "an int");
  if (value.is_none() || is_bool(value)) throw pybind11::type_error(wanted + ", not " + text_of(pybind11::repr(value)));
  if (PyFloat_Check(value.ptr())) {
    const double number = PyFloat_AsDouble(value.ptr());
    if (!integral_float_allowed || !std::isfinite(number) || number != std::trunc(number)) {
      throw pybind11::type_error(wanted + ", not " + text_of(pybind11::repr(value)));
    }
    if (!(std::fabs(number) < 0x1p63)) {
      throw tavori::setting_error(name, std::string(name) + " is out of range: " + text_of(pybind11::repr(value)));
    }
    return static_cast<int64_t>(number);
  }
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    throw pybind11::type_error(wanted + ", not " + type_name_of(value));
  }
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (overflow != 0) throw tavori::setting_error(name, std::string(name) + " is out of range: " + text_of(pybind11::repr(value)));
  return number;
}

inline constexpr std::pair<std::string_view, tavori::quality> quality_names[] = {
    {"classic", tavori::quality::classic},
    {"medium", tavori::quality::medium},
    {"high", tavori::quality::high},
    {"very_high", tavori::quality::very_high},
};

// A preset's or the classic filter's name.
inline tavori::quality quality_of(const pybind11::handle& value) {
  if (!PyUnicode_Check(value.ptr())) {
    throw pybind11::type_error("quality must be None or one of 'medium', 'high', 'very_high' and 'classic', not " +
                         type_name_of(value));
  }
  const std::string name = value.cast<std::string>();
  for (const auto& [known, quality] : quality_names) {
    if (name == known) return quality;
  }
  throw tavori::setting_error("quality",
                              "quality must be 'medium', 'high', 'very_high' or 'classic', not " + text_of(pybind11::repr(value)));
}

}  // namespace tavori_python
