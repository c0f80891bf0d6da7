// tavori for Python, files: convert() on the library's whole-file conversion, and tavori.Error.
#pragma once

#include <pybind11/pybind11.h>

// Adds Error, convert() and the batch's reader of file details to the module.
void add_file_functions(pybind11::module_& module);
