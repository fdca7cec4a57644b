// module.cpp - the extension module pyrclean._pyrclean: the denoiser and its noise estimate on
// NumPy arrays.
//
// An image is a 2-D (rows x columns) or 3-D (rows x columns x channels, 1 to 4 channels: grey,
// grey + alpha, RGB, RGBA) array of uint8, uint16, float32 or float64, in any memory order. Its
// samples run from 0 to data_range (255 and 65535 for the integer types, 1 for floats, unless
// the caller says otherwise); the library works on floats of the 0-255 scale, so a sample s is
// handed over as float(s * 255 / data_range) and a result v comes back as v * data_range / 255,
// rounded half up and clamped for the integer types. For the integer types with their own range
// these are the very conversions of pyrdenoise's PNG reader and writer, so an 8- or 16-bit
// array gives the samples pyrdenoise writes for the same PNG. Alpha is copied through. The
// noise is one of the library's models (noise_model.h), given or measured (noise_estimate.h)
// as pyrdenoise does, with its figures in the image's units: sigma scales with data_range, the
// Poisson-Gaussian gain a with it and the floor b with its square. Gaussian noise of integer
// arrays is corrected for the clipping at 0 and data_range unless the caller turns that off;
// float samples are not clipped. The methods that hold their quality on tiles (Method::tiled)
// run on the library's tile grid, the others on the whole image, as in pyrdenoise. The
// estimate's warnings come back as texts for the package to raise as Python warnings.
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
#include "denoise/memory.h"
#include "denoise/denoise_image.h"
#include "denoise/method.h"
#include "denoise/noise_estimate.h"
#include "denoise/noise_model.h"
#include "denoise/tiled.h"
#include "denoise/tiled_image.h"

using namespace pyrclean;

namespace py = pybind11;

namespace {

constexpr int kMaxThreads = 4096;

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

// Reads the samples of an image array of element type T (sample_type's) in whatever memory
// order it has: byte strides of any sign, elements not necessarily aligned, either byte order.
// Keeps the array alive.
template <typename T>
class Samples {
 public:
  explicit Samples(const py::array& image)
      : array_(image),
        base_(static_cast<const char*>(array_.data())),
        rows_(array_.strides(0)),
        cols_(array_.strides(1)),
        channels_(array_.ndim() == 3 ? array_.strides(2) : 0),
        swapped_(!array_.dtype().attr("isnative").cast<bool>()) {}
  T at(std::size_t y, std::size_t x, std::size_t c) const {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, base_ + static_cast<py::ssize_t>(y) * rows_ + static_cast<py::ssize_t>(x) * cols_ +
                           static_cast<py::ssize_t>(c) * channels_, sizeof(T));
    if (swapped_) std::reverse(bytes, bytes + sizeof(T));
    T v;
    std::memcpy(&v, bytes, sizeof(T));
    return v;
  }

 private:
  py::array array_;
  const char* base_;
  py::ssize_t rows_, cols_, channels_;
  bool swapped_;
};

// The colour planes of an image as a planar float buffer on the 0-255 scale (sample (x, y) of
// colour c at c*nx*ny + y*nx + x). ValueError for a NaN or infinite sample, or one beyond the
// magnitude the denoiser's arithmetic holds (kMaxSampleMagnitude on the 0-255 scale).
template <typename T>
std::vector<float> colour_planes(const py::array& image, const Shape& s, double range) {
  const Samples<T> in(image);
  const std::size_t plane = s.nx * s.ny;
  std::vector<float> planes(plane * s.colours);
  for (std::size_t c = 0; c < s.colours; ++c)
    for (std::size_t y = 0; y < s.ny; ++y)
      for (std::size_t x = 0; x < s.nx; ++x) {
        const double v = static_cast<double>(in.at(y, x, c));
        if (!std::isfinite(v)) raise(PyExc_ValueError, "image samples must be finite (no NaN or infinity)");
        const double scaled = v * 255.0 / range;
        if (!(std::fabs(scaled) <= kMaxSampleMagnitude))
          raise(PyExc_ValueError, "image samples must be at most " + short_number(kMaxSampleMagnitude * range / 255.0) +
                                      " in magnitude (" + short_number(kMaxSampleMagnitude) +
                                      " on the 0-255 scale, beyond which the denoiser's arithmetic "
                                      "overflows), not " + short_number(v) + "; scale the image down");
        planes[c * plane + y * s.nx + x] = static_cast<float>(scaled);
      }
  return planes;
}

