// camera_noise.h - the noise of a photograph as a camera or phone delivers it, measured and
// denoised: a level that follows brightness through the tone curve (noise_level.h), and a level
// of its own for each channel of the denoiser's opponent space, measured over all scales, so that
// a JPEG's luminance (part of its finest scale quantised away) and its 4:2:0 chroma (no finest
// scale at all, a half or a third of the luminance's level) each get theirs.
#ifndef PYRCLEAN_DENOISE_CAMERA_NOISE_H
#define PYRCLEAN_DENOISE_CAMERA_NOISE_H

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "denoise/denoise.h"
#include "denoise/denoise_image.h"
#include "denoise/noise_level.h"
#include "denoise/transfer_curve.h"

namespace pyrclean {

// The measured noise of an image.
//   levels       the deviation against brightness on the file's samples (all planes pooled),
//                measured at `level_scale` (2 when the finest scale has lost its noise)
//   stabilised   the curve varies by more than kStabiliseSpread over the image's brightness: the
//                image is denoised through its StabilisingTransform (the curve is the physical
//                model's, levels.curve.linear set, where the file's transfer curve allowed it)
//   sigmas       the deviation of each channel in the domain the denoiser sees (after the
//                transform when stabilised; 0-255 scale): grey [0]; colour the opponent space's
//                luminance, then its two colour-difference channels
//   channels     each channel's deviations by Haar scale and its RMS (noise_by_scale)
//   coloured     the channel's noise is not white: denoised under the spectrum its scales give
//                (noise_spectrum), its deviation the RMS over the scales (the luminance: over
//                scales 1-2). A colour-difference channel whose finest scale holds under
//                0.8 of the next; the luminance likewise, but only with chroma_subsampled
//   fallback     under 3 levels (dark or clipped pictures) and chroma not subsampled: the
//                model of estimate_noise (its pooled sigma or Poisson-Gaussian line), under
//                which the image is denoised instead
//   fine_detail_removed  the luminance's finest scale holds under 0.8 of the noise of
//                the next (a JPEG, resampling or filtering): the noise is not white
//   chroma_subsampled    the colour-difference channels' finest scale holds under
//                0.4 of their next scale's noise (4:2:0 or 4:2:2 chroma)
struct CameraNoise {
  NoiseLevelFit levels;
  int level_scale = 1;
  bool stabilised = false;
  std::array<double, 3> sigmas{};
  std::vector<ChannelNoiseLevel> channels;
  std::array<bool, 3> coloured{};
  std::optional<NoiseModel> fallback;
  bool fine_detail_removed = false;
  bool chroma_subsampled = false;
};

constexpr double kStabiliseSpread = 1.35;

// Measures the noise of nc (1 or 3) planes of nx x ny samples on the 0-255 scale (an integer
// file's samples lie in 0-255; samples at or beyond 0 or 255 are taken as clipped). `sampling`,
// when known, sets chroma_subsampled instead of the data (subsampled, a JPEG's header: its
// colour-difference deviations are taken 1.2 times what their scales read). `transfer`, the
// file's tone curve when it says one (not for a JPEG, whose quantisation leaves noise no sensor
// model describes): a stabilised image whose chroma is not subsampled gets the physical model's
// curve (physical_noise_curve) when its fit holds.
// Throws: std::invalid_argument unless nc is 1 or 3 and nx, ny >= 64, or for samples out of
// range (samples_in_range); std::bad_alloc (about 12 bytes a sample beyond a copy of the image).
CameraNoise estimate_camera_noise(const float* samples, std::size_t nx, std::size_t ny,
                                  std::size_t nc,
                                  ChromaSampling sampling = ChromaSampling::unknown,
                                  const TransferCurve& transfer = TransferCurve());

// estimate_camera_noise taken apart, so that the parts of an image cut in chunks can be
// measured apart and the estimate made from all their records (the same doubles; the whole
// image is measured through the same steps). A part is a rectangle of the image's pixels, measured
// from its samples and those within 16 pixels of it (noise_level.h's records).
//   camera_records         a part's records in the plain domain (opponent space for colour, no
//                          transform): each channel's blocks by scale, and each plane's level
//                          blocks at scales 1-3
//   camera_levels          from every part's records: the levels, level_scale, stabilised and
//                          fine_detail_removed of estimate_camera_noise
//   camera_domain_records  a part's blocks by scale in the domain the denoiser sees (through
//                          the transform of those levels when stabilised; else the plain
//                          records are these)
//   camera_noise_from      the estimate from camera_levels' result and every part's domain
//                          records; `plain_sigma` and `plain_model` give estimate_sigma and
//                          estimate_noise(..., 0).model of the whole image when it needs them
struct CameraRecords {
  NoiseScaleRecords plain;
  LevelBlockRecords levels;
};

// Pre: nc 1 or 3; the image at least 64 x 64. Throws: as level_block_records.
CameraRecords camera_records(const float* samples, const SampleRegion& region, std::size_t nc,
                             const PixelRange& part);
// Throws: std::invalid_argument for no parts.
CameraNoise camera_levels(const std::vector<const CameraRecords*>& parts);
NoiseScaleRecords camera_domain_records(const float* samples, const SampleRegion& region, std::size_t nc,
                                        const PixelRange& part, const CameraNoise& levels);
CameraNoise camera_noise_from(CameraNoise levels, const std::vector<const NoiseScaleRecords*>& domain,
                              std::size_t nc, ChromaSampling sampling,
                              const std::function<double()>& plain_sigma,
                              const std::function<NoiseModel()>& plain_model);

// Each channel's deviation factor against the luminance's (sigmas[c] / sigmas[0]; 1 when that is
// 0) and, for a channel whose noise is not white (coloured), its noise spectrum (noise_spectrum
// of its scales; an empty plane for white noise), as the engine takes them
// (DenoiseSettings::channel_factors and ::spectra).
struct CameraChannels {
  std::array<float, 3> factors = {1.0f, 1.0f, 1.0f};
  std::array<Plane, 3> spectra;
  // The spectra as DenoiseSettings::spectra names them (nullptr: white), valid while this lives.
  std::array<const Plane*, 3> spectrum_pointers() const;
};
// Pre: nc is 1 or 3. Throws: std::bad_alloc.
CameraChannels camera_channels(const CameraNoise& noise, std::size_t nc);

// Denoises the samples in place under `noise` with settings.method, on the library's tile grid
// when the method is tiled (denoise_image_tiled, as pyrdenoise runs it), else whole: under
// noise.fallback when set (its figures scaled for `strength`); through the stabilising
// transform of noise.levels.curve when noise.stabilised, else as clipped Gaussian noise
// (denoise_under_model, clip correction as settings say), each channel with its own deviation
// times `strength` (settings.chroma_factor also applies to the colour-difference channels).
// `progress`, when given, receives (steps done, steps): tiles on the tile grid, bands of all
// channels on the whole image (settings.on_band is then not called).
// Throws: as denoise_image.
void denoise_camera_noise(float* samples, std::size_t nx, std::size_t ny, std::size_t nc,
                          const CameraNoise& noise, const DenoiseSettings& settings,
                          double strength = 1.0,
                          const std::function<void(std::size_t, std::size_t)>& progress = nullptr);

// Moves samples[0 .. count) through the stabilising transform of `curve` (each sample on its
// own, in runs on `threads` threads; 0: the OpenMP default), runs `denoise` on them there, and
// takes every sample back through the transform's inverse. The result does not depend on the
// threads. Throws: as StabilisingTransform's constructor and `denoise`.
void denoise_stabilised(float* samples, std::size_t count, const NoiseLevelFunction& curve,
                        int threads, const std::function<void()>& denoise);

}  // namespace pyrclean

#endif
