// The library's entry point (denoise.h): every form of the call gives the same floats for the
// same samples, the clipping correction follows the samples and data_range whatever their type,
// an estimate fed back is the estimated run, and the refusals come before anything is written.
// The default estimate on photographs' noise (the camera-noise estimate): each channel of
// 4:2:0-like colour measured and denoised, a tone-curved Poisson-Gaussian image denoised better
// than under the plain estimate, and the same run whole, tiled and streamed.
#include "denoise/denoise.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "denoise/color.h"
#include "denoise/noise_estimate.h"
#include "denoise/nonlocal_fusion.h"
#include "denoise/run.h"
#include "tests/support/program.h"

using namespace pyrclean;

namespace {

// A noisy 8-bit image, interleaved, clipped at 0 and 255 (the test image spans the range).
std::vector<std::uint8_t> noisy_bytes(std::size_t nx, std::size_t ny, std::size_t nc, float sigma) {
  const std::vector<float> clean = testing_support::test_image(nx, ny, nc);
  std::mt19937 gen(7);
  std::normal_distribution<float> noise(0.0f, sigma);
  std::vector<std::uint8_t> bytes(nx * ny * nc);
  for (std::size_t c = 0; c < nc; ++c)
    for (std::size_t i = 0; i < nx * ny; ++i) {
      const float v = std::round(clean[c * nx * ny + i] * 1.1f - 12.0f + noise(gen));
      bytes[i * nc + c] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  return bytes;
}

// The result of a run as planar floats on the 0-255 scale.
std::vector<float> planar_result(const ImageView& in, const Noise& noise, const Settings& settings) {
  std::vector<float> out(in.width * in.height * in.channels);
  denoise(in, ImageView::planar(out.data(), SampleType::f32, in.width, in.height, in.channels, 255.0),
          noise, settings);
  return out;
}

// The same run in strips of `rows` rows read from the planar floats of the 8-bit image.
std::vector<float> streamed_result(const std::vector<std::uint8_t>& bytes, std::size_t nx, std::size_t ny,
                                   std::size_t nc, const Noise& noise, const Settings& settings,
                                   double range = 255.0) {
  StripFormat format;
  format.width = nx;
  format.height = ny;
  format.channels = nc;
  format.type = SampleType::u8;
  format.data_range = range;
  std::vector<float> out(nx * ny * nc);
  const StripSource source = [&](std::size_t y, std::size_t rows) {
    std::vector<float> strip(nc * rows * nx);
    for (std::size_t c = 0; c < nc; ++c)
      for (std::size_t i = 0; i < rows * nx; ++i) strip[c * rows * nx + i] = bytes[(y * nx + i) * nc + c];
    return strip;
  };
  const StripSink sink = [&](std::size_t y, std::size_t rows, const float* strip) {
    for (std::size_t c = 0; c < nc; ++c)
      for (std::size_t i = 0; i < rows * nx; ++i)
        out[(c * ny + y) * nx + i] = static_cast<float>(strip[c * rows * nx + i] * 255.0 / range);
  };
  denoise(format, source, sink, noise, settings);
  return out;
}

Settings with(const char* method, int threads) {
  Settings s;
  s.method = method;
  s.threads = threads;
  return s;
}

TEST(Run, EveryFormOfTheCallGivesTheSameFloats) {
  // 400 columns: two tiles across, so the streamed run's first pass and kept strips are used.
  struct Case {
    const char* method;
    std::size_t nx, ny, nc;
  } cases[] = {{"fast", 400, 40, 1}, {"posterior", 70, 50, 3}, {"map", 60, 44, 3}};
  for (const Case& k : cases) {
    std::vector<std::uint8_t> bytes = noisy_bytes(k.nx, k.ny, k.nc, 20.0f);
    const ImageView view = ImageView::interleaved(bytes.data(), SampleType::u8, k.nx, k.ny, k.nc);
    const Noise noise = Noise::gaussian(20.0);
    const std::vector<float> expected = planar_result(view, noise, with(k.method, 1));
    SCOPED_TRACE(k.method);
    EXPECT_EQ(planar_result(view, noise, with(k.method, 4)), expected);

    // The rows upside down, seen through a negative row stride.
    std::vector<std::uint8_t> flipped(bytes.size());
    const std::size_t row = k.nx * k.nc;
    for (std::size_t y = 0; y < k.ny; ++y)
      std::memcpy(&flipped[(k.ny - 1 - y) * row], &bytes[y * row], row);
    ImageView upside = ImageView::interleaved(flipped.data() + (k.ny - 1) * row, SampleType::u8, k.nx, k.ny, k.nc);
    upside.row_stride = -upside.row_stride;
    EXPECT_EQ(planar_result(upside, noise, with(k.method, 3)), expected);

    // Planar floats inside a larger buffer (region), denoised in place.
    const std::size_t big = (k.nx + 3) * (k.ny + 2);
    std::vector<float> frame(big * k.nc, -1.0f);
    ImageView whole = ImageView::planar(frame.data(), SampleType::f32, k.nx + 3, k.ny + 2, k.nc, 255.0);
    const ImageView inner = whole.region(2, 1, k.nx, k.ny);
    for (std::size_t c = 0; c < k.nc; ++c)
      for (std::size_t y = 0; y < k.ny; ++y)
        for (std::size_t x = 0; x < k.nx; ++x)
          frame[c * big + (y + 1) * (k.nx + 3) + x + 2] = bytes[(y * k.nx + x) * k.nc + c];
    denoise(inner, inner, noise, with(k.method, 2));
    for (std::size_t c = 0; c < k.nc; ++c)
      for (std::size_t y = 0; y < k.ny; ++y)
        for (std::size_t x = 0; x < k.nx; ++x)
          ASSERT_EQ(frame[c * big + (y + 1) * (k.nx + 3) + x + 2], expected[(c * k.ny + y) * k.nx + x]);
    EXPECT_EQ(frame[0], -1.0f);  // outside the region: untouched

    // Returned as a new image of the input's type: the results rounded.
    const ImageBuffer returned = denoise(view, noise, with(k.method, 2));
    const auto* got = static_cast<const std::uint8_t*>(returned.view().data);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const float v = expected[(i % k.nc) * k.nx * k.ny + i / k.nc];
      ASSERT_EQ(got[i], static_cast<std::uint8_t>(std::floor(std::min(255.0f, std::max(0.0f, v)) + 0.5f)));
    }

    if (find_method(k.method)->tiled) {
      for (const int threads : {1, 4}) EXPECT_EQ(streamed_result(bytes, k.nx, k.ny, k.nc, noise, with(k.method, threads)), expected);
      // 8-bit samples of a range of their own (no longer whole numbers on the 0-255 scale).
      const ImageView ranged = ImageView::interleaved(bytes.data(), SampleType::u8, k.nx, k.ny, k.nc, 200.0);
      const std::vector<float> in_memory = planar_result(ranged, noise, with(k.method, 2));
      const std::vector<float> strips = streamed_result(bytes, k.nx, k.ny, k.nc, noise, with(k.method, 2), 200.0);
      ASSERT_EQ(strips.size(), in_memory.size());
      for (std::size_t i = 0; i < strips.size(); ++i) ASSERT_NEAR(strips[i], in_memory[i], 1e-3f) << i;
    }
  }
}

TEST(Run, TheClippingCorrectionFollowsTheSamplesNotTheirType) {
  const std::size_t nx = 64, ny = 48, nc = 3;
  std::vector<std::uint8_t> bytes = noisy_bytes(nx, ny, nc, 15.0f);
  const Noise u8_noise = Noise::gaussian(15.0), unit_noise = Noise::gaussian(15.0 / 255.0);
  const ImageView u8 = ImageView::interleaved(bytes.data(), SampleType::u8, nx, ny, nc);
  const std::vector<float> corrected = planar_result(u8, u8_noise, with("fast", 2));
  Settings off = with("fast", 2);
  off.clip_correction = false;
  const std::vector<float> plain = planar_result(u8, u8_noise, off);
  ASSERT_NE(corrected, plain);

  // The same samples as floats of 0-1: clipped data, corrected as the 8-bit image is.
  std::vector<double> unit(bytes.begin(), bytes.end());
  for (double& v : unit) v /= 255.0;
  const ImageView floats = ImageView::interleaved(unit.data(), SampleType::f64, nx, ny, nc, 1.0);
  EXPECT_EQ(planar_result(floats, unit_noise, with("fast", 2)), corrected);
  EXPECT_EQ(planar_result(floats, unit_noise, off), plain);

  // One sample beyond the range: high dynamic range data, which no correction clamps.
  unit[5] = 1.5;
  std::vector<float> hdr = planar_result(floats, unit_noise, off);
  EXPECT_EQ(planar_result(floats, unit_noise, with("fast", 2)), hdr);
  EXPECT_GT(*std::max_element(hdr.begin(), hdr.end()), 255.0f);

  // Float data that touches no bound is left alone as well.
  for (std::size_t i = 0; i < unit.size(); ++i) unit[i] = 0.25 + 0.5 * bytes[i] / 255.0;
  EXPECT_EQ(planar_result(floats, unit_noise, with("fast", 2)), planar_result(floats, unit_noise, off));
}

TEST(Run, AnEstimateFedBackIsTheEstimatedRun) {
  const std::size_t nx = 96, ny = 80, nc = 3;
  std::vector<std::uint8_t> bytes = noisy_bytes(nx, ny, nc, 12.0f);
  std::vector<float> planar(nx * ny * nc);
  for (std::size_t i = 0; i < bytes.size(); ++i) planar[(i % nc) * nx * ny + i / nc] = bytes[i];
  const ImageView views[] = {ImageView::interleaved(bytes.data(), SampleType::u8, nx, ny, nc),
                             ImageView::planar(planar.data(), SampleType::f32, nx, ny, nc, 255.0)};
  for (const NoiseChoice choice : {NoiseChoice::automatic, NoiseChoice::gaussian, NoiseChoice::poisson_gaussian}) {
    for (const ImageView& view : views) {
      const NoiseReport estimate = estimate_noise(view, choice);
      EXPECT_TRUE(estimate.estimated);
      EXPECT_NE(estimate.noise.kind, Noise::Kind::estimate);
      Settings s = with("fast", 2);
      std::vector<float> a(planar.size()), b(planar.size());
      const ImageView to_a = ImageView::planar(a.data(), SampleType::f32, nx, ny, nc, 255.0);
      const ImageView to_b = ImageView::planar(b.data(), SampleType::f32, nx, ny, nc, 255.0);
      const NoiseReport used = denoise(view, to_a, Noise::estimated(choice), s);
      denoise(view, to_b, estimate.noise, s);
      EXPECT_EQ(a, b);
      EXPECT_EQ(used.noise.sigma, estimate.noise.sigma);
      EXPECT_EQ(used.noise.a, estimate.noise.a);
    }
  }
}

TEST(Run, RefusalsComeBeforeAnythingIsWritten) {
  std::vector<std::uint8_t> bytes = noisy_bytes(16, 12, 3, 10.0f);
  const std::vector<std::uint8_t> before = bytes;
  const ImageView good = ImageView::interleaved(bytes.data(), SampleType::u8, 16, 12, 3);
  std::vector<float> nan(16 * 12, 3.0f);
  nan[40] = std::numeric_limits<float>::quiet_NaN();
  ImageView two = good;
  two.channels = 2;
  Noise descending = Noise::estimated();
  descending.kind = Noise::Kind::camera;
  descending.curve_x = {100.0, 50.0};
  descending.curve_sigma = {5.0, 5.0};
  descending.sigmas = {5.0, 5.0, 5.0};
  Noise few_scales = descending;
  few_scales.curve_x = {50.0, 100.0};
  few_scales.scales[1] = {1.0, 2.0};
  Settings unknown, tiny, strong;
  unknown.method = "wiener";
  tiny.memory_budget = 1000;
  strong.strength = 1e6;
  struct Case {
    const char* what;
    ImageView view;
    Noise noise;
    Settings settings;
    const char* message;
  } cases[] = {
      {"two channels", two, Noise::gaussian(5), Settings(), "1 or 3 channels"},
      {"a NaN", ImageView::planar(nan.data(), SampleType::f32, 16, 12, 1, 255.0), Noise::gaussian(5), Settings(),
       "not finite"},
      {"unknown method", good, Noise::gaussian(5), unknown, "method must be best, fast, posterior or map, not 'wiener'"},
      {"memory", good, Noise::gaussian(5), tiny, "denoising it needs about"},
      {"sigma", good, Noise::gaussian(-1), Settings(), "sigma"},
      {"strength", good, Noise::gaussian(5), strong, "strength"},
      {"too small", ImageView::interleaved(bytes.data(), SampleType::u8, 1, 12, 3), Noise::estimated(), Settings(),
       "smaller than 2 x 2"},
      {"camera curve", good, descending, Settings(), "ascending"},
      {"camera scales", good, few_scales, Settings(), "scales"},
  };
  for (const Case& k : cases) {
    try {
      denoise(k.view, k.view, k.noise, k.settings);
      ADD_FAILURE() << k.what << ": no exception";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos) << k.what << ": " << e.what();
    }
    EXPECT_EQ(bytes, before) << k.what;
  }
  EXPECT_THROW(good.region(10, 0, 7, 12), std::invalid_argument);
  StripFormat format;
  format.width = 16;
  format.height = 12;
  format.channels = 1;
  const StripSource source = [](std::size_t, std::size_t rows) { return std::vector<float>(rows * 16); };
  const StripSink sink = [](std::size_t, std::size_t, const float*) {};
  EXPECT_THROW(denoise(format, source, sink, Noise::estimated(), Settings()), std::invalid_argument);
  EXPECT_THROW(denoise(format, source, sink, Noise::gaussian(5), with("map", 1)), std::invalid_argument);
  // best's weight is one for the image: it needs the image whole.
  try {
    denoise(format, source, sink, Noise::gaussian(5), Settings());
    ADD_FAILURE() << "best in strips: no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("give the whole image, or method fast"), std::string::npos) << e.what();
  }
}

