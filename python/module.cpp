// module.cpp - the extension module pyrclean._pyrclean: the denoiser and its noise estimate on
// NumPy arrays.
//
// An image is a 2-D (rows x columns) or 3-D (rows x columns x channels, 1 to 4 channels: grey,
// grey + alpha, RGB, RGBA) array of uint8, uint16, float32 or float64, in any memory order. Its
// samples run from 0 to data_range (255 and 65535 for the integer types, 1 for floats, unless
// the caller says otherwise). The module checks the keywords and hands the library (denoise.h)
// a view of the array's colour channels, strides as they are, and one of a new C-ordered array
// of the same shape and dtype for the result; alpha is copied through. Everything else is the
// library's run policy, the same as pyrdenoise's: the conversions (for the integer types with
// their own range the very ones of pyrdenoise's PNG reader and writer, so an 8- or 16-bit array
// gives the samples pyrdenoise writes for the same PNG), the noise given (in the image's units:
// sigma scales with data_range, the gain a with it and the floor b with its square) or
// estimated, the clipping correction as the samples show it, tiled or whole. The estimate's
// warnings come back as texts for the package to raise as Python warnings.
//
// The functions take the GIL only to read and write the arrays: the denoising itself runs with
// the GIL released, one call at a time in the process (a lock), on the threads the call asks for.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/frontend.h"
#include "py_parameters.h"
#include "denoise/memory.h"
#include "denoise/denoise.h"
#include "denoise/denoise_image.h"
#include "denoise/method.h"
#include "denoise/noise_estimate.h"
#include "denoise/noise_model.h"
#include "denoise/tiled.h"
#include "denoise/tiled_image.h"

using namespace pyrclean;

namespace py = pybind11;

