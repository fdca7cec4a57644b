#include "app/denoise_image.h"

#include <climits>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "app/color.h"
#include "app/frontend.h"
#include "denoise/engine.h"

int number_of_scales(std::size_t nx, std::size_t ny) {
  const double d = static_cast<double>(nx > ny ? nx : ny);
  const int nsc = static_cast<int>(std::ceil(std::log10(d) / 0.3010299956639812 - 4.0));
  return nsc < 1 ? 1 : nsc;
}

namespace {

// Hands the engine's per-call band counts on with the channel they belong to.
struct ChannelProgress {
  const DenoiseSettings* settings;
  std::size_t channel, channels;
};

void report_band(void* context, int done, int total) {
  const ChannelProgress* p = static_cast<const ChannelProgress*>(context);
  p->settings->on_band(p->settings->context, p->channel, p->channels, done, total);
}

}  // namespace

void denoise_image(float* samples, std::size_t nx, std::size_t ny, std::size_t nc, float sigma,
                   const DenoiseSettings& settings) {
  if (nc != 1 && nc != 3) throw std::invalid_argument("denoise_image: an image has 1 or 3 channels");
  if (nx == 0 || ny == 0) throw std::invalid_argument("denoise_image: the image is empty");
  if (nx > INT_MAX / ny / nc) throw std::invalid_argument("denoise_image: the image is too large");

  MatrixList channels = split_channels(samples, nx, ny, nc);

  const int width = static_cast<int>(nx), height = static_cast<int>(ny);
  if (nc == 3) ColorTransform(channels, width, height, 1);
  // The best method: 8 orientations, the high-pass residual split into oriented bands, the
  // log-domain posterior and the DCT-Wiener second stage. The other modes keep the classic method.
  const bool best = settings.mode == ESTIMATOR_BEST;
  const int Nor = best ? 8 : 4;
  EngineOptions engine;
  engine.mode = settings.mode;
  engine.oriented_highpass = best;
  engine.second_stage = best;
  engine.threads = settings.threads;
  engine.progress = settings.progress;
  ChannelProgress progress = {&settings, 0, nc};
  if (settings.on_band) {
    engine.on_band = report_band;
    engine.context = &progress;
  }
  engine.timing = settings.timing;
  // The channels share the noise: its covariances are measured on the first channel only.
  NoiseCovariances noise;
  engine.noise_cache = &noise;
  const Matrix whiteSpectrum(ny, std::vector<float>(nx, 1.0f));
  int blockSize[2] = {3, 3};
  const int Nsc = number_of_scales(nx, ny);
  for (std::size_t c = 0; c < nc; ++c) {
    progress.channel = c;
    denoi_BLS_GSM(channels[c], sigma, whiteSpectrum, blockSize, 1, 1, Nsc, Nor, engine);
  }
  if (nc == 3) ColorTransform(channels, width, height, -1);

  join_channels(channels, samples, nx, ny);
}
