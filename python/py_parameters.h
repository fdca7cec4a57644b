// py_parameters.h - the library's parameter table (denoise/parameters.h) as Python sees it.
#ifndef PYRCLEAN_PYTHON_PARAMETERS_H
#define PYRCLEAN_PYTHON_PARAMETERS_H

#include <pybind11/pybind11.h>

#include "denoise/denoise.h"

// Adds to the module: `parameters`, a tuple of one dict per row with a Python keyword (keys
// name, type, min, max, min_excluded, default, default_text, unit, help, range, choices,
// option, letter, alias), and `refusal(name, subject, shown)`, the row's refusal text (its
// default named as taken where it lies outside the range: threads 0).
void add_parameters(pybind11::module_& m);

// The Settings of a call from its keywords: each keyword is the Python keyword of a row of
// run_parameters() that is a Settings field, and sets it through the row (the others keep
// Settings' defaults).
// Throws: pybind11::type_error for any other keyword, pybind11::cast_error (TypeError) for a
// value of the wrong type; std::invalid_argument (ValueError) with the row's refusal for a
// value out of range.
pyrclean::Settings settings_from(const pybind11::dict& keywords);

#endif