// sRGB's transfer curve, both ways, on [0, 1].
double srgb_encode(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055; }
double srgb_decode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// A developed photograph's noise: the clean 8-bit image (planar) decoded to linear light,
// Poisson-Gaussian noise of variance a * x + b there (b = 4 a^2), clipped, encoded, rounded;
// interleaved bytes.
std::vector<std::uint8_t> tone_curved(const std::vector<float>& clean, std::size_t n, std::size_t nc, double a) {
  std::mt19937 gen(11);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<std::uint8_t> bytes(n * nc);
  for (std::size_t c = 0; c < nc; ++c)
    for (std::size_t i = 0; i < n; ++i) {
      const double x = srgb_decode(std::min(std::max(clean[c * n + i] / 255.0, 0.0), 1.0));
      const double y = std::min(std::max(x + std::sqrt(a * x + 4.0 * a * a) * normal(gen), 0.0), 1.0);
      bytes[i * nc + c] = static_cast<std::uint8_t>(std::floor(255.0 * srgb_encode(y) + 0.5));
    }
  return bytes;
}

// Planar floats of interleaved bytes.
std::vector<float> planar_of(const std::vector<std::uint8_t>& bytes, std::size_t nc) {
  std::vector<float> planes(bytes.size());
  const std::size_t n = bytes.size() / nc;
  for (std::size_t i = 0; i < bytes.size(); ++i) planes[(i % nc) * n + i / nc] = bytes[i];
  return planes;
}

