// run.h - the parts of the run policy of denoise.h for the library's own front ends (pyrdenoise
// plans a file's memory from its header and reads its samples itself; the Python module checks
// its keywords first) and for the tests. Everything here works on the library's 0-255 scale:
// colour planes of floats, channel-major then row-major (PlanarImage layout), and NoiseModel.
#ifndef PYRCLEAN_DENOISE_RUN_H
#define PYRCLEAN_DENOISE_RUN_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "denoise/camera_noise.h"
#include "denoise/denoise.h"
#include "denoise/memory.h"
#include "denoise/method.h"
#include "denoise/noise_model.h"

namespace pyrclean {

// The method a Settings names. Throws: std::invalid_argument "method must be best, posterior or
// map, not 'x'" for any other name.
const Method& settings_method(const Settings& settings);

// The factor from a view's units to the 0-255 scale: 255 / range.
double to_scale(double range);

// A given Noise on the 0-255 scale of a view of that range (sigma * k, a * k, b * k^2), and a
// model back in the view's units. Throws: std::invalid_argument for Noise::estimated or figures
// out of range (gaussian_noise, poisson_gaussian_noise).
NoiseModel scaled_noise(const Noise& noise, double range);
Noise view_noise(const NoiseModel& model, double range);

// The model with its deviation multiplied by `strength` (its variance by strength^2).
// Throws: std::invalid_argument when that takes a Poisson-Gaussian model out of its range.
NoiseModel strengthened(NoiseModel model, double strength);

// The noise of a run on the 0-255 scale: a model, or (when `camera` is set) what the
// camera-noise estimate measured, under which the image is denoised instead.
struct RunNoise {
  NoiseModel model;
  std::optional<CameraNoise> camera;
};

// The run policy's estimate with its warnings. NoiseChoice::automatic on 1 or 3 planes of at
// least 64 x 64 pixels: the camera-noise estimate (estimate_camera_noise with the file's
// `sampling`), or its fallback model with estimate_noise's warnings when it names one; its
// warnings are those that still apply (below_quantisation: its noise RMS under half of
// sample_step; fine_detail_removed: the luminance's finest scale lost and its noise taken as
// white). Otherwise estimate_noise's model and warnings (sample_step as there).
// Pre: nx, ny >= 2. Throws: as estimate_noise and estimate_camera_noise.
// `camera_fallback`: the camera-noise estimate was taken and named its fallback model.
struct RunEstimate {
  RunNoise noise;
  std::vector<NoiseWarning> warnings;
  bool camera_fallback = false;
};
// `transfer`: the file's tone curve when it says one and is no JPEG (estimate_camera_noise).
RunEstimate estimate_run_noise(const float* planes, std::size_t nx, std::size_t ny, std::size_t nc,
                               double sample_step, NoiseChoice choice, ChromaSampling sampling,
                               const TransferCurve& transfer = TransferCurve());

// Given noise on the 0-255 scale of a view of that range (scaled_noise; a camera estimate's
// curve, deviations and scales times 255 / range), and back in the view's units.
// Throws: std::invalid_argument for Noise::estimated or figures out of range (a camera
// estimate's: a curve of unequal lengths, x not ascending or deviations not finite and above 0,
// stabilised without a curve, deviations not finite or negative, scales neither empty nor
// kScales deviations above 0).
RunNoise run_noise(const Noise& noise, double range);
Noise view_noise(const RunNoise& noise, double range);

// The noise RMS of each channel in the file's samples (grey [0]; colour the opponent channels)
// a camera estimate stands for: its deviations, or for a stabilised image each times the RMS
// over the samples (every `step`th of `count` planar samples on the 0-255 scale) of the curve's
// deviation over the transform's gain; [3] is the RMS over the nc channels. (Step 1 takes
// samples already gathered from every 7th, as a chunked estimate does.)
std::array<double, 4> camera_file_sigmas(const CameraNoise& noise, std::size_t nc,
                                         const float* planes, std::size_t count, std::size_t step = 7);

// The colour planes of a view on the 0-255 scale, read in plane, row, sample order: sample s
// becomes float(s * 255 / range). Throws: std::invalid_argument for a view that breaks its
// contract (denoise.h); SampleOutOfRange for the first sample not finite or beyond
// kMaxSampleMagnitude on the 0-255 scale.
std::vector<float> read_planes(const ImageView& view);

// Writes planes on the 0-255 scale into a view of the same size: v * range / 255, rounded half up
// and clamped for the integer types (NaN: 0).
void write_planes(const float* planes, const ImageView& out);

// The first sample not finite or beyond kMaxSampleMagnitude among `count`; throws
// SampleOutOfRange with its value and the bound on the scale of `range` (255: the 0-255 scale).
void check_planes(const float* planes, std::size_t count, double range);

// The clipping correction's decision (denoise.h): `allowed` and, for the integer types, always
// (denoise_under_model corrects only when a sample lies at a bound); for floats, when every
// sample lies within [0, 255] and some at 0 or 255.
bool corrects_clipping(const float* planes, std::size_t count, SampleType type, bool allowed);
// The same decision made over strips: add() each, then the result.
class ClipDecision {
 public:
  explicit ClipDecision(SampleType type) : integer_(type == SampleType::u8 || type == SampleType::u16) {}
  void add(const float* samples, std::size_t count);
  bool clipped() const { return at_bound_ && (integer_ || !beyond_); }

