// The library's entry point (denoise.h): every form of the call gives the same floats for the
// same samples, the clipping correction follows the samples and data_range whatever their type,
// an estimate fed back is the estimated run, and the refusals come before anything is written.
#include "denoise/denoise.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
                                   std::size_t nc, double sigma, const Settings& settings,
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
  denoise(format, source, sink, Noise::gaussian(sigma), settings);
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
  } cases[] = {{"best", 400, 40, 1}, {"posterior", 70, 50, 3}, {"map", 60, 44, 3}};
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
      for (const int threads : {1, 4}) EXPECT_EQ(streamed_result(bytes, k.nx, k.ny, k.nc, 20.0, with(k.method, threads)), expected);
      // 8-bit samples of a range of their own (no longer whole numbers on the 0-255 scale).
      const ImageView ranged = ImageView::interleaved(bytes.data(), SampleType::u8, k.nx, k.ny, k.nc, 200.0);
      const std::vector<float> in_memory = planar_result(ranged, noise, with(k.method, 2));
      const std::vector<float> strips = streamed_result(bytes, k.nx, k.ny, k.nc, 20.0, with(k.method, 2), 200.0);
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
  const std::vector<float> corrected = planar_result(u8, u8_noise, with("best", 2));
  Settings off = with("best", 2);
  off.clip_correction = false;
  const std::vector<float> plain = planar_result(u8, u8_noise, off);
  ASSERT_NE(corrected, plain);

  // The same samples as floats of 0-1: clipped data, corrected as the 8-bit image is.
  std::vector<double> unit(bytes.begin(), bytes.end());
  for (double& v : unit) v /= 255.0;
  const ImageView floats = ImageView::interleaved(unit.data(), SampleType::f64, nx, ny, nc, 1.0);
  EXPECT_EQ(planar_result(floats, unit_noise, with("best", 2)), corrected);
  EXPECT_EQ(planar_result(floats, unit_noise, off), plain);

  // One sample beyond the range: high dynamic range data, which no correction clamps.
  unit[5] = 1.5;
  std::vector<float> hdr = planar_result(floats, unit_noise, off);
  EXPECT_EQ(planar_result(floats, unit_noise, with("best", 2)), hdr);
  EXPECT_GT(*std::max_element(hdr.begin(), hdr.end()), 255.0f);

  // Float data that touches no bound is left alone as well.
  for (std::size_t i = 0; i < unit.size(); ++i) unit[i] = 0.25 + 0.5 * bytes[i] / 255.0;
  EXPECT_EQ(planar_result(floats, unit_noise, with("best", 2)), planar_result(floats, unit_noise, off));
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
      Settings s = with("best", 2);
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
      {"unknown method", good, Noise::gaussian(5), unknown, "method must be best, posterior or map, not 'wiener'"},
      {"memory", good, Noise::gaussian(5), tiny, "denoising it needs about"},
      {"sigma", good, Noise::gaussian(-1), Settings(), "sigma"},
      {"strength", good, Noise::gaussian(5), strong, "strength"},
      {"too small", ImageView::interleaved(bytes.data(), SampleType::u8, 1, 12, 3), Noise::estimated(), Settings(),
       "smaller than 2 x 2"},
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
}

}  // namespace