double psnr(const std::vector<float>& a, const std::vector<float>& clean) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::pow(double(a[i]) - clean[i], 2);
  return 10.0 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

TEST(Run, TheDefaultEstimateMeasuresAndDenoisesEachChannelOfSubsampledColour) {
  // Opponent planes: a smooth luminance with white noise 12, colour differences of noise 5
  // replicated over 2 x 2 blocks (4:2:0 chroma), as 8-bit RGB.
  const std::size_t nx = 192, ny = 160, n = nx * ny;
  std::mt19937 gen(5);
  std::normal_distribution<double> normal(0.0, 1.0);
  PlaneList clean(3, Plane(ny, nx)), noisy(3, Plane(ny, nx));
  for (std::size_t y = 0; y < ny; ++y)
    for (std::size_t x = 0; x < nx; ++x) {
      clean[0](y, x) = static_cast<float>(std::sqrt(3.0) * (70.0 + 0.45 * x + 8.0 * std::sin(y / 13.0)));
      noisy[0](y, x) = static_cast<float>(clean[0](y, x) + 12.0 * normal(gen));
      for (std::size_t k = 1; k < 3; ++k)
        noisy[k](y, x) = y % 2 == 0 && x % 2 == 0 ? static_cast<float>(5.0 * normal(gen)) : noisy[k](y - y % 2, x - x % 2);
    }
  PlaneList rgb = noisy;
  ColorTransform(rgb, static_cast<int>(nx), static_cast<int>(ny), ColorDirection::to_rgb);
  std::vector<std::uint8_t> bytes(3 * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < 3; ++c)
      bytes[i * 3 + c] = static_cast<std::uint8_t>(std::floor(rgb[c].data()[i] + 0.5f));
  for (const ChromaSampling sampling : {ChromaSampling::subsampled, ChromaSampling::unknown}) {
    ImageView view = ImageView::interleaved(bytes.data(), SampleType::u8, nx, ny, 3);
    view.chroma = sampling;
    const NoiseReport report = estimate_noise(view);
    ASSERT_EQ(report.noise.kind, Noise::Kind::camera);
    EXPECT_TRUE(report.noise.chroma_subsampled);
    EXPECT_NEAR(report.noise.sigmas[0], 12.0, 1.5);
    // Declared subsampled (a JPEG's header) the colour differences are taken 1.2 times what their
    // scales read, for the noise a JPEG decoder's upsampling and quantisation leave below them;
    // noise replicated over 2 x 2 blocks keeps all of it, so reads that much above its 5.
    const double chroma = sampling == ChromaSampling::subsampled ? 6.0 : 5.0;
    for (std::size_t k = 1; k < 3; ++k) EXPECT_NEAR(report.noise.sigmas[k], chroma, 0.25 * chroma) << k;

    PlaneList out(3, Plane(ny, nx));
    std::vector<float> planes = planar_result(view, Noise::estimated(), with("fast", 2));
    for (std::size_t k = 0; k < 3; ++k) std::copy_n(planes.data() + k * n, n, out[k].data());
    ColorTransform(out, static_cast<int>(nx), static_cast<int>(ny), ColorDirection::to_opponent);
    for (std::size_t k = 0; k < 3; ++k) {
      double before = 0.0, after = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        before += std::pow(double(noisy[k].data()[i]) - clean[k].data()[i], 2);
        after += std::pow(double(out[k].data()[i]) - clean[k].data()[i], 2);
      }
      EXPECT_LT(after, 0.3 * before) << "channel " << k;
    }
  }
}