template <typename T>
T from_scale(float v, double range) {
  const double u = static_cast<double>(v) * range / 255.0;
  if (!std::numeric_limits<T>::is_integer) return static_cast<T>(u);
  if (std::isnan(u)) return 0;
  const double r = std::floor(u + 0.5);
  const double top = static_cast<double>(std::numeric_limits<T>::max());
  return static_cast<T>(r < 0.0 ? 0.0 : (r > top ? top : r));
}

// A new C-ordered array of the image's shape and dtype: the colour channels from `planes`, the
// alpha channel, if any, copied from the image.
template <typename T>
py::array assemble(const py::array& image, const Shape& s, const std::vector<float>& planes,
                   double range) {
  const Samples<T> in(image);
  std::vector<py::ssize_t> shape(image.shape(), image.shape() + image.ndim());
  py::array_t<T> out(shape);
  T* o = out.mutable_data();
  const std::size_t plane = s.nx * s.ny;
  for (std::size_t y = 0; y < s.ny; ++y)
    for (std::size_t x = 0; x < s.nx; ++x)
      for (std::size_t c = 0; c < s.nc; ++c)
        o[(y * s.nx + x) * s.nc + c] = c < s.colours
                                           ? from_scale<T>(planes[c * plane + y * s.nx + x], range)
                                           : in.at(y, x, c);
  return std::move(out);
}

template <typename F>
auto by_sample_type(Sample type, F&& f) {
  switch (type) {
    case Sample::U8: return f(std::uint8_t());
    case Sample::U16: return f(std::uint16_t());
    case Sample::F32: return f(float());
    default: return f(double());
  }
}

const Method& method_of(const std::string& name) {
  const Method* method = find_method(name);
  if (!method) raise(PyExc_ValueError, "method must be " + method_names(" or ") + ", not '" + name + "'");
  return *method;
}

NoiseChoice noise_choice(const std::string& noise) {
  if (noise == "gaussian") return NoiseChoice::gaussian;
  if (noise == "poisson-gaussian") return NoiseChoice::poisson_gaussian;
  if (noise == "auto") return NoiseChoice::automatic;
  raise(PyExc_ValueError, "noise must be 'gaussian', 'poisson-gaussian' or 'auto', not '" + noise + "'");
}

// The quantisation step of the samples on the 0-255 scale (0 for floats), for the estimate.
double sample_step(Sample type, double range) {
  return type == Sample::F32 || type == Sample::F64 ? 0.0 : 255.0 / range;
}

// A noise model measured from the colour planes, with the texts of its warnings. ValueError for
// an image without a 2 x 2 block.
struct Measured {
  NoiseModel model;
  std::vector<std::string> warnings;
};

Measured measure_noise(const std::vector<float>& planes, const Shape& s, double step, NoiseChoice choice) {
  if (s.nx < 2 || s.ny < 2)
    raise(PyExc_ValueError, "cannot estimate the noise of an image smaller than 2 x 2 pixels; give sigma");
  const NoiseEstimate estimate = estimate_noise(planes.data(), s.nx, s.ny, s.colours, step, choice);
  Measured measured;
  measured.model = estimate.model;
  for (NoiseWarning w : estimate.warnings) measured.warnings.push_back(noise_warning_text(w));
  return measured;
}

// The model the caller gave, if any (`given` false when none): sigma, or a and b, in the
// image's units, checked and taken to the 0-255 scale (k = 255 / data_range): sigma * k, a * k,
// b * k^2. With noise 'auto' the figures given say the model.
struct Given {
  bool given = false;
  NoiseModel model;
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
  }
  return g;
}