 private:
  bool integer_, at_bound_ = false, beyond_ = false;
};

// How a run on planes held in memory goes: on the tile grid (tiled methods) or whole, the threads
// the plan gives, and its figures.
struct RunPlan {
  bool tiled = false;
  int threads = 0;
  std::uint64_t needed = 0, budget = 0;
  TiledPlan tiles;  // a tiled run's
};

// The plan of a run on nx x ny pixels of `colours` planes held as floats, within `budget` bytes
// (0: available_memory()). Throws: TooLargeForMemory("denoising it", ...) when not even one
// tile worker, or the whole image, fits.
RunPlan plan_held_run(std::size_t nx, std::size_t ny, std::size_t colours, const Method& method,
                      int threads, std::uint64_t budget);

// Denoises the planes in place under `model` (on the 0-255 scale, the strength applied) as the
// plan says: gaussian noise of deviation 0 is left as it is; `clip` as corrects_clipping gives it;
// progress in tiles (tiled) or bands of all channels (whole).
// Throws: as denoise_image; std::bad_alloc.
void denoise_planes(float* planes, std::size_t nx, std::size_t ny, std::size_t colours,
                    const NoiseModel& model, bool clip, const Method& method, const RunPlan& plan,
                    double chroma, const std::function<void(std::size_t, std::size_t)>& progress);

// The method of settings on the whole image (no tile grid) for white Gaussian noise of deviation
// sigma, as pyrclean's experiment runs its methods: fused_denoise (denoise/nonlocal_fusion.h)
// for a method with the non-local fusion, else denoise_image; settings.on_band sees
// denoise_image's bands (a fused run reports none). Throws: as denoise_image; std::bad_alloc.
void denoise_whole(float* samples, std::size_t nx, std::size_t ny, std::size_t nc, float sigma,
                   const DenoiseSettings& settings);

// Whether the fused method takes each channel's level and spectrum of a camera-noise estimate
// (its noise white in every channel), or the luminance's level as white noise in every channel
// (a channel's spectrum, the finest scale's noise gone, chroma subsampled: a JPEG's noise).
bool fusion_takes_channels(const CameraNoise& camera);

// The same under a run's noise, the strength not yet applied (strengthened for a model): a
// camera estimate through denoise_camera_noise (its order of operations, on the tile grid for a
// tiled plan), each channel with its deviation and spectrum.
// Throws: as above; std::invalid_argument when the strength takes a model out of its range.
void denoise_planes(float* planes, std::size_t nx, std::size_t ny, std::size_t colours,
                    const RunNoise& noise, double strength, bool clip, const Method& method,
                    const RunPlan& plan, double chroma,
                    const std::function<void(std::size_t, std::size_t)>& progress);

// The bytes the clipping correction's first pass keeps of a streamed image of nx x ny x nc
// samples (colour and extra channels), as bytes when `bytes` (8-bit samples) or as floats.
std::uint64_t kept_strip_bytes(std::size_t nx, std::size_t ny, std::size_t nc, bool bytes);

// How a streamed run goes: its threads, whether the first pass keeps its strips, and whether it
// keeps them as bytes (8-bit samples, whole numbers on the 0-255 scale).
struct StripPlan {
  int threads = 0;
  bool keep = false, bytes = false;
};

// The streamed run of denoise.h under Gaussian noise of deviation sigma (0-255 scale, the
// strength applied), with the strips on the 0-255 scale (format.data_range 255). With `clip` the
// first pass reads every strip once (checking its samples) and decides the correction with
// ClipDecision; the tiles then take the kept strips or read the source again.
// Throws: SampleOutOfRange for a sample of a strip; as denoise_image_strips.
// `camera`, when given, is the noise instead (sigma its luminance's deviation times the
// strength): each channel gets its deviation and spectrum, and a stabilised image's strips go
// through its transform per sample as read and back as written (no clipping correction: the
// transform's inverse includes the clipping).
void denoise_strips(const StripFormat& format, const StripSource& source, const StripSink& sink,
                    float sigma, bool clip, const Method& method, double chroma,
                    const StripPlan& plan,
                    const std::function<void(std::size_t, std::size_t)>& progress,
                    const CameraNoise* camera = nullptr);

}  // namespace pyrclean

#endif