TEST(Run, ToneCurvedPhotonNoiseIsDenoisedBetterThanUnderThePlainEstimate) {
  // A ramp from shadows to highlights with a wave and large squares on it.
  const std::size_t nx = 256, ny = 192;
  std::vector<float> clean(nx * ny);
  for (std::size_t y = 0; y < ny; ++y)
    for (std::size_t x = 0; x < nx; ++x)
      clean[y * nx + x] = static_cast<float>(std::floor(
          30.0 + 195.0 * x / (nx - 1) + 10.0 * std::sin(y / 9.0) + ((x / 32 + y / 32) % 2 ? 12.0 : -12.0)));
  std::vector<std::uint8_t> bytes = tone_curved(clean, nx * ny, 1, 0.008);
  const ImageView view = ImageView::interleaved(bytes.data(), SampleType::u8, nx, ny, 1);
  const NoiseReport report = estimate_noise(view);
  ASSERT_EQ(report.noise.kind, Noise::Kind::camera);
  EXPECT_TRUE(report.noise.stabilised);
  const std::vector<float> planes = planar_of(bytes, 1);
  const NoiseEstimate plain = estimate_noise(planes.data(), nx, ny, 1, 1.0, NoiseChoice::automatic);
  const double now = psnr(planar_result(view, Noise::estimated(), with("fast", 2)), clean);
  const double before = psnr(planar_result(view, view_noise(plain.model, 255.0), with("fast", 2)), clean);
  EXPECT_GT(now, before + 0.3) << "plain " << before;
}

