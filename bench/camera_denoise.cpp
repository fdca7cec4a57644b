// pyrclean_camera_denoise: a whole image file denoised under its measured camera noise
// (denoise/camera_noise.h), with the pyramid method fast alone (pyrdenoise's default, best, fuses
// it with block matching), for bench/camera_noise.py to measure beside it.
//
//   pyrclean_camera_denoise [-j N] [-q] [--transfer CURVE] INPUT OUTPUT
//   pyrclean_camera_denoise [-j N] [--transfer CURVE] --estimate-only --json INPUT
//
// The first form writes OUTPUT in the input's depth (grey or colour, no alpha); the second
// prints one JSON line: the noise RMS per channel in the file ("sigmas", grey one, colour
// luminance and both colour-difference channels; for a stabilised image the RMS over its samples
// of the deviation the transform's curve gives them) and in the denoised domain,
// whether the image is stabilised, the noise curve, the flags.
//
// --transfer srgb | linear | G (a gamma) tells the estimate the file's tone curve, whatever the
// file says (none by default): where its fit holds, the physical model (physical_noise.h); the
// JSON then gives "physical": [a, b], in linear light on the 0-255 scale.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "denoise/camera_noise.h"
#include "denoise/method.h"
#include "io/image_file.h"
#include "io/jpeg_read.h"

using namespace pyrclean;

namespace {

// The file's noise RMS a channel's level stands for: the fallback model's RMS over the samples
// when there is one; in the stabilised domain the deviation sigma there is sigma / k * curve(y)
// at a sample y, so the RMS over the samples.
double file_sigma(const CameraNoise& noise, std::size_t c, const std::vector<float>& samples) {
  if (noise.fallback) {
    double sum = 0.0;
    std::size_t count = 0;
    const NoiseModel& m = *noise.fallback;
    for (std::size_t k = 0; k < samples.size(); k += 7, ++count)
      sum += m.kind == NoiseKind::gaussian ? m.sigma * m.sigma : std::max(m.a * samples[k] + m.b, 0.0);
    return std::sqrt(sum / static_cast<double>(count));
  }
  if (!noise.stabilised) return noise.sigmas[c];
  const StabilisingTransform t(noise.levels.curve);
  // Every 7th sample is enough for the mean.
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t k = 0; k < samples.size(); k += 7, ++count) sum += std::pow(noise.levels.curve.at(samples[k]), 2);
  return noise.sigmas[c] / t.deviation() * std::sqrt(sum / static_cast<double>(count));
}

void print_json(const CameraNoise& noise, std::size_t nc, const std::string& name,
                const std::vector<float>& samples) {
  const char* model = noise.fallback ? (noise.fallback->kind == NoiseKind::poisson_gaussian
                                            ? "fallback poisson-gaussian"
                                            : "fallback gaussian")
                     : noise.stabilised ? "stabilised" : "gaussian";
  std::printf("{\"input\":\"%s\",\"noise\":\"%s\",\"sigmas\":[", name.c_str(), model);
  for (std::size_t c = 0; c < nc; ++c) std::printf("%s%.4f", c ? "," : "", file_sigma(noise, c, samples));
  std::printf("],\"domain_sigmas\":[");
  for (std::size_t c = 0; c < nc; ++c) std::printf("%s%.4f", c ? "," : "", noise.sigmas[c]);
  std::printf("],\"by_scale\":[");
  for (std::size_t c = 0; c < nc; ++c)
  {
    std::printf("%s[", c ? "," : "");
    for (std::size_t s = 0; s < noise.channels[c].by_scale.size(); ++s)
      std::printf("%s%.3f", s ? "," : "", noise.channels[c].by_scale[s]);
    std::printf(",%.3f]", noise.channels[c].rms);
  }
  std::printf("],\"curve\":[");
  for (std::size_t k = 0; k < noise.levels.curve.x.size(); ++k)
    std::printf("%s[%.2f,%.3f]", k ? "," : "", noise.levels.curve.x[k], noise.levels.curve.sigma[k]);
  std::printf("]");
  if (const std::optional<LinearLightNoise>& m = noise.levels.curve.linear) std::printf(",\"physical\":[%.6g,%.6g]", m->a, m->b);
  std::printf(",\"fine_detail_removed\":%s,\"chroma_subsampled\":%s}\n",
              noise.fine_detail_removed ? "true" : "false", noise.chroma_subsampled ? "true" : "false");
}

// A JPEG's chroma sampling from its frame header; unknown for other files.
ChromaSampling chroma_sampling(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 4 || bytes[0] != 0xff || bytes[1] != 0xd8) return ChromaSampling::unknown;
  const JpegLayout layout = jpeg_layout(bytes.data(), bytes.size());
  if (layout.components != 3) return ChromaSampling::unknown;
  return layout.chroma_columns > 1 || layout.chroma_rows > 1 ? ChromaSampling::subsampled
                                                              : ChromaSampling::full;
}

}  // namespace

int main(int argc, char** argv) {
  bool estimate_only = false, quiet = false;
  std::string files[2];
  TransferCurve transfer;
  int nfiles = 0, threads = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-j" && i + 1 < argc) threads = std::atoi(argv[++i]);
    else if (a == "-q") quiet = true;
    else if (a == "--estimate-only") estimate_only = true;
    else if (a == "--json") continue;
    else if (a == "--transfer" && i + 1 < argc) {
      const std::string curve = argv[++i];
      transfer = curve == "srgb" ? srgb_transfer() : gamma_transfer(curve == "linear" ? 1.0 : std::atof(curve.c_str()));
    }
    else if (nfiles < 2) files[nfiles++] = a;
  }
  if (nfiles != (estimate_only ? 1 : 2)) {
    std::fprintf(stderr, "usage: pyrclean_camera_denoise [-j N] [-q] INPUT OUTPUT | --estimate-only --json INPUT\n");
    return 2;
  }
  try {
    if (threads > 0) omp_set_num_threads(threads);
    DecodedImage image = read_image_file(files[0]);
    const std::size_t nx = image.info.width, ny = image.info.height, nc = image.info.channels;
    if (image.info.alpha_channel >= 0 || (nc != 1 && nc != 3)) {
      std::fprintf(stderr, "pyrclean_camera_denoise: grey or colour images without alpha only\n");
      return 1;
    }
    const CameraNoise noise =
        estimate_camera_noise(image.samples.data(), nx, ny, nc, chroma_sampling(files[0]), transfer);
    if (estimate_only) {
      print_json(noise, nc, files[0], image.samples);
      return 0;
    }
    if (!quiet) print_json(noise, nc, files[0], image.samples);
    DenoiseSettings settings;
    settings.method = *find_method("fast");
    settings.threads = threads;
    settings.clip_correction = true;
    denoise_camera_noise(image.samples.data(), nx, ny, nc, noise, settings);
    write_image_file(files[1], image, WriteSettings());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pyrclean_camera_denoise: %s\n", e.what());
    return 1;
  }
  return 0;
}