// The model with its deviation multiplied by `strength` (its variance by strength^2), as
// pyrdenoise's --strength. ValueError when that takes a Poisson-Gaussian model out of range.
NoiseModel strengthened(NoiseModel model, double strength) {
  model.sigma *= strength;
  model.a *= strength * strength;
  model.b *= strength * strength;
  if (model.kind == NoiseKind::poisson_gaussian && !(model.a >= kMinGain && model.a <= kMaxGain && model.b <= kMaxFloor))
    raise(PyExc_ValueError, "strength " + shown(strength) + " takes the noise model out of its range");
  return model;
}

// One denoising at a time in the process: the library's entry point is not reentrant.
std::mutex denoise_lock;

// How a call runs: the whole image at once (denoise_image) or, for the methods that hold their
// quality on tiles, the library's tile grid (denoise_image_tiled), as pyrdenoise runs them, with
// the thread count that fits in memory. MemoryError when even one worker does not fit.
struct Run {
  bool tiled = false;
  int threads = 0;
};

// MemoryError: `what` ("denoising it") needs more than the memory left.
[[noreturn]] void too_large_for_memory(const char* what, std::uint64_t needed, std::uint64_t available) {
  raise(PyExc_MemoryError, "image is too large for the memory left: " + std::string(what) + " needs about " +
                               std::to_string(needed / 1000000 + 1) + " MB, " +
                               std::to_string(available / 1000000) + " MB are available");
}

// ValueError for an image of more samples than the library takes (INT_MAX).
void check_sample_count(const Shape& s) {
  if (s.nx > 0 && s.ny > 0 && s.nx > static_cast<std::size_t>(INT_MAX) / s.ny / s.nc)
    raise(PyExc_ValueError, "image is too large: more than 2147483647 samples");
}

// What estimate_noise holds at its peak: the colour planes as floats and the estimate's
// working memory.
std::uint64_t estimate_memory(const Shape& s) {
  return static_cast<std::uint64_t>(s.nx) * s.ny * s.colours * sizeof(float) +
         noise_estimate_bytes(s.nx, s.ny, s.colours);
}

Run plan_run(const Shape& s, const Method& method, int threads) {
  const std::uint64_t available = available_memory();
  Run run;
  run.tiled = method.tiled;
  run.threads = threads;
  if (method.tiled) {
    const TiledPlan plan = plan_tiled_run(tile_grid(s.nx, s.ny), s.colours, method, threads,
                                          held_image_bytes(s.nx, s.ny, s.nc), available);
    if (plan.workers == 0) too_large_for_memory("denoising it", plan.total, available);
    run.threads = plan.threads;
  } else {
    const std::uint64_t needed = run_memory(s.nx, s.ny, s.nc, method);
    if (needed > available) too_large_for_memory("denoising it", needed, available);
  }
  return run;
}

// Runs the library on the planes under the model with the GIL released.
void run_denoiser(std::vector<float>& planes, const Shape& s, const NoiseModel& model,
                  bool clip_correction, const Method& method, const Run& run) {
  py::gil_scoped_release release;
  std::lock_guard<std::mutex> hold(denoise_lock);
  if (run.tiled) {
    TiledImageSettings settings;
    settings.method = method;
    settings.threads = run.threads;
    denoise_under_model(planes.data(), s.nx, s.ny, s.colours, model, clip_correction, [&](float sigma) {
      denoise_image_tiled(planes.data(), s.nx, s.ny, s.colours, sigma, settings);
    });
  } else {
    DenoiseSettings settings;
    settings.method = method;
    settings.threads = run.threads;
    settings.clip_correction = clip_correction;
    denoise_image(planes.data(), s.nx, s.ny, s.colours, model, settings);
  }
}

py::list texts(const std::vector<std::string>& lines) {
  py::list list;
  for (const std::string& line : lines) list.append(line);
  return list;
}

