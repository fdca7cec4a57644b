/*
 * Carries a denoising run from the caller's samples to the result, for images held in memory and
 * for images streamed in strips. The samples are checked and brought to the 0-255 scale, the noise
 * is scaled with them or estimated, a plan is fitted to the memory budget, and the engine that
 * suits the method and noise model works in place on planar floats. The held call then writes the
 * planes back to the view unless it worked in the caller's own buffer. The strip call wraps the
 * caller's source and sink in scaling steps, and may read the source twice. Settings, figures and
 * memory are checked before the denoising starts.
 */
#include "denoise/run.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <omp.h>

#include "denoise/denoise_image.h"
#include "denoise/noise_check.h"
#include "denoise/noise_estimate.h"
#include "denoise/nonlocal_fusion.h"
#include "denoise/tiled.h"
#include "denoise/tiled_image.h"
#include "plane/quantise.h"
#include "plane/tasks.h"

namespace pyrclean {

namespace {

bool integer_type(SampleType type) { return type == SampleType::u8 || type == SampleType::u16; }

// Full scale for a view whose data_range is 0. Floats are taken to run from 0 to 1.
double default_range(SampleType type) {
  switch (type) {
    case SampleType::u8: return 255.0;
    case SampleType::u16: return 65535.0;
    default: return 1.0;
  }
}

template <typename F>
auto by_type(SampleType type, F&& f) {
  // f gets a zero of the sample's type, of which callers use just the type, through decltype or
  // sizeof. The return type is deduced once, so f must return the same type for every sample type.
  switch (type) {
    case SampleType::u8: return f(std::uint8_t());
    case SampleType::u16: return f(std::uint16_t());
    case SampleType::f32: return f(float());
    default: return f(double());
  }
}

// The byte offset of sample (x, y, c) of a view.
std::ptrdiff_t offset(const ImageView& v, std::size_t x, std::size_t y, std::size_t c) {
  // Done in signed arithmetic, because strides may be negative, as in a view whose rows run bottom
  // to top.
  return static_cast<std::ptrdiff_t>(x) * v.pixel_stride + static_cast<std::ptrdiff_t>(y) * v.row_stride +
         static_cast<std::ptrdiff_t>(c) * v.channel_stride;
}

// Throws std::invalid_argument for a view that breaks denoise.h's contract.
void check_view(const ImageView& v, const char* what) {
  const std::string name(what);
  if (v.channels != 1 && v.channels != 3)
    throw std::invalid_argument(name + ": an image has 1 or 3 channels (alpha is the caller's)");
  if (v.width == 0 || v.height == 0) throw std::invalid_argument(name + ": the image is empty");
  // Divides instead of multiplying, so that huge sizes can't wrap around: at 50000 x 50000,
  // INT_MAX / 50000 is 42949, below the width, and the view is refused. The checks above must come
  // first, as they keep the divisors from being zero.
  if (v.width > static_cast<std::size_t>(INT_MAX) / v.height / v.channels)
    throw std::invalid_argument(name + ": the image is too large: more than 2147483647 samples");
  if (!v.data) throw std::invalid_argument(name + ": the view has no data");
  // Written as a negated condition so that NaN is refused. Zero passes, and range() replaces it by
  // the type's full scale.
  if (!(std::isfinite(v.data_range) && v.data_range >= 0.0))
    throw std::invalid_argument(name + ": data_range must be a finite number above 0 (0: the type's)");
  if (!(std::isfinite(v.quantisation) && v.quantisation >= 0.0))
    throw std::invalid_argument(name + ": quantisation must be a finite number from 0");
}

// Whether the view is the library's own layout already: planar floats of the 0-255 scale, rows
// and planes contiguous, aligned, so that the run can work on the caller's buffer.
bool library_layout(const ImageView& v) {
  // The channel stride counts for three channels only; a grey view never steps by it. The
  // alignment test matters because the buffer is then used as an array of floats, without the
  // memcpy of read_typed().
  const auto f = static_cast<std::ptrdiff_t>(sizeof(float));
  const auto w = static_cast<std::ptrdiff_t>(v.width), h = static_cast<std::ptrdiff_t>(v.height);
  return v.type == SampleType::f32 && v.range() == 255.0 && v.pixel_stride == f &&
         v.row_stride == w * f && (v.channels == 1 || v.channel_stride == w * h * f) &&
         reinterpret_cast<std::uintptr_t>(v.data) % alignof(float) == 0;
}

template <typename T>
void read_typed(const ImageView& v, float* planes) {
  const double range = v.range();
  const char* base = static_cast<const char*>(v.data);
  const std::size_t plane = v.width * v.height;
  for (std::size_t c = 0; c < v.channels; ++c)
    for (std::size_t y = 0; y < v.height; ++y)
      for (std::size_t x = 0; x < v.width; ++x) {
        T s;
        // Copied byte by byte because a view's address and strides needn't be aligned for T.
        std::memcpy(&s, base + offset(v, x, y, c), sizeof(T));
        const double u = static_cast<double>(s);
        const double scaled = u * 255.0 / range;
        // Tested in double, before the conversion to float could overflow. The scaled value is
        // compared with the bound, but the exception carries the sample and the bound in the
        // view's units, so that the caller recognises them.
        if (!std::isfinite(u) || !(std::fabs(scaled) <= kMaxSampleMagnitude))
          throw SampleOutOfRange(u, kMaxSampleMagnitude * range / 255.0);
        planes[c * plane + y * v.width + x] = static_cast<float>(scaled);
      }
}

template <typename T>
T from_scale(float v, double range) {
  const double u = static_cast<double>(v) * range / 255.0;
  if (!std::numeric_limits<T>::is_integer) return static_cast<T>(u);
  return static_cast<T>(quantise(u, static_cast<double>(std::numeric_limits<T>::max())));
}

// The reverse of read_typed(), over the same offsets. It touches the bytes of the colour samples
// alone, so padding between rows and an alpha channel that the strides skip keep their content.
template <typename T>
void write_typed(const float* planes, const ImageView& v) {
  const double range = v.range();
  char* base = static_cast<char*>(v.data);
  const std::size_t plane = v.width * v.height;
  for (std::size_t c = 0; c < v.channels; ++c)
    for (std::size_t y = 0; y < v.height; ++y)
      for (std::size_t x = 0; x < v.width; ++x) {
        const T s = from_scale<T>(planes[c * plane + y * v.width + x], range);
        std::memcpy(base + offset(v, x, y, c), &s, sizeof(T));
      }
}

// The colour planes of a view on the 0-255 scale: the caller's own buffer when it has the
// library's layout and `borrow` allows it, else a copy.
class Planes {
 public:
  Planes(const ImageView& view, bool borrow) {
    const std::size_t count = view.width * view.height * view.channels;
    // Borrowing means the run changes the caller's buffer in place, so callers allow it when they
    // just read the planes or when input and output are the same view.
    if (borrow && library_layout(view)) {
      data_ = static_cast<float*>(view.data);
      // A borrowed buffer doesn't pass through read_typed(), so its samples are checked here. Its
      // range is 255 by library_layout(), hence the units of the message.
      check_planes(data_, count, 255.0);
    } else {
      own_ = read_planes(view);
      data_ = own_.data();
    }
  }
  float* data() { return data_; }
  // An empty own_ is enough to tell: read_planes() refuses an empty image, so a copy always holds
  // samples.
  bool borrowed() const { return own_.empty(); }

