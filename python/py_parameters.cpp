/*
 * Carries the library's parameter table across to Python in both directions. One way, the rows
 * that have a Python keyword become plain dicts and a lookup for refusal texts. The other way, a
 * call's keywords are matched against the same rows to fill a Settings, so names and limits come
 * from the one table.
 */
#include "py_parameters.h"

#include <string>

#include "denoise/parameters.h"

namespace py = pybind11;

namespace {

const char* type_name(pyrclean::ParameterType type) {
  switch (type) {
    case pyrclean::ParameterType::number: return "number";
    case pyrclean::ParameterType::whole: return "whole";
    case pyrclean::ParameterType::size: return "size";
    case pyrclean::ParameterType::choice: return "choice";
    case pyrclean::ParameterType::flag: return "flag";
    default: return "text";
  }
}

// Both arms are wrapped as py::object because the conditional operator needs one common type,
// which py::str and py::none lack.
py::object text_or_none(const char* text) { return text ? py::object(py::str(text)) : py::object(py::none()); }

// A row with none of these fields has nowhere in Settings to store a value, so settings_from
// rejects its keyword even though `parameters` lists it.
bool is_setting(const pyrclean::Parameter& p) {
  return p.number_field || p.whole_field || p.flag_field || p.choice_field || p.size_field;
}

py::object choices_of(const pyrclean::Parameter& p) {
  if (!p.choices) return py::none();
  py::list names;
  for (const std::string& name : p.choices()) names.append(name);
  return py::tuple(names);
}

}  // namespace

void add_parameters(py::module_& m) {
  py::list rows;
  for (const pyrclean::Parameter& p : pyrclean::run_parameters()) {
    if (!p.python) continue;
    py::dict row;
    row["name"] = p.python;
    row["type"] = type_name(p.type);
    row["min"] = p.min;
    row["max"] = p.max;
    row["min_excluded"] = p.min_excluded;
    row["default"] = p.default_value;
    row["default_text"] = text_or_none(p.default_text);
    row["unit"] = p.unit;
    row["help"] = p.help;
    row["range"] = pyrclean::range_text(p);
    row["choices"] = choices_of(p);
    row["option"] = p.option ? py::object(py::str(std::string("--") + p.option)) : py::object(py::none());
    row["letter"] = p.letter ? py::object(py::str(std::string("-") + p.letter)) : py::object(py::none());
    row["alias"] = p.alias ? py::object(py::str(std::string("--") + p.alias)) : py::object(py::none());
    rows.append(row);
  }
  m.attr("parameters") = py::tuple(rows);
  // Searches all rows with a Python keyword, not just the Settings ones as settings_from does; an
  // unknown name is a KeyError.
  m.def("refusal", [](const std::string& name, const std::string& subject, const std::string& shown) {
    for (const pyrclean::Parameter& p : pyrclean::run_parameters())
      if (p.python && name == p.python) return pyrclean::refusal(p, subject, shown, true);
    throw py::key_error(name);
  });
}

pyrclean::Settings settings_from(const py::dict& keywords) {
  pyrclean::Settings settings;
  for (const auto& item : keywords) {
    const std::string keyword = py::str(item.first);
    // Kept past the search loop, so run_parameters() must return a lasting table, not a temporary.
    const pyrclean::Parameter* row = nullptr;
    for (const pyrclean::Parameter& p : pyrclean::run_parameters())
      if (p.python && keyword == p.python && is_setting(p)) row = &p;
    if (!row) throw py::type_error("unexpected keyword argument '" + keyword + "'");
    const pyrclean::Parameter& p = *row;
    const py::handle value = item.second;
    if (p.choice_field)
      pyrclean::set_parameter(settings, p, value.cast<std::string>());
    else if (p.flag_field)
      pyrclean::set_parameter(settings, p, value.cast<bool>() ? 1.0 : 0.0);
    else if (p.number_field || p.whole_field || p.size_field)
      pyrclean::set_parameter(settings, p, value.cast<double>());
  }
  return settings;
}