// The denoised image and the warnings of the noise estimate (none when the model was given).
py::tuple denoise_array(const py::array& image, const py::object& sigma, const std::string& method,
                  const std::string& noise, double strength, int threads, const py::object& data_range,
                  const py::object& a, const py::object& b, bool clip_correction) {
  const Sample type = sample_type(image);
  const Shape s = image_shape(image);
  const double range = data_range_of(type, data_range);
  const Method& chosen = method_of(method);
  const NoiseChoice choice = noise_choice(noise);
  if (!positive_finite(strength) || strength > kMaxFactor)
    raise(PyExc_ValueError, "strength must be a finite number above 0 and at most " + shown(kMaxFactor) +
                                ", not " + shown(strength));
  if (threads < 0 || threads > kMaxThreads)
    raise(PyExc_ValueError, "threads must be 0 (the default) to " + std::to_string(kMaxThreads) +
                                ", not " + std::to_string(threads));
  const Given given = given_noise(choice, sigma, a, b, range);
  if (s.nx == 0 || s.ny == 0) raise(PyExc_ValueError, "image is empty");
  check_sample_count(s);
  const Run run = plan_run(s, chosen, threads);

  std::vector<float> planes =
      by_sample_type(type, [&](auto t) { return colour_planes<decltype(t)>(image, s, range); });
  Measured measured;
  if (given.given)
    measured.model = given.model;
  else
    measured = measure_noise(planes, s, sample_step(type, range), choice);
  const NoiseModel model = strengthened(measured.model, strength);
  // Gaussian noise of deviation zero (a constant image measured) leaves nothing to remove.
  if (model.kind == NoiseKind::poisson_gaussian || static_cast<float>(model.sigma) > 0.0f)
    run_denoiser(planes, s, model, clip_correction && sample_step(type, range) > 0.0, chosen, run);
  py::array out = by_sample_type(type, [&](auto t) { return assemble<decltype(t)>(image, s, planes, range); });
  return py::make_tuple(out, texts(measured.warnings));
}

// The measured model in the image's units and the warnings of the estimate.
py::tuple estimate(const py::array& image, const py::object& data_range, const std::string& noise) {
  const Sample type = sample_type(image);
  const Shape s = image_shape(image);
  const double range = data_range_of(type, data_range);
  const NoiseChoice choice = noise_choice(noise);
  check_sample_count(s);
  const std::uint64_t needed = estimate_memory(s), available = available_memory();
  if (needed > available) too_large_for_memory("estimating its noise", needed, available);
  const std::vector<float> planes =
      by_sample_type(type, [&](auto t) { return colour_planes<decltype(t)>(image, s, range); });
  const Measured measured = measure_noise(planes, s, sample_step(type, range), choice);
  const double k = 255.0 / range;
  py::dict model;
  if (measured.model.kind == NoiseKind::gaussian) {
    model["model"] = "gaussian";
    model["sigma"] = measured.model.sigma / k;
  } else {
    model["model"] = "poisson-gaussian";
    model["a"] = measured.model.a / k;
    model["b"] = measured.model.b / (k * k);
  }
  return py::make_tuple(model, texts(measured.warnings));
}

}  // namespace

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
        py::arg("method") = "best", py::arg("noise") = "gaussian", py::arg("strength") = 1.0,
        py::arg("threads") = 0, py::arg("data_range") = py::none(), py::arg("a") = py::none(),
        py::arg("b") = py::none(), py::arg("clip_correction") = true);
  m.def("estimate_noise", &estimate, py::arg("image"), py::arg("data_range") = py::none(),
        py::arg("noise") = "gaussian");
  m.attr("version") = PYRCLEAN_VERSION;
  py::list names, tiled;
  for (const Method& method : methods()) {
    names.append(method.name);
    if (method.tiled) tiled.append(method.name);
  }
  m.attr("methods") = py::tuple(names);
  m.attr("tiled_methods") = py::tuple(tiled);
  m.attr("tile_core") = kTileCore;
  m.attr("tile_margin") = kTileMargin;
}