 private:
  std::vector<float> own_;
  // Points into own_ or into the caller's buffer, which must outlive this object when it is
  // borrowed.
  float* data_ = nullptr;
};

// The budget of a run: what the system has left, or less when the settings say so.
std::uint64_t budget_of(std::uint64_t asked) {
  // A budget of 0 means the settings ask for none. A larger one than the system has left is cut to
  // what is available.
  const std::uint64_t available = available_memory();
  return asked > 0 ? std::min(asked, available) : available;
}

void check_settings(const Settings& s) {
  // NaN fails the comparisons, and so does 0, which would leave no noise to remove.
  const auto factor = [](double v) { return std::isfinite(v) && v > 0.0 && v <= 100.0; };
  if (!factor(s.strength))
    throw std::invalid_argument("strength must be a finite number above 0 and at most 100");
  if (!factor(s.chroma)) throw std::invalid_argument("chroma must be a finite number above 0 and at most 100");
  if (s.threads < 0) throw std::invalid_argument("threads must be 0 (the default) or more");
}

// The quantisation step of a view's samples on the 0-255 scale, for the estimate's warnings.
double scale_step(const ImageView& v) {
  // An explicit quantisation wins; otherwise integers step by 1 and floats have no step. A 16-bit
  // view with range 65535 gives 255 / 65535, about 0.0039; an 8-bit view gives 1.
  const double step = v.quantisation > 0.0 ? v.quantisation : integer_type(v.type) ? 1.0 : 0.0;
  return step * to_scale(v.range());
}

constexpr const char* kTooSmallToEstimate = "cannot estimate the noise of an image smaller than 2 x 2 pixels";

// The estimate on a view's planes (0-255 scale) into `report`, in the view's units.
RunNoise estimate_planes(const float* planes, const ImageView& v, NoiseChoice choice, NoiseReport& report) {
  // The noise is returned on the 0-255 scale for the run, while the report gets the same noise in
  // the view's units.
  if (v.width < 2 || v.height < 2) throw std::invalid_argument(kTooSmallToEstimate);
  RunEstimate e = estimate_run_noise(planes, v.width, v.height, v.channels, scale_step(v), choice, v.chroma);
  report.noise = view_noise(e.noise, v.range());
  // Element 3 is the figure over all the channels together. For the plain model rms keeps the
  // report's initial value.
  if (e.noise.camera)
    report.rms = camera_file_sigmas(*e.noise.camera, v.channels, planes, v.width * v.height * v.channels)[3] /
                 to_scale(v.range());
  report.estimated = true;
  report.warnings = std::move(e.warnings);
  // Moved last, because the report's figures above are read from e.noise.
  return std::move(e.noise);
}

// The noise of a run on the 0-255 scale: given, or estimated on the planes (into `report`).
RunNoise noise_of_run(const Noise& noise, const float* planes, const ImageView& v, NoiseReport& report) {
  // Given noise goes into the report unchanged and is scaled for the run; estimated noise travels
  // the other way, measured on the scaled planes and brought back to the view's units.
  if (noise.kind == Noise::Kind::estimate) return estimate_planes(planes, v, noise.choice, report);
  report.noise = noise;
  return run_noise(noise, v.range());
}

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

// ---- denoise.h: values ----

std::size_t sample_bytes(SampleType type) {
  return by_type(type, [](auto t) { return sizeof t; });
}

// Rows without padding: 16-bit RGB, 100 pixels wide, gets a channel stride of 2, a pixel stride of
// 6 and a row stride of 600 bytes.
ImageView ImageView::interleaved(void* data, SampleType type, std::size_t width, std::size_t height,
                                 std::size_t channels, double data_range) {
  ImageView v;
  v.data = data;
  v.type = type;
  v.width = width;
  v.height = height;
  v.channels = channels;
  v.channel_stride = static_cast<std::ptrdiff_t>(sample_bytes(type));
  v.pixel_stride = v.channel_stride * static_cast<std::ptrdiff_t>(channels);
  v.row_stride = v.pixel_stride * static_cast<std::ptrdiff_t>(width);
  v.data_range = data_range;
  return v;
}

// Starts from interleaved() and replaces the strides. They depend on each other in this order:
// 16-bit samples, 100 wide, give pixel 2, row 200 and channel 200 times the height.
ImageView ImageView::planar(void* data, SampleType type, std::size_t width, std::size_t height,
                            std::size_t channels, double data_range) {
  ImageView v = interleaved(data, type, width, height, channels, data_range);
  v.pixel_stride = static_cast<std::ptrdiff_t>(sample_bytes(type));
  v.row_stride = v.pixel_stride * static_cast<std::ptrdiff_t>(width);
  v.channel_stride = v.row_stride * static_cast<std::ptrdiff_t>(height);
  return v;
}

ImageView ImageView::region(std::size_t x, std::size_t y, std::size_t w, std::size_t h) const {
  // Compares w with width - x rather than x + w with width, since the sum could wrap around; x >
  // width is tested first so that the difference can't.
  if (x > width || w > width - x || y > height || h > height - y)
    throw std::invalid_argument("ImageView::region: the region does not lie inside the view");
  ImageView v = *this;
  // The region shares the parent's samples and strides. Moving the start is enough, as offset()
  // works from the new origin.
  v.data = static_cast<char*>(data) + offset(*this, x, y, 0);
  v.width = w;
  v.height = h;
  return v;
}

double ImageView::range() const { return data_range > 0.0 ? data_range : default_range(type); }

ImageBuffer::ImageBuffer(SampleType type, std::size_t width, std::size_t height, std::size_t channels,
             double data_range)
    : bytes_(width * height * channels * sample_bytes(type)) {
  // The samples start at zero. The view points into bytes_, so it is good only while that storage
  // lives.
  view_ = ImageView::interleaved(bytes_.data(), type, width, height, channels, data_range);
}

// Sets the choice alone; the kind and the figures stay as a default Noise has them.
Noise Noise::estimated(NoiseChoice choice) {
  Noise n;
  n.choice = choice;
  return n;
}

Noise Noise::gaussian(double sigma) {
  Noise n;
  n.kind = Kind::gaussian;
  n.choice = NoiseChoice::gaussian;
  n.sigma = sigma;
  return n;
}

Noise Noise::poisson_gaussian(double a, double b) {
  Noise n;
  n.kind = Kind::poisson_gaussian;
  n.choice = NoiseChoice::poisson_gaussian;
  n.a = a;
  n.b = b;
  return n;
}

namespace {
std::string out_of_range_text(double value, double bound) {
  char text[160];
  if (!std::isfinite(value))
    std::snprintf(text, sizeof text, "a sample is not finite (NaN or infinity)");
  else
    std::snprintf(text, sizeof text, "a sample (%g) is beyond %g in magnitude", value, bound);
  return text;
}

std::string memory_text(const std::string& what, std::uint64_t needed, std::uint64_t budget) {
  // Rounds the need up and the budget down, so the message never shows a need that looks as if it
  // fits: 2500000 bytes against 2400000 reads "about 3 MB" and "2 MB".
  return what + " needs about " + std::to_string(needed / 1000000 + 1) + " MB, " +
         std::to_string(budget / 1000000) + " MB are available";
}
}  // namespace

SampleOutOfRange::SampleOutOfRange(double v, double b)
    : std::invalid_argument(out_of_range_text(v, b)), value(v), bound(b) {}

TooLargeForMemory::TooLargeForMemory(const std::string& what, std::uint64_t n, std::uint64_t b)
    : std::runtime_error(memory_text(what, n, b)), needed(n), budget(b) {}

// ---- run.h ----

const Method& settings_method(const Settings& settings) {
  const Method* method = find_method(settings.method);
  if (!method)
    throw std::invalid_argument("method must be " + method_names(" or ") + ", not '" + settings.method + "'");
  return *method;
}

// The factor for sample values and deviations; variances take its square. A range of 1 gives 255,
// and dividing by the factor leads back to the view's units.
double to_scale(double range) { return 255.0 / range; }

// Scaling samples by k turns the variance a x + b into k² (a x + b), which in the scaled
// brightness X = k x is (a k) X + b k². With range 1, a = 0.01 becomes 2.55 and b = 0.0001 becomes
// 6.5025.
NoiseModel scaled_noise(const Noise& noise, double range) {
  const double k = to_scale(range);
  switch (noise.kind) {
    case Noise::Kind::gaussian: return gaussian_noise(noise.sigma * k);
    case Noise::Kind::poisson_gaussian: return poisson_gaussian_noise(noise.a * k, noise.b * k * k);
    case Noise::Kind::estimate: break;
    case Noise::Kind::camera: throw std::invalid_argument("camera noise is no model: run_noise takes it");
  }
  throw std::invalid_argument("the noise is to be estimated: no figures to scale");
}

// The inverse of scaled_noise(), so noise scaled to a run and back gives the same figures up to
// rounding.
Noise view_noise(const NoiseModel& model, double range) {
  const double k = to_scale(range);
  if (model.kind == NoiseKind::gaussian) return Noise::gaussian(model.sigma / k);
  return Noise::poisson_gaussian(model.a / k, model.b / (k * k));
}

RunEstimate estimate_run_noise(const float* planes, std::size_t nx, std::size_t ny, std::size_t nc,
                               double sample_step, NoiseChoice choice, ChromaSampling sampling,
                               const TransferCurve& transfer) {
  RunEstimate e;
  // The camera estimate is for the automatic choice on images of at least 64 x 64 with 1 or 3
  // channels. Other images, and an explicit choice of model, take the plain estimate below.
  const bool camera = choice == NoiseChoice::automatic && nx >= 64 && ny >= 64 && (nc == 1 || nc == 3);
  if (camera) {
    CameraNoise measured = estimate_camera_noise(planes, nx, ny, nc, sampling, transfer);
    if (!measured.fallback) {
      const double rms = camera_file_sigmas(measured, nc, planes, nx * ny * nc)[3];
      // Warns when the noise is under half a step: with a step of 1, an overall deviation of 0.4
      // gives the warning. A step of 0 means the samples have no known quantisation, and there is
      // nothing to compare.
      if (sample_step > 0.0 && rms < 0.5 * sample_step) e.warnings.push_back(NoiseWarning::below_quantisation);
      if (measured.fine_detail_removed && !measured.coloured[0])
        e.warnings.push_back(NoiseWarning::fine_detail_removed);
      e.noise.camera = std::move(measured);
      return e;
    }
    // Recorded so that callers can tell a plain estimate made because the camera one fell back
    // from one that was asked for.
    e.camera_fallback = true;
  }
  // The plain estimate (and the camera estimate's fallback, which is its model).
  NoiseEstimate plain = estimate_noise(planes, nx, ny, nc, sample_step, choice);
  e.noise.model = plain.model;
  e.warnings = std::move(plain.warnings);
  return e;
}

RunNoise run_noise(const Noise& noise, double range) {
  RunNoise run;
  // Anything but camera noise is a model with two figures at most. An estimate request throws
  // inside scaled_noise(), so this function is for given noise.
  if (noise.kind != Noise::Kind::camera) {
    run.model = scaled_noise(noise, range);
    return run;
  }
  const double k = to_scale(range);
  const auto refuse = [](const char* what) {
    throw std::invalid_argument(std::string("camera noise: ") + what);
  };
  CameraNoise c;
  if (noise.curve_x.size() != noise.curve_sigma.size()) refuse("the curve's x and sigma differ in length");
  for (std::size_t i = 0; i < noise.curve_x.size(); ++i) {
    // Each x must be strictly above the one before; duplicates are refused, because the curve
    // would have two deviations at one brightness. The first x needs only to be finite.
    if (!std::isfinite(noise.curve_x[i]) || (i > 0 && !(noise.curve_x[i] > noise.curve_x[i - 1])))
      refuse("the curve's x must be finite and ascending");
    if (!finite_positive(noise.curve_sigma[i])) refuse("the curve's deviations must be finite and above 0");
    // The curve's brightness and its deviation are both in sample units, so both take the factor
    // k, unlike a variance.
    c.levels.curve.x.push_back(noise.curve_x[i] * k);
    c.levels.curve.sigma.push_back(noise.curve_sigma[i] * k);
  }
  c.stabilised = noise.stabilised;
  if (c.stabilised && c.levels.curve.empty()) refuse("a stabilised image needs its curve");
  // Three entries even for a grey image, so the loop can index every channel of the given noise.
  c.channels.resize(3);
  for (std::size_t ch = 0; ch < 3; ++ch) {
    if (!(std::isfinite(noise.sigmas[ch]) && noise.sigmas[ch] >= 0.0))
      refuse("the channels' deviations must be finite numbers from 0");
    c.sigmas[ch] = noise.sigmas[ch] * k;
    const std::vector<double>& scales = noise.scales[ch];
    // An empty list stands for white noise. A channel that has scales needs exactly kScales of
    // them, each finite and above 0.
    if (!scales.empty() && (scales.size() != static_cast<std::size_t>(kScales) ||
                            !std::all_of(scales.begin(), scales.end(), finite_positive)))
      refuse("a channel's scales are none (white noise) or 3 deviations above 0");
    for (double v : scales) c.channels[ch].by_scale.push_back(v * k);
    c.coloured[ch] = !scales.empty();
  }
  c.chroma_subsampled = noise.chroma_subsampled;
  run.camera = std::move(c);
  return run;
}

Noise view_noise(const RunNoise& noise, double range) {
  // The camera case below undoes run_noise() field by field, dividing by the k it multiplied with.
  if (!noise.camera) return view_noise(noise.model, range);
  const double k = to_scale(range);
  const CameraNoise& c = *noise.camera;
  Noise n;
  n.kind = Noise::Kind::camera;
  // The curve only where the run takes it.
  for (std::size_t i = 0; c.stabilised && i < c.levels.curve.x.size(); ++i) {
    n.curve_x.push_back(c.levels.curve.x[i] / k);
    n.curve_sigma.push_back(c.levels.curve.sigma[i] / k);
  }
  n.stabilised = c.stabilised;
  for (std::size_t ch = 0; ch < 3; ++ch) {
    n.sigmas[ch] = c.sigmas[ch] / k;
    // An estimate may hold fewer than three channels, so the size is tested before channels[ch] is
    // read. White channels keep an empty scale list, which run_noise() reads back as white.
    if (ch < c.channels.size() && c.coloured[ch])
      for (double v : c.channels[ch].by_scale) n.scales[ch].push_back(v / k);
  }
  n.chroma_subsampled = c.chroma_subsampled;
  return n;
}

std::array<double, 4> camera_file_sigmas(const CameraNoise& noise, std::size_t nc, const float* planes,
                                         std::size_t count, std::size_t step) {
  // Stays 1 when the noise isn't stabilised, since its deviations are then already those of the
  // file's samples.
  double gain = 1.0;
  if (noise.stabilised) {
    // Every 7th sample (the default step) is enough for the mean. The terms of each run of them
    // on the thread pool, added in order after (the sum of one pass).
    constexpr std::size_t kTerms = std::size_t(1) << 14;
    // The number of samples visited, rounded up: 20 samples at step 7 give 3, at positions 0, 7
    // and 14.
    const std::size_t n = (count + step - 1) / step;
    std::vector<std::vector<double>> terms((n + kTerms - 1) / kTerms);
    double sum = 0.0;
    run_tasks(
        static_cast<int>(terms.size()), omp_get_max_threads(),
        [&](int t) {
          std::vector<double>& part = terms[static_cast<std::size_t>(t)];
          const std::size_t first = static_cast<std::size_t>(t) * kTerms;
          // The last run is shorter when n is no multiple of kTerms. Each task fills just its own
          // vector, so the workers share nothing they write.
          part.resize(std::min(kTerms, n - first));
          for (std::size_t i = 0; i < part.size(); ++i)
            part[i] = std::pow(noise.levels.curve.at(planes[(first + i) * step]), 2);
        },
        [&](int t) {
          // Adding the terms in order gives the same floating-point sum whatever the number of
          // threads. Each vector is then replaced by an empty one to release its memory early.
          for (const double v : terms[static_cast<std::size_t>(t)]) sum += v;
          terms[static_cast<std::size_t>(t)] = std::vector<double>();
        });
    // The root mean square of the curve's deviation over the image, divided by the deviation the
    // noise has after the transform: the factor that takes a channel's deviation from the
    // stabilised domain to the file's samples.
    gain = std::sqrt(sum / static_cast<double>(std::max<std::size_t>(n, 1))) /
           StabilisingTransform(noise.levels.curve).deviation();
  }
  std::array<double, 4> out{};
  double squares = 0.0;
  for (std::size_t c = 0; c < nc; ++c) {
    out[c] = noise.sigmas[c] * gain;
    squares += out[c] * out[c];
  }
  // The root mean square over the nc channels, kept in the slot after the three channels:
  // deviations 3, 4 and 0 give sqrt(25 / 3), about 2.89. This needs nc from 1 to 3.
  out[3] = std::sqrt(squares / static_cast<double>(nc));
  return out;
}

// Strength multiplies the deviation, so variances grow by its square: at strength 2, sigma 10
// becomes 20 and a = 0.5 becomes 2. The limits are tested after scaling, and for the
// Poisson-Gaussian model alone, since a fair model can leave its range through the strength.
NoiseModel strengthened(NoiseModel model, double strength) {
  model.sigma *= strength;
  model.a *= strength * strength;
  model.b *= strength * strength;
  if (model.kind == NoiseKind::poisson_gaussian &&
      !(model.a >= kMinGain && model.a <= kMaxGain && model.b <= kMaxFloor)) {
    char text[96];
    std::snprintf(text, sizeof text, "strength %g takes the noise model out of its range", strength);
    throw std::invalid_argument(text);
  }
  return model;
}

std::vector<float> read_planes(const ImageView& view) {
  check_view(view, "denoise");
  std::vector<float> planes(view.width * view.height * view.channels);
  by_type(view.type, [&](auto t) { read_typed<decltype(t)>(view, planes.data()); });
  return planes;
}

// Makes no check of the view: out must already have passed check_view() and have the size of the
// planes.
void write_planes(const float* planes, const ImageView& out) {
  by_type(out.type, [&](auto t) { write_typed<decltype(t)>(planes, out); });
}

void check_planes(const float* planes, std::size_t count, double range) {
  // The quick test covers the usual case. The search runs after it has failed, to name the first
  // bad sample, and must find one, as *bad is read without a test against the end.
  if (samples_in_range(planes, count)) return;
  const float* bad = std::find_if(planes, planes + count, [](float v) {
    return !(std::fabs(static_cast<double>(v)) <= kMaxSampleMagnitude);
  });
  throw SampleOutOfRange(static_cast<double>(*bad) * range / 255.0, kMaxSampleMagnitude * range / 255.0);
}

void ClipDecision::add(const float* samples, std::size_t count) {
  at_bound_ = at_bound_ || has_clipped_samples(samples, count);
  // The scan is skipped for integer types, and once a sample outside 0 to 255 has been found, as
  // the flags never go back to false. NaN counts as beyond. Parts of an image may therefore be
  // added in any number of calls.
  if (!integer_ && !beyond_)
    beyond_ = std::any_of(samples, samples + count, [](float v) { return !(v >= 0.0f && v <= 255.0f); });
}

bool corrects_clipping(const float* planes, std::size_t count, SampleType type, bool allowed) {
  if (!allowed) return false;
  // Integer samples can't hold values outside their type, so they take the correction without a
  // scan. Floats take it when their own samples show clipping.
  if (integer_type(type)) return true;
  ClipDecision decision(type);
  decision.add(planes, count);
  return decision.clipped();
}

RunPlan plan_held_run(std::size_t nx, std::size_t ny, std::size_t colours, const Method& method,
                      int threads, std::uint64_t budget) {
  RunPlan plan;
  plan.budget = budget > 0 ? budget : available_memory();
  plan.tiled = method.tiled;
  plan.threads = threads;
  if (method.tiled) {
    plan.tiles = plan_tiled_run(tile_grid(nx, ny), colours, method, threads,
                                held_image_bytes(nx, ny, colours), plan.budget);
    plan.needed = plan.tiles.total;
    // No workers means that not even one tile fits the budget. Otherwise the plan's thread count
    // replaces the one asked for.
    if (plan.tiles.workers == 0) throw TooLargeForMemory("denoising it", plan.needed, plan.budget);
    plan.threads = plan.tiles.threads;
  } else {
    // A method without tiles needs its memory whole, so there is nothing to reduce: it fits the
    // budget or the run is refused.
    plan.needed = run_memory(nx, ny, colours, method);
    if (plan.needed > plan.budget) throw TooLargeForMemory("denoising it", plan.needed, plan.budget);
  }
  return plan;
}

namespace {

// The engine's settings for planes held in memory: the method, the plan's threads, the chroma
// factor and the clipping correction's decision.
DenoiseSettings engine_settings(const Method& method, const RunPlan& plan, double chroma, bool clip) {
  DenoiseSettings settings;
  settings.method = method;
  settings.threads = plan.threads;
  settings.chroma_factor = static_cast<float>(chroma);
  settings.clip_correction = clip;
  return settings;
}

// The fused method under `model`: for Gaussian noise fused_denoise itself, which corrects for
// clipped noise around both of its estimates and measures their blend's risk under the clipped
// noise; for Poisson-Gaussian noise fused_denoise as the white denoiser of denoise_under_model.
// Both estimates take the chroma factor and `channels`, when given: each channel's deviation
// factor (both) and spectrum (the pyramid's; the block matching takes the channel's noise as
// white, which measured better than the pyramid alone on camera-like colour files,
// docs/PERFORMANCE.md). Progress in fused_denoise's steps (risk tiles' runs, then tiles).
void fused_under_model(float* planes, std::size_t nx, std::size_t ny, std::size_t colours,
                       const NoiseModel& model, bool clip, const Method& method, const RunPlan& plan,
                       double chroma, const std::function<void(std::size_t, std::size_t)>& progress,
                       const CameraChannels* channels = nullptr) {
  DenoiseSettings settings = engine_settings(method, plan, chroma, clip);
  if (channels) {
    settings.channel_factors = channels->factors;
    settings.spectra = channels->spectrum_pointers();
  }
  // fused_denoise takes one deviation, which a Gaussian model has as it stands. The other model
  // goes through denoise_under_model, which hands the lambda the deviation to use.
  if (model.kind == NoiseKind::gaussian) {
    fused_denoise(planes, nx, ny, colours, static_cast<float>(model.sigma), settings, plan.tiled,
                  false, progress);
    return;
  }
  // For this model the correction is off in both places, in the engine's settings and in the
  // argument of denoise_under_model, whatever `clip` says.
  settings.clip_correction = false;
  denoise_under_model(planes, nx, ny, colours, model, false, [&](float sigma) {
    fused_denoise(planes, nx, ny, colours, sigma, settings, plan.tiled, false, progress);
  });
}

}  // namespace

void denoise_planes(float* planes, std::size_t nx, std::size_t ny, std::size_t colours,
                    const NoiseModel& model, bool clip, const Method& method, const RunPlan& plan,
                    double chroma, const std::function<void(std::size_t, std::size_t)>& progress) {
  // Gaussian noise of deviation zero (a constant image measured) leaves nothing to remove.
  if (model.kind == NoiseKind::gaussian && !(static_cast<float>(model.sigma) > 0.0f)) return;
  // Tested before plan.tiled, because a fused method handles both cases itself: fused_denoise
  // receives plan.tiled as an argument.
  if (method.nonlocal_fusion) {
    fused_under_model(planes, nx, ny, colours, model, clip, method, plan, chroma, progress);
    return;
  }
  if (plan.tiled) {
    TiledImageSettings settings;
    settings.method = method;
    settings.threads = plan.threads;
    settings.chroma_factor = static_cast<float>(chroma);
    settings.progress = progress;
    // The planes are denoised in place inside the callback, with the deviation denoise_under_model
    // passes; the clipping correction is that function's work here and not the tile engine's.
    denoise_under_model(planes, nx, ny, colours, model, clip, [&](float sigma) {
      denoise_image_tiled(planes, nx, ny, colours, sigma, settings);
    });
    return;
  }
  DenoiseSettings settings = engine_settings(method, plan, chroma, clip);
  // Bands of all channels are counted as one sequence: channel 1 of 3 with 4 of 10 bands done
  // reports 14 of 30. Without a callback on_band stays unset.
  if (progress)
    settings.on_band = [&progress](const BandProgress& p) {
      progress(p.channel * p.bands + p.done, p.channels * p.bands);
    };
  denoise_image(planes, nx, ny, colours, model, settings);
}

void denoise_whole(float* samples, std::size_t nx, std::size_t ny, std::size_t nc, float sigma,
                   const DenoiseSettings& settings) {
  if (settings.method.nonlocal_fusion)
    fused_denoise(samples, nx, ny, nc, sigma, settings);
  else
    denoise_image(samples, nx, ny, nc, sigma, settings);
}

bool fusion_takes_channels(const CameraNoise& camera) {
  // The fused method's block matching and risk take each channel's noise as white: under an
  // estimate that says otherwise both estimates take the luminance's level as white noise in
  // every channel, which measured better there than each channel's level and than fast's
  // result (docs/PERFORMANCE.md).
  return !camera.fine_detail_removed && !camera.chroma_subsampled &&
         std::none_of(camera.coloured.begin(), camera.coloured.end(), [](bool c) { return c; });
}

void denoise_planes(float* planes, std::size_t nx, std::size_t ny, std::size_t colours,
                    const RunNoise& noise, double strength, bool clip, const Method& method,
                    const RunPlan& plan, double chroma,
                    const std::function<void(std::size_t, std::size_t)>& progress) {
  // Plain models are strengthened here and take the overload above; the rest of this function is
  // for camera noise.
  if (!noise.camera) {
    denoise_planes(planes, nx, ny, colours, strengthened(noise.model, strength), clip, method, plan,
                   chroma, progress);
    return;
  }
  const CameraNoise& camera = *noise.camera;
  const bool white = fusion_takes_channels(camera);
  if (method.nonlocal_fusion) {
    // The camera path of denoise_camera_noise with the fused method as its denoiser.
    if (camera.fallback) {
      // The fallback model is scaled as strengthened() scales one, but without its range test, so
      // a strength that leaves the model's range isn't refused on this path.
      NoiseModel model = *camera.fallback;
      model.sigma *= strength;
      model.a *= strength * strength;
      model.b *= strength * strength;
      denoise_planes(planes, nx, ny, colours, model, clip, method, plan, chroma, progress);
      return;
    }
    // The first channel's deviation is the base for all. The other channels differ from it through
    // `channels`, which is passed only when fusion_takes_channels() holds; otherwise every channel
    // is denoised at this level as white noise.
    const NoiseModel base = gaussian_noise(camera.sigmas[0] * strength);
    if (!(base.sigma > 0.0)) return;
    const CameraChannels channels = camera_channels(camera, colours);
    if (!camera.stabilised) {
      fused_under_model(planes, nx, ny, colours, base, clip, method, plan, chroma, progress,
                        white ? &channels : nullptr);
      return;
    }
    // The transform's inverse includes the clipping: no correction in its domain.
    denoise_stabilised(planes, nx * ny * colours, camera.levels.curve, plan.threads, [&] {
      fused_under_model(planes, nx, ny, colours, base, false, method, plan, chroma, progress,
                        white ? &channels : nullptr);
    });
    return;
  }
  denoise_camera_noise(planes, nx, ny, colours, *noise.camera,
                       engine_settings(method, plan, chroma, clip), strength, progress);
}

// ---- the streamed run ----

std::uint64_t kept_strip_bytes(std::size_t nx, std::size_t ny, std::size_t nc, bool bytes) {
  // Widened to 64 bits before multiplying. At 4000 x 3000 with 3 channels, bytes take 36 MB and
  // floats 144 MB, which can decide whether the strips are kept.
  return static_cast<std::uint64_t>(nx) * ny * nc * (bytes ? 1 : sizeof(float));
}

namespace {

// Rows a strip of the clipping correction's first pass (kStripRows of memory.cpp).
constexpr std::size_t kPassRows = 128;

// The strips of the clipping correction's first pass, kept for the tiles so that the source is
// read once: rows in order, every channel (extra ones too), as the source gives them; the samples
// of an 8-bit image (whole numbers from 0 to 255) as bytes. take() hands the rows out again in
// order and releases every strip it has passed.
class KeptStrips {
 public:
  KeptStrips(std::size_t nx, std::size_t nc, bool bytes) : nx_(nx), nc_(nc), bytes_(bytes) {}