TEST(Run, CameraNoiseGivesOneResultWholeTiledAndStreamed) {
  // Two tiles across; the colour differences given a spectrum of their own.
  const std::size_t nx = 400, ny = 72, nc = 3;
  const std::vector<float> clean = testing_support::test_image(nx, ny, nc);
  std::vector<std::uint8_t> bytes = tone_curved(clean, nx * ny, nc, 0.01);
  const ImageView view = ImageView::interleaved(bytes.data(), SampleType::u8, nx, ny, nc);
  Noise stabilised = estimate_noise(view).noise;
  ASSERT_EQ(stabilised.kind, Noise::Kind::camera);
  ASSERT_TRUE(stabilised.stabilised);
  stabilised.scales[1] = {0.5 * stabilised.sigmas[1], stabilised.sigmas[1], 1.2 * stabilised.sigmas[1]};
  Noise white = stabilised;
  white.stabilised = false;
  for (const Noise& noise : {stabilised, white}) {
    SCOPED_TRACE(noise.stabilised ? "stabilised" : "clipped gaussian");
    const std::vector<float> tiled = planar_result(view, noise, with("fast", 1));
    EXPECT_EQ(planar_result(view, noise, with("fast", 4)), tiled);
    const std::vector<float> strips = streamed_result(bytes, nx, ny, nc, noise, with("fast", 3));
    ASSERT_EQ(strips.size(), tiled.size());
    for (std::size_t i = 0; i < strips.size(); ++i) ASSERT_NEAR(strips[i], tiled[i], 1e-3f) << i;
    // The whole image at once (the method kept off the tile grid).
    std::vector<float> whole = planar_of(bytes, nc);
    DenoiseSettings settings;
    settings.method = *find_method("fast");
    settings.method.tiled = false;
    settings.clip_correction = true;
    denoise_camera_noise(whole.data(), nx, ny, nc, *run_noise(noise, 255.0).camera, settings);
    EXPECT_NEAR(psnr(tiled, clean), psnr(whole, clean), 0.1);
    EXPECT_GT(psnr(tiled, clean), psnr(planar_of(bytes, nc), clean) + 3.0);
  }
}