namespace {

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// A number of the caller's as Python shows it, for messages.
std::string shown(double v) { return py::repr(py::float_(v)); }

// A large number in six significant figures, for messages.
std::string short_number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

// An image array seen through its shape: rows, columns, channels, and how many of those are
// colour (the others, 1 at most, being alpha).
struct Shape {
  std::size_t ny = 0, nx = 0, nc = 0, colours = 0;
};

Shape image_shape(const py::array& image) {
  Shape s;
  if (image.ndim() != 2 && image.ndim() != 3)
    raise(PyExc_ValueError, "image must be 2-D (rows, columns) or 3-D (rows, columns, channels), not " +
                                std::to_string(image.ndim()) + "-D");
  s.ny = static_cast<std::size_t>(image.shape(0));
  s.nx = static_cast<std::size_t>(image.shape(1));
  s.nc = image.ndim() == 3 ? static_cast<std::size_t>(image.shape(2)) : 1;
  if (s.nc < 1 || s.nc > 4)
    raise(PyExc_ValueError, "image must have 1 to 4 channels (grey, grey + alpha, RGB, RGBA), not " +
                                std::to_string(s.nc));
  s.colours = (s.nc == 2 || s.nc == 4) ? s.nc - 1 : s.nc;
  return s;
}

// The sample type of an array and its default data_range; TypeError for any other dtype.
enum class Sample { U8, U16, F32, F64 };

// The dtype is told by its kind and size, so that either byte order is taken.
Sample sample_type(const py::array& image) {
  const py::dtype dtype = image.dtype();
  const char kind = dtype.kind();
  const py::ssize_t size = dtype.itemsize();
  if (kind == 'u' && size == 1) return Sample::U8;
  if (kind == 'u' && size == 2) return Sample::U16;
  if (kind == 'f' && size == 4) return Sample::F32;
  if (kind == 'f' && size == 8) return Sample::F64;
  raise(PyExc_TypeError, "image dtype must be uint8, uint16, float32 or float64, not " +
                             std::string(py::str(image.dtype())));
}

double default_range(Sample type) {
  switch (type) {
    case Sample::U8: return 255.0;
    case Sample::U16: return 65535.0;
    default: return 1.0;
  }
}

double data_range_of(Sample type, const py::object& data_range) {
  if (data_range.is_none()) return default_range(type);
  const double range = data_range.cast<double>();
  if (!positive_finite(range))
    raise(PyExc_ValueError, "data_range must be a finite number above 0, not " + shown(range));
  return range;
}

constexpr SampleType kLibraryType[] = {SampleType::u8, SampleType::u16, SampleType::f32, SampleType::f64};

// The array in native byte order (a copy when it is not).
py::array native(const py::array& image) {
  if (image.dtype().attr("isnative").cast<bool>()) return image;
  return image.attr("astype")(image.dtype().attr("newbyteorder")("="));
}

// The library's view of the colour channels of a native array: its byte strides as they are, of
// any sign, elements not necessarily aligned.
ImageView colour_view(const py::array& array, Sample type, const Shape& s, double range) {
  ImageView v;
  v.data = const_cast<void*>(array.data());
  v.type = kLibraryType[static_cast<int>(type)];
  v.width = s.nx;
  v.height = s.ny;
  v.channels = s.colours;
  v.row_stride = array.strides(0);
  v.pixel_stride = array.strides(1);
  v.channel_stride = array.ndim() == 3 ? array.strides(2) : 0;
  v.data_range = range;
  return v;
}

NoiseChoice noise_choice(const std::string& noise) {
  if (noise == "gaussian") return NoiseChoice::gaussian;
  if (noise == "poisson-gaussian") return NoiseChoice::poisson_gaussian;
  if (noise == "auto") return NoiseChoice::automatic;
  raise(PyExc_ValueError, "noise must be 'gaussian', 'poisson-gaussian' or 'auto', not '" + noise + "'");
}

// The model the caller gave, if any (`given` false when none): sigma, or a and b, in the
// image's units, checked and taken to the 0-255 scale (k = 255 / data_range): sigma * k, a * k,
// b * k^2. With noise 'auto' the figures given say the model.
struct Given {
  bool given = false;
  NoiseModel model;
  Noise noise;  // the same in the image's units, as the library takes it
};

Given given_noise(NoiseChoice choice, const py::object& sigma, const py::object& a, const py::object& b,
                  double range) {
  const double k = 255.0 / range;
  if (a.is_none() != b.is_none()) raise(PyExc_ValueError, "give both a and b, or neither");
  if (!sigma.is_none() && !a.is_none())
    raise(PyExc_ValueError, "give sigma (gaussian noise) or a and b (poisson-gaussian noise), not both");
  Given g;
  if (!sigma.is_none()) {
    if (choice == NoiseChoice::poisson_gaussian)
      raise(PyExc_ValueError, "sigma is the figure of gaussian noise; give a and b for noise='poisson-gaussian'");
    const double v = sigma.cast<double>();
    // The bound of the programs' --sigma, on the 0-255 scale, as they narrow it to float.
    if (!positive_finite(v) || !(static_cast<float>(v * k) <= kMaxSigma))
      raise(PyExc_ValueError, "sigma must be a finite number above 0 and at most " + shown(kMaxSigma / k) +
                                  " in the image's units (" + std::to_string(static_cast<long>(kMaxSigma)) +
                                  " on the 0-255 scale), not " + shown(v));
    g.given = true;
    g.model = gaussian_noise(v * k);
    g.noise = Noise::gaussian(v);
  } else if (!a.is_none()) {
    if (choice == NoiseChoice::gaussian)
      raise(PyExc_ValueError, "a and b are the figures of poisson-gaussian noise; give sigma for noise='gaussian'");
    const double va = a.cast<double>(), vb = b.cast<double>();
    if (!(va * k >= kMinGain && va * k <= kMaxGain))
      raise(PyExc_ValueError, "a must be from " + shown(kMinGain / k) + " to " + shown(kMaxGain / k) +
                                  " in the image's units, not " + shown(va));
    if (!(vb >= 0.0 && vb * k * k <= kMaxFloor))
      raise(PyExc_ValueError, "b must be from 0 to " + shown(kMaxFloor / (k * k)) +
                                  " in the image's units, not " + shown(vb));
    g.given = true;
    g.model = poisson_gaussian_noise(va * k, vb * k * k);
    g.noise = Noise::poisson_gaussian(va, vb);
  }
  return g;
}

// ValueError when `strength` takes a given Poisson-Gaussian model out of its range (the library
// says the same of an estimated one).
void check_strength(const NoiseModel& model, double strength) {
  const double a = model.a * (strength * strength), b = model.b * (strength * strength);
  if (model.kind == NoiseKind::poisson_gaussian && !(a >= kMinGain && a <= kMaxGain && b <= kMaxFloor))
    raise(PyExc_ValueError, "strength " + shown(strength) + " takes the noise model out of its range");
}

// One denoising at a time in the process: the library's entry point is not reentrant.
std::mutex denoise_lock;

// ValueError for an image of more samples than the library takes (INT_MAX).
void check_sample_count(const Shape& s) {
  if (s.nx > 0 && s.ny > 0 && s.nx > static_cast<std::size_t>(INT_MAX) / s.ny / s.nc)
    raise(PyExc_ValueError, "image is too large: more than 2147483647 samples");
}

// ValueError for an estimate on an image without a 2 x 2 block.
void check_estimable(const Shape& s) {
  if (s.nx < 2 || s.ny < 2)
    raise(PyExc_ValueError, "cannot estimate the noise of an image smaller than 2 x 2 pixels; give sigma");
}

// Runs `call` (a library call) with the GIL released, one at a time, and raises its failure as
// the Python exception it stands for: a sample out of range and the library's other refusals
// as ValueError, a run that does not fit in memory as MemoryError (std::bad_alloc goes to the
// module's translator).
template <typename F>
auto run_library(F&& call) {
  std::exception_ptr failure;
  decltype(call()) result{};
  {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> hold(denoise_lock);
    try {
      result = call();
    } catch (const std::invalid_argument&) {
      failure = std::current_exception();
    } catch (const TooLargeForMemory&) {
      failure = std::current_exception();
    }
  }
  if (!failure) return result;
  try {
    std::rethrow_exception(failure);
  } catch (const SampleOutOfRange& e) {
    if (!std::isfinite(e.value)) raise(PyExc_ValueError, "image samples must be finite (no NaN or infinity)");
    raise(PyExc_ValueError, "image samples must be at most " + short_number(e.bound) + " in magnitude (" +
                                short_number(kMaxSampleMagnitude) +
                                " on the 0-255 scale, beyond which the denoiser's arithmetic "
                                "overflows), not " + short_number(e.value) + "; scale the image down");
  } catch (const TooLargeForMemory& e) {
    raise(PyExc_MemoryError, std::string("image is too large for the memory left: ") + e.what());
  } catch (const std::invalid_argument& e) {
    raise(PyExc_ValueError, e.what());
  }
}

// The denoised image and the warnings of the noise estimate (none when the model was given).
// The settings (method, strength, chroma, clip_correction, threads) come as keywords, each set
// through its row of the parameter table (settings_from: its range checked, its refusal).
// The camera noise of a dict estimate_noise returned (model 'camera'), in the image's units;
// its figures are checked by the library. ValueError for a missing or malformed entry.
Noise camera_noise_of(const py::dict& estimate, std::size_t colours) {
  const auto entry = [&](const char* key) -> py::object {
    if (!estimate.contains(key)) raise(PyExc_ValueError, std::string("a camera noise estimate needs its '") + key + "'");
    return estimate[key];
  };
  // A sequence of numbers.
  const auto numbers = [](const py::handle sequence) {
    std::vector<double> out;
    for (const py::handle v : sequence) out.push_back(v.cast<double>());
    return out;
  };
  const py::object curve = entry("curve"), sigma_list = entry("sigmas"), scale_list = entry("scales");
  Noise n;
  n.kind = Noise::Kind::camera;
  std::vector<std::vector<double>> knots, scales;
  std::vector<double> sigmas;
  try {
    n.stabilised = entry("stabilised").cast<bool>();
    n.chroma_subsampled = entry("chroma_subsampled").cast<bool>();
    for (const py::handle knot : curve) knots.push_back(numbers(knot));
    sigmas = numbers(sigma_list);
    for (const py::handle channel : scale_list) scales.push_back(numbers(channel));
  } catch (const std::exception&) {  // not numbers, not sequences
    PyErr_Clear();
    raise(PyExc_ValueError, "a camera noise estimate's entries are those estimate_noise returns");
  }
  for (const std::vector<double>& knot : knots) {
    if (knot.size() != 2) raise(PyExc_ValueError, "a camera noise estimate's curve holds (x, sigma) pairs");
    n.curve_x.push_back(knot[0]);
    n.curve_sigma.push_back(knot[1]);
  }
  if (sigmas.size() != colours || scales.size() != colours)
    raise(PyExc_ValueError, "a camera noise estimate has one sigma and one list of scales per colour channel (" +
                                std::to_string(colours) + ")");
  for (std::size_t c = 0; c < colours; ++c) {
    n.sigmas[c] = sigmas[c];
    n.scales[c] = scales[c];
  }
  return n;
}

py::tuple denoise_array(const py::array& image, const py::object& sigma, const std::string& noise,
                        const py::object& data_range, const py::object& a, const py::object& b,
                        const py::object& camera, const py::kwargs& options) {
  const Settings settings = settings_from(options);
  const Sample type = sample_type(image);
  const Shape s = image_shape(image);
  const double range = data_range_of(type, data_range);
  const NoiseChoice choice = noise_choice(noise);
  const Given given = given_noise(choice, sigma, a, b, range);
  if (given.given) check_strength(given.model, settings.strength);
  if (s.nx == 0 || s.ny == 0) raise(PyExc_ValueError, "image is empty");
  check_sample_count(s);
  const bool camera_given = !camera.is_none();
  if (!given.given && !camera_given) check_estimable(s);
  const Noise camera_figures = camera_given ? camera_noise_of(camera.cast<py::dict>(), s.colours) : Noise();

  const py::array in = native(image);
  std::vector<py::ssize_t> shape(in.shape(), in.shape() + in.ndim());
  py::array out(in.dtype(), shape);
  if (s.nc > s.colours) {  // alpha, copied through
    const py::tuple last = py::make_tuple(py::ellipsis(), s.nc - 1);
    out[last] = in[last];
  }
  const ImageView from = colour_view(in, type, s, range), to = colour_view(out, type, s, range);
  const NoiseReport report = run_library([&] {
    return pyrclean::denoise(from, to,
                             given.given ? given.noise : camera_given ? camera_figures : Noise::estimated(choice),
                             settings);
  });
  py::list warnings;
  for (NoiseWarning w : report.warnings) warnings.append(noise_warning_text(w));
  return py::make_tuple(out, warnings);
}

}  // namespace