  // The next `rows` rows (strip layout).
  void add(std::vector<float> samples, std::size_t rows) {
    Strip strip;
    strip.y = added_;
    strip.rows = rows;
    added_ += rows;
    // The conversion to bytes would cut off fractions, so bytes_ may be set only for whole numbers
    // from 0 to 255. Floats are moved in without a copy.
    if (bytes_)
      strip.bytes.assign(samples.begin(), samples.end());
    else
      strip.floats = std::move(samples);
    strips_.push_back(std::move(strip));
  }

  // Rows [y, y + rows), y the first row not taken yet (strip layout).
  std::vector<float> take(std::size_t y, std::size_t rows) {
    std::vector<float> out(nc_ * rows * nx_);
    for (const Strip& s : strips_) {
      // The strips lie in row order, so the first that starts past the wanted rows ends the
      // search.
      if (s.y >= y + rows) break;
      // The wanted rows may span strips: with strips of 128 rows, take(100, 60) copies rows 100 to
      // 127 from the first and 128 to 159 from the second.
      const std::size_t first = std::max(y, s.y), last = std::min(y + rows, s.y + s.rows);
      for (std::size_t c = 0; c < nc_ && first < last; ++c) {
        // In strip layout each channel's rows are contiguous, and the channels follow each other
        // at the strip's own height. The two heights differ, so source and target need separate
        // offsets.
        const std::size_t from = (c * s.rows + (first - s.y)) * nx_, n = (last - first) * nx_;
        float* to = out.data() + (c * rows + (first - y)) * nx_;
        if (bytes_)
          std::copy(s.bytes.begin() + from, s.bytes.begin() + from + n, to);
        else
          std::copy(s.floats.begin() + from, s.floats.begin() + from + n, to);
      }
    }
    // Releases strips that end at or before the last row taken, which is why rows can't be asked
    // for twice. After take(100, 60) the strip of rows 0 to 127 goes and the one that ends at 256
    // stays.
    while (!strips_.empty() && strips_.front().y + strips_.front().rows <= y + rows)
      strips_.pop_front();
    return out;
  }