// best is fast's pyramid fused with the block-matching estimate under the run's noise handling:
// the clipping correction around both (fused_denoise's own), Poisson-Gaussian noise through the
// transform, the chroma factor and a camera estimate's channel factors for both estimates, the
// same floats at any thread count; under a camera estimate of noise that is not white, the
// luminance's level in every channel.
TEST(Run, BestFusesUnderTheRunsNoiseHandling) {
  const std::size_t nx = 72, ny = 56;
  std::vector<std::uint8_t> grey = noisy_bytes(nx, ny, 1, 20.0f);
  const ImageView view = ImageView::interleaved(grey.data(), SampleType::u8, nx, ny, 1);
  const auto fused = [&](const NoiseModel& model) {
    std::vector<float> planes = planar_of(grey, 1);
    DenoiseSettings settings;
    settings.method = *find_method("best");
    settings.threads = 2;
    settings.clip_correction = model.kind == NoiseKind::gaussian;
    denoise_under_model(planes.data(), nx, ny, 1, model, false, [&](float sigma) {
      fused_denoise(planes.data(), nx, ny, 1, sigma, settings, true);
    });
    return planes;
  };
  const std::vector<float> best = planar_result(view, Noise::gaussian(20.0), with("best", 1));
  EXPECT_EQ(best, fused(gaussian_noise(20.0)));
  EXPECT_EQ(planar_result(view, Noise::gaussian(20.0), with("best", 3)), best);
  EXPECT_NE(best, planar_result(view, Noise::gaussian(20.0), with("fast", 1)));
  EXPECT_EQ(planar_result(view, Noise::poisson_gaussian(2.0, 30.0), with("best", 2)),
            fused(poisson_gaussian_noise(2.0, 30.0)));

  std::vector<std::uint8_t> colour = noisy_bytes(nx, ny, 3, 12.0f);
  const ImageView rgb = ImageView::interleaved(colour.data(), SampleType::u8, nx, ny, 3);
  const auto fused_colour = [&](float chroma, const std::array<float, 3>& factors) {
    std::vector<float> planes = planar_of(colour, 3);
    DenoiseSettings settings;
    settings.method = *find_method("best");
    settings.threads = 2;
    settings.clip_correction = true;
    settings.chroma_factor = chroma;
    settings.channel_factors = factors;
    fused_denoise(planes.data(), nx, ny, 3, 12.0f, settings, true);
    return planes;
  };
  Settings chroma = with("best", 2);
  chroma.chroma = 2.0;
  EXPECT_EQ(planar_result(rgb, Noise::gaussian(12.0), chroma), fused_colour(2.0f, {1.0f, 1.0f, 1.0f}));
  // A camera estimate with a level per channel: each channel's factor of the luminance's level.
  Noise camera;
  camera.kind = Noise::Kind::camera;
  camera.sigmas = {12.0, 6.0, 5.0};
  EXPECT_EQ(planar_result(rgb, camera, with("best", 2)),
            fused_colour(1.0f, {1.0f, static_cast<float>(6.0 / 12.0), static_cast<float>(5.0 / 12.0)}));
  camera.sigmas = {12.0, 12.0, 12.0};
  EXPECT_EQ(planar_result(rgb, camera, with("best", 2)),
            planar_result(rgb, Noise::gaussian(12.0), with("best", 2)));
  // Noise that is not white (a chroma channel's spectrum, as a JPEG's): the luminance's level as
  // white noise in every channel.
  camera.sigmas = {12.0, 6.0, 5.0};
  camera.scales[1] = {3.0, 6.0, 7.0};
  EXPECT_EQ(planar_result(rgb, camera, with("best", 2)),
            planar_result(rgb, Noise::gaussian(12.0), with("best", 2)));
}