// An estimate as estimate_noise returns it, in the image's units (also pyrclean.dask's).
py::dict estimate_dict(const NoiseReport& report, std::size_t colours) {
  py::dict model;
  if (report.noise.kind == Noise::Kind::camera) {
    const Noise& n = report.noise;
    model["model"] = "camera";
    model["sigma"] = report.rms;
    model["stabilised"] = n.stabilised;
    py::list sigmas, scales, curve;
    for (std::size_t c = 0; c < colours; ++c) {
      sigmas.append(n.sigmas[c]);
      py::list channel;
      for (double v : n.scales[c]) channel.append(v);
      scales.append(channel);
    }
    for (std::size_t k = 0; k < n.curve_x.size(); ++k) curve.append(py::make_tuple(n.curve_x[k], n.curve_sigma[k]));
    model["sigmas"] = sigmas;
    model["scales"] = scales;
    model["curve"] = curve;
    model["chroma_subsampled"] = n.chroma_subsampled;
  } else if (report.noise.kind == Noise::Kind::gaussian) {
    model["model"] = "gaussian";
    model["sigma"] = report.noise.sigma;
  } else {
    model["model"] = "poisson-gaussian";
    model["a"] = report.noise.a;
    model["b"] = report.noise.b;
  }
  return model;
}