 private:
  // One of the two vectors is filled, as bytes_ says, and the other stays empty.
  struct Strip {
    std::size_t y = 0, rows = 0;
    std::vector<float> floats;
    std::vector<std::uint8_t> bytes;
  };
  std::size_t nx_, nc_;
  bool bytes_;
  std::size_t added_ = 0;  // the rows added so far
  std::deque<Strip> strips_;
};

// The deviation the tiles assume for Gaussian noise of deviation sigma, and the correction of
// clipped noise as denoise_under_model makes it: the source's strips are read once, top to
// bottom (into `kept` when given), and when ClipDecision says the samples are clipped the
// effective deviation is returned and `inverse` set for the bias to undo on every strip
// written. The next strip is read on a thread of its own while the sums take in this one: a
// decoder such as PNG's is serial, the sums run on all threads, and the tiles wait for both.
// Pre: sigma > 0.
float first_pass_sigma(const StripFormat& f, const StripSource& source, double sigma,
                       KeptStrips* kept, std::optional<ClippedMeanInverse>& inverse) {
  const std::size_t nx = f.width, ny = f.height, colours = f.channels;
  ClippedMeanInverse table(sigma, 0.0, 255.0);
  ClippedSigmaSum sum(table, nx, ny, colours);
  ClipDecision decision(f.type);
  // Starts reading the strip at row y. The last strip is shorter when the height is no multiple of
  // kPassRows.
  const auto read = [&source, ny](std::size_t y) {
    const auto strip = [&source, y, ny] { return source(y, std::min(kPassRows, ny - y)); };
    try {
      return std::async(std::launch::async, strip);
    } catch (const std::system_error&) {
      return std::async(std::launch::deferred, strip);  // no thread to be had: read when taken
    }
  };
  std::future<std::vector<float>> next = read(0);
  for (std::size_t y = 0; y < ny; y += kPassRows) {
    const std::size_t rows = std::min(kPassRows, ny - y);
    // Waits for the read in flight and rethrows what the source threw. The next read starts after
    // this, so the source is never called twice at once, though its calls may come from different
    // threads.
    std::vector<float> samples = next.get();
    if (y + rows < ny) next = read(y + rows);
    // Kept strips are checked here, so the tiles' read doesn't check them again. The count covers
    // the colour channels, which come first; extra channels are kept as given.
    check_planes(samples.data(), colours * rows * nx, 255.0);
    decision.add(samples.data(), colours * rows * nx);
    sum.add_rows(samples.data(), rows);
    // Must come after the other uses, since the samples are moved away.
    if (kept) kept->add(std::move(samples), rows);
  }
  // With no clipping found the given deviation holds, and `inverse` stays empty, which tells the
  // writer there is no bias to undo.
  if (!decision.clipped()) return static_cast<float>(sigma);
  // Taken before the table is moved out, because `sum` was built on it.
  const double effective = sum.sigma();
  inverse.emplace(std::move(table));
  return static_cast<float>(effective);
}

void check_format(const StripFormat& f) {
  ImageView v;
  // Any pointer that isn't null will do: check_view() refuses a view without data but never reads
  // through it.
  v.data = &v;  // only the size is checked
  v.width = f.width;
  v.height = f.height;
  v.channels = f.channels;
  v.data_range = f.data_range;
  check_view(v, "denoise");
  if (f.extra_channels > 1) throw std::invalid_argument("denoise: at most one extra channel (alpha)");
}

}  // namespace

void denoise_strips(const StripFormat& format, const StripSource& source, const StripSink& sink,
                    float sigma, bool clip, const Method& method, double chroma,
                    const StripPlan& plan,
                    const std::function<void(std::size_t, std::size_t)>& progress,
                    const CameraNoise* camera) {
  const std::size_t nx = format.width, ny = format.height, colours = format.channels;
  const std::size_t nc = colours + format.extra_channels;
  TiledImageSettings settings;
  CameraChannels channels;
  std::optional<StabilisingTransform> transform;
  if (camera) {
    channels = camera_channels(*camera, colours);
    settings.channel_factors = channels.factors;
    settings.spectra = channels.spectrum_pointers();
    if (camera->stabilised) {
      transform.emplace(camera->levels.curve);
      // The transform's inverse accounts for the clipping, so a second correction must not be
      // added. It also means `inverse` and `transform` are never both set.
      clip = false;
    }
  }
  // first_pass_sigma() requires a deviation above 0.
  const bool first_pass = clip && sigma > 0.0f;
  std::optional<KeptStrips> kept;
  if (first_pass && plan.keep) kept.emplace(nx, nc, plan.bytes);
  std::optional<ClippedMeanInverse> inverse;
  // Reads the whole image before the first tile runs. When the strips aren't kept the source is
  // asked for the same rows again from the top, so it must be able to deliver them twice.
  const float tile_sigma =
      first_pass ? first_pass_sigma(format, source, sigma, kept ? &*kept : nullptr, inverse) : sigma;
  settings.method = method;
  settings.threads = plan.threads;
  settings.chroma_factor = static_cast<float>(chroma);
  settings.progress = progress;
  std::vector<float> extra, out;  // extra: the rows of the extra channels read and not yet written
  const auto read = [&](std::size_t y, std::size_t rows, float* strip, std::size_t plane) {
    // kept->take() needs rows in order without repeats, which the strip engine's reads must
    // respect.
    const std::vector<float> samples = kept ? kept->take(y, rows) : source(y, rows);
    const std::size_t colour_samples = colours * rows * nx;
    if (!kept) check_planes(samples.data(), colour_samples, 255.0);
    // The samples hold each channel in rows * nx values, while the engine's planes lie `plane`
    // samples apart, so the channels are copied one by one.
    for (std::size_t c = 0; c < colours; ++c)
      std::copy_n(samples.begin() + c * rows * nx, rows * nx, strip + c * plane);
    if (transform)
      for (std::size_t c = 0; c < colours; ++c)
        for (float* v = strip + c * plane; v < strip + c * plane + rows * nx; ++v)
          *v = static_cast<float>(transform->forward(*v));
    // Extra channels aren't denoised. Their rows wait in this queue, because the engine reads
    // ahead of what it writes.
    extra.insert(extra.end(), samples.begin() + colour_samples, samples.end());
  };
  // Puts the colour channels back into strip layout, undoes what was done to the samples before
  // denoising, and joins the waiting extra rows to them.
  const auto write = [&](std::size_t y, std::size_t rows, const float* strip, std::size_t plane) {
    const std::size_t extra_samples = (nc - colours) * rows * nx;
    out.resize(colours * rows * nx);
    for (std::size_t c = 0; c < colours; ++c)
      std::copy_n(strip + c * plane, rows * nx, out.begin() + c * rows * nx);
    if (inverse) undo_clip_bias(out.data(), out.size(), *inverse, 0.0, 255.0);
    if (transform)
      for (float& v : out) v = static_cast<float>(transform->inverse(v));
    // Takes the oldest rows from the queue's front. They match the colour rows because reads and
    // writes both go from top to bottom; with no extra channel the count is 0 and nothing is
    // added.
    out.insert(out.end(), extra.begin(), extra.begin() + extra_samples);
    extra.erase(extra.begin(), extra.begin() + extra_samples);
    sink(y, rows, out.data());
  };
  denoise_image_strips(nx, ny, colours, tile_sigma, settings, read, write);
}

// ---- denoise.h: the calls ----

NoiseReport estimate_noise(const ImageView& image, NoiseChoice choice) {
  check_view(image, "estimate_noise");
  // Counts a full float copy of the image, even though a view in the library's own layout is read
  // in place. The cast to 64 bits comes before the multiplications.
  const std::uint64_t needed =
      static_cast<std::uint64_t>(image.width) * image.height * image.channels * sizeof(float) +
      noise_estimate_bytes(image.width, image.height, image.channels);
  const std::uint64_t budget = available_memory();
  if (needed > budget) throw TooLargeForMemory("estimating its noise", needed, budget);
  // Borrowing is allowed whatever the caller does with the buffer next, as the estimate takes the
  // planes as const.
  Planes planes(image, true);
  NoiseReport report;
  estimate_planes(planes.data(), image, choice, report);
  return report;
}

NoiseReport denoise(const ImageView& in, const ImageView& out, const Noise& noise,
                    const Settings& settings) {
  check_view(in, "denoise");
  check_view(out, "denoise");
  // The sample types, ranges and strides may differ, so a run can read 8-bit samples and write
  // floats.
  if (out.width != in.width || out.height != in.height || out.channels != in.channels)
    throw std::invalid_argument("denoise: the output's size and channels must be the input's");
  const Method& method = settings_method(settings);
  check_settings(settings);
  // The result is dropped: the call is made so that bad figures throw before memory is planned or
  // samples are read.
  if (noise.kind != Noise::Kind::estimate) run_noise(noise, in.range());  // checks the figures
  // True when both views describe the very same samples. Working in the caller's buffer is allowed
  // only then; with any difference the input would be overwritten.
  const bool same = in.data == out.data && in.type == out.type && in.range() == out.range() &&
                    in.pixel_stride == out.pixel_stride && in.row_stride == out.row_stride &&
                    in.channel_stride == out.channel_stride;
  // The default estimate's residual check holds its blocks (and, working on the caller's buffer,
  // a copy of the input) beside the run.
  const bool checked = noise.kind == Noise::Kind::estimate && noise.choice == NoiseChoice::automatic &&
                       residual_checked(settings.strength, settings.chroma);
  const std::uint64_t check_bytes =
      checked ? residual_check_bytes(in.width, in.height, in.channels, same && library_layout(in)) : 0;
  const std::uint64_t budget = budget_of(settings.memory_budget);
  const RunPlan plan = plan_held_run(in.width, in.height, in.channels, method, settings.threads,
                                     budget - std::min(budget, check_bytes));
  Planes planes(in, same);
  NoiseReport report;
  const RunNoise run = noise_of_run(noise, planes.data(), in, report);
  if (!run.camera) strengthened(run.model, settings.strength);  // checks the strength first
  const std::size_t count = in.width * in.height * in.channels;
  // Decided on the samples as they came in, since denoising would change the values at the bounds
  // that show clipping.
  const bool clip = corrects_clipping(planes.data(), count, in.type, settings.clip_correction);
  if (checked) {
    // The default estimate's run with its residual check; a second run takes the input again
    // (from the view, or from a copy when the run works on the caller's buffer).
    std::vector<float> kept;
    // Copied before the run starts, because a borrowed buffer is the input itself and is
    // overwritten by the first run. Otherwise the view still holds the input, and restore reads it
    // again.
    if (planes.borrowed()) kept.assign(planes.data(), planes.data() + count);
    const auto restore = [&](float* to) {
      if (planes.borrowed())
        std::copy(kept.begin(), kept.end(), to);
      else
        by_type(in.type, [&](auto t) { read_typed<decltype(t)>(in, to); });
    };
    const CheckedRun checked = denoise_checked(planes.data(), in.width, in.height, in.channels, run,
                                               settings.strength, clip, method, plan, settings.chroma,
                                               settings.progress, restore, scale_step(in));
    report.warnings.insert(report.warnings.end(), checked.warnings.begin(), checked.warnings.end());
    // The check replaced the camera noise by a plain model and the result was made with it, so the
    // report names that model. The rms belonged to the camera noise and is cleared.
    if (checked.fallback && !checked.unchanged) {
      report.noise = view_noise(*checked.fallback, in.range());
      report.rms = 0.0;
    }
  } else {
    denoise_planes(planes.data(), in.width, in.height, in.channels, run, settings.strength, clip, method,
                   plan, settings.chroma, settings.progress);
  }
  // A borrowed buffer is also the output, so the result is already in place.
  if (!planes.borrowed()) write_planes(planes.data(), out);
  return report;
}

ImageBuffer denoise(const ImageView& in, const Noise& noise, const Settings& settings) {
  // Checked before the buffer is allocated, so that an invalid size is refused with a message
  // instead of a failed allocation.
  check_view(in, "denoise");
  ImageBuffer image(in.type, in.width, in.height, in.channels, in.data_range);
  denoise(in, image.view(), noise, settings);
  return image;
}

NoiseReport denoise(const StripFormat& format, const StripSource& source, const StripSink& sink,
                    const Noise& noise, const Settings& settings) {
  check_format(format);
  const Method& method = settings_method(settings);
  check_settings(settings);
  // Strips never bring the whole image together, so methods that need all of it are refused before
  // anything is read.
  if (!method.tiled)
    throw std::invalid_argument(std::string("denoise: ") + method.name + " does not run on tiles: give the whole image");
  if (method.nonlocal_fusion)
    throw std::invalid_argument(std::string("denoise: ") + method.name +
                                " weighs its two estimates once for the whole image: give the whole image, or "
                                "method fast for strips");
  if (noise.kind != Noise::Kind::gaussian && noise.kind != Noise::Kind::camera)
    throw std::invalid_argument("denoise: an image in strips needs its gaussian sigma or camera noise given");
  const double range = format.data_range > 0.0 ? format.data_range : default_range(format.type);
  const RunNoise given = run_noise(noise, range);
  const CameraNoise* camera = given.camera ? &*given.camera : nullptr;
  // The first channel's deviation times the strength serves as sigma for camera noise; the other
  // channels follow through the factors denoise_strips() derives from `camera`.
  const NoiseModel model = camera ? gaussian_noise(camera->sigmas[0] * settings.strength)
                                  : strengthened(given.model, settings.strength);
  const bool clip = settings.clip_correction && !(camera && camera->stabilised);
  // The plan: the strips in flight and, with the clipping correction, its first pass, whose
  // strips are kept for the tiles when that leaves as many tiles at once.
  FileRun run;
  run.nx = format.width;
  run.ny = format.height;
  run.nc = format.channels + format.extra_channels;
  run.colours = format.channels;
  run.input_bytes = sizeof(float);
  run.output_bytes = 0;
  run.held = false;
  // The same test as in denoise_strips(), with the same conversion to float, so that the memory
  // plan counts a first pass exactly when one is made.
  run.first_pass = clip && static_cast<float>(model.sigma) > 0.0f;
  const std::uint64_t budget = budget_of(settings.memory_budget);
  const TileGrid grid = tile_grid(run.nx, run.ny);
  // Captures `run` by reference, so each call plans with the value run.kept has at that moment.
  const auto tiled = [&] {
    return plan_tiled_run(grid, run.colours, method, settings.threads, tiled_image_bytes(run), budget,
                          format.extra_channels, kFixedRunBytes, around_denoising(run));
  };
  const double k = to_scale(range);
  // Yields true for 8-bit input with range 255, where each sample arrives as a whole number that a
  // byte can hold. With another range the scaled values may have fractions, and floats are kept.
  StripPlan plan;
  // 8-bit samples are whole numbers on the 0-255 scale only in their own range.
  plan.bytes = format.type == SampleType::u8 && k == 1.0;
  if (run.first_pass) {
    // Plans once without the kept strips and once with them. If 8 tiles run at once without and 6
    // with, the strips aren't kept and the source is read a second time; if the number is the
    // same, one read is enough.
    const std::size_t without = tiled().workers;
    run.kept = kept_strip_bytes(run.nx, run.ny, run.nc, plan.bytes);
    plan.keep = tiled().workers == without;
    if (!plan.keep) run.kept = 0;
  }
  // Planned again after the choice, so that the tiles and threads match the memory really used.
  const TiledPlan tiles = tiled();
  if (tiles.workers == 0) throw TooLargeForMemory("denoising it", tiles.total, budget);
  plan.threads = tiles.threads;
  // The strips on the 0-255 scale.
  StripFormat scaled = format;
  scaled.data_range = 255.0;
  // Scales the colour samples, which come first in the strip, and leaves the extra channel's
  // values as they are. At a range of 255 the caller's source is used directly.
  const StripSource from = k == 1.0 ? source : StripSource([&](std::size_t y, std::size_t rows) {
    std::vector<float> strip = source(y, rows);
    std::for_each(strip.begin(), strip.begin() + format.channels * rows * format.width,
                  [k](float& v) { v = static_cast<float>(v * k); });
    return strip;
  });
  std::vector<float> back;
  const StripSink to = k == 1.0 ? sink : StripSink([&](std::size_t y, std::size_t rows, const float* strip) {
    // The strip is const, so it is copied before it is scaled back. The buffer lives outside the
    // lambda and is reused from strip to strip.
    back.assign(strip, strip + (format.channels + format.extra_channels) * rows * format.width);
    std::for_each(back.begin(), back.begin() + format.channels * rows * format.width,
                  [k](float& v) { v = static_cast<float>(v / k); });
    sink(y, rows, back.data());
  });
  // Uses the caller's own source and sink rather than the scaling ones, so the samples pass
  // through without rounding.
  if (!(static_cast<float>(model.sigma) > 0.0f)) {
    // Nothing measured to remove (a camera estimate of a flat image): the strips as they are.
    for (std::size_t y = 0; y < format.height; y += kPassRows) {
      const std::size_t rows = std::min(kPassRows, format.height - y);
      const std::vector<float> strip = source(y, rows);
      check_planes(strip.data(), format.channels * rows * format.width, range);
      sink(y, rows, strip.data());
    }
  } else {
    denoise_strips(scaled, from, to, static_cast<float>(model.sigma), clip, method, settings.chroma,
                   plan, settings.progress, camera);
  }
  NoiseReport report;
  // Nothing is estimated on strips, so the report repeats the noise the caller gave.
  report.noise = noise;
  return report;
}

}  // namespace pyrclean