// best's plan counts what the fusion holds beyond fast's tiles (a working set a thread, the risk
// tiles' estimates, a band of rows): a budget one byte short of best's one-thread figure, which
// holds fast, refuses best with that figure before anything is written.
TEST(Run, ABudgetThatHoldsFastRefusesBestWithItsFigure) {
  const std::size_t nx = 400, ny = 40;
  std::vector<std::uint8_t> bytes = noisy_bytes(nx, ny, 1, 20.0f);
  const std::vector<std::uint8_t> before = bytes;
  const ImageView view = ImageView::interleaved(bytes.data(), SampleType::u8, nx, ny, 1);
  const std::uint64_t fast = plan_held_run(nx, ny, 1, *find_method("fast"), 1, UINT64_MAX).needed;
  const std::uint64_t best = plan_held_run(nx, ny, 1, *find_method("best"), 1, UINT64_MAX).needed;
  ASSERT_GT(best, fast);
  Settings settings = with("best", 1);
  settings.memory_budget = best - 1;
  try {
    denoise(view, view, Noise::gaussian(20.0), settings);
    ADD_FAILURE() << "no refusal";
  } catch (const TooLargeForMemory& e) {
    EXPECT_EQ(e.needed, best);
    EXPECT_NE(std::string(e.what()).find("denoising it needs about"), std::string::npos) << e.what();
  }
  EXPECT_EQ(bytes, before);
  settings.method = "fast";
  EXPECT_NO_THROW(denoise(view, view, Noise::gaussian(20.0), settings));
}

}  // namespace