namespace {

// The measured model in the image's units and the warnings of the estimate.
py::tuple estimate(const py::array& image, const py::object& data_range, const std::string& noise) {
  const Sample type = sample_type(image);
  const Shape s = image_shape(image);
  const double range = data_range_of(type, data_range);
  const NoiseChoice choice = noise_choice(noise);
  check_sample_count(s);
  check_estimable(s);
  const py::array in = native(image);
  const ImageView view = colour_view(in, type, s, range);
  const NoiseReport report = run_library([&] { return estimate_noise(view, choice); });
  const py::dict model = estimate_dict(report, s.colours);
  py::list warnings;
  for (NoiseWarning w : report.warnings) warnings.append(noise_warning_text(w));
  return py::make_tuple(model, warnings);
}

}  // namespace

// pyrclean.dask's pieces (dask_chunks.cpp).
void add_dask_chunks(py::module_& m);

PYBIND11_MODULE(_pyrclean, m) {
  m.doc() = "BLS-GSM denoising on a steerable pyramid for NumPy arrays (see the pyrclean package).";
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const std::bad_alloc&) {
      PyErr_SetString(PyExc_MemoryError, "not enough memory");
    } catch (const std::length_error&) {
      PyErr_SetString(PyExc_MemoryError, "not enough memory: the image is too large");
    }
  });
  m.def("denoise", &denoise_array, py::arg("image"), py::arg("sigma") = py::none(),
        py::arg("noise") = "auto", py::arg("data_range") = py::none(), py::arg("a") = py::none(),
        py::arg("b") = py::none(), py::arg("camera") = py::none());
  m.def("estimate_noise", &estimate, py::arg("image"), py::arg("data_range") = py::none(),
        py::arg("noise") = "auto");
  m.attr("version") = PYRCLEAN_VERSION;
  py::list names, tiled, fused;
  for (const Method& method : methods()) {
    names.append(method.name);
    if (method.tiled) tiled.append(method.name);
    if (method.nonlocal_fusion) fused.append(method.name);
  }
  m.attr("methods") = py::tuple(names);
  m.attr("tiled_methods") = py::tuple(tiled);
  // The methods whose blend weighs the whole image at once (pyrclean.dask measures their weight
  // in a pass of its own).
  m.attr("fused_methods") = py::tuple(fused);
  m.attr("tile_core") = kTileCore;
  m.attr("tile_margin") = kTileMargin;
  add_parameters(m);
  add_dask_chunks(m);
}
