// The contract of the library's entry point: refused images leave the buffer as it was, the
// progress calls arrive in order, and every named method gives the same floats for every
// thread count.
#include "denoise/denoise_image.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "app/noise.h"
#include "denoise/noise_estimate.h"
#include "denoise/tiled_image.h"
#include "tests/support/program.h"

using namespace pyrclean;

namespace {

TEST(DenoiseImage, RefusedImagesThrowAndLeaveTheBufferUnchanged) {
  // Width, height and channel count. The oversize cases sit just past INT_MAX = 2147483647: 65536
  // * 32768 is 2147483648, one too many, and 46341 * 15448 * 3 is 2147627304, although one channel
  // of it (715875768) would still fit an int.
  const struct {
    const char* name;
    std::size_t nx, ny, nc;
  } cases[] = {
      {"no channel", 4, 4, 0},
      {"two channels", 4, 4, 2},
      {"four channels", 4, 4, 4},
      {"zero width", 0, 4, 1},
      {"zero height", 4, 0, 3},
      // More than INT_MAX samples: refused before the buffer (only 16 floats here) is read.
      {"oversize grey", 65536, 32768, 1},
      {"oversize colour", 46341, 15448, 3},
  };
  const std::vector<float> before = testing_support::test_image(4, 4, 1);
  for (const auto& c : cases) {
    std::vector<float> samples = before;
    // The sigma of 10 is an ordinary value, so the dimensions are what the call has to refuse.
    EXPECT_THROW(denoise_image(samples.data(), c.nx, c.ny, c.nc, 10.0f), std::invalid_argument)
        << c.name;
    // Exact equality shows that the refusal came before anything was written to the caller's
    // buffer.
    EXPECT_EQ(samples, before) << c.name;
  }
}

// Finite samples beyond the magnitude the arithmetic holds gave all-NaN results (fast from about
// 1e19 on the 0-255 scale): every entry point refuses them, as it refuses NaN and infinity, and
// takes the bound itself.
TEST(DenoiseImage, SamplesBeyondTheArithmeticsRangeAreRefusedByEveryEntryPoint) {
  // Serves twice: negated as a sample, and as the direction in which nextafter steps to the first
  // float above the bound. That case and the accepted bound itself pin the limit as inclusive, for
  // both signs of sample between them.
  const float huge = std::numeric_limits<float>::max();
  const struct {
    const char* name;
    float value;
    bool refused;
  } cases[] = {
      {"NaN", std::numeric_limits<float>::quiet_NaN(), true},
      {"infinity", std::numeric_limits<float>::infinity(), true},
      {"1e20", 1e20f, true},
      {"largest float, negative", -huge, true},
      {"just beyond the bound", std::nextafter(static_cast<float>(kMaxSampleMagnitude), huge), true},
      {"the bound, negative", -static_cast<float>(kMaxSampleMagnitude), false},
  };
  // 800 x 40: three tiles, the odd sample in the last one.
  const std::size_t nx = 800, ny = 40;
  const std::vector<float> base = testing_support::test_image(nx, ny, 1);
  for (const auto& c : cases) {
    std::vector<float> image = base;
    // Index 31997 of 32000, which is row 39, column 797. The rest of the image is ordinary, so one
    // bad sample near the end must be enough for a refusal.
    image[ny * nx - 3] = c.value;
    const auto finite = [](const std::vector<float>& v) {
      return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
    };
    // Runs one entry point on its own copy of the image, because an accepted run overwrites its
    // samples. A refused value must throw; an accepted one must neither throw nor leave NaN or
    // infinity behind.
    const auto check = [&](const char* entry, const std::function<void(float*)>& run) {
      std::vector<float> samples = image;
      if (c.refused) {
        EXPECT_THROW(run(samples.data()), std::invalid_argument) << c.name << ", " << entry;
      } else {
        EXPECT_NO_THROW(run(samples.data())) << c.name << ", " << entry;
        EXPECT_TRUE(finite(samples)) << c.name << ", " << entry;
      }
    };
    // The range check on its own has to agree with what the entry points below do for the same
    // value.
    EXPECT_EQ(samples_in_range(image.data(), image.size()), !c.refused) << c.name;
    check("denoise_image", [&](float* s) { denoise_image(s, nx, ny, 1, 1e6f); });
    // The overload taking a noise model is a separate entry point, so it needs its own check. The
    // method is looked up by name and dereferenced at once, so the name must exist.
    check("denoise_image, noise model", [&](float* s) {
      DenoiseSettings settings;
      settings.method = *find_method("posterior");
      denoise_image(s, nx, ny, 1, poisson_gaussian_noise(1e6, 0.0), settings);
    });
    check("denoise_image_tiled", [&](float* s) { denoise_image_tiled(s, nx, ny, 1, 1e6f, TiledImageSettings()); });
    check("estimate_noise", [&](float* s) { estimate_noise(s, nx, ny, 1, 0.0); });
  }
}

TEST(DenoiseImage, ProgressCallsArriveInOrder) {
  const std::size_t nx = 40, ny = 36, nc = 3;
  std::vector<float> samples = testing_support::test_image(nx, ny, nc);
  for (const Method& method : methods()) {
    DenoiseSettings settings;
    settings.method = method;
    settings.threads = 4;
    std::vector<BandProgress> calls;
    // Calls are appended without a lock, so this relies on the reports not overlapping even though
    // the run uses 4 threads.
    settings.on_band = [&](const BandProgress& p) { calls.push_back(p); };
    std::vector<float> image = samples;
    denoise_image(image.data(), nx, ny, nc, 15.0f, settings);
    // Must stop the test here, since front() on an empty vector is undefined.
    ASSERT_FALSE(calls.empty()) << method.name;
    // The number of bands depends on the method, so it is taken from the first report and the
    // others are held to it.
    const int bands = calls.front().bands;
    ASSERT_EQ(calls.size(), nc * static_cast<std::size_t>(bands)) << method.name;
    for (std::size_t k = 0; k < calls.size(); ++k) {
      const BandProgress& p = calls[k];
      EXPECT_EQ(p.channels, nc);
      // Channels are reported one after the other, each counting from 1. With 10 bands, call 12
      // would be channel 1 with done 3.
      EXPECT_EQ(p.channel, k / bands) << method.name << " call " << k;
      EXPECT_EQ(p.done, static_cast<int>(k % bands) + 1) << method.name << " call " << k;
      EXPECT_EQ(p.bands, bands);
      // Only the range of the band index is checked: bands may finish in any order, while done has
      // to count up.
      EXPECT_GE(p.band, 0);
      EXPECT_LT(p.band, bands);
    }
  }
}

TEST(DenoiseImage, EveryMethodGivesTheSameFloatsForEveryThreadCount) {
  const std::size_t nx = 48, ny = 40;
  for (const std::size_t nc : {1u, 3u}) {
    std::vector<float> noisy = testing_support::test_image(nx, ny, nc);
    // A repeatable disturbance without a random generator: whole numbers from -20 to 20. For k =
    // 1, 7919 % 41 is 6, which gives -14.
    for (std::size_t k = 0; k < noisy.size(); ++k) noisy[k] += ((k * 7919) % 41) - 20.0f;
    for (const Method& method : methods()) {
      std::vector<float> reference;
      for (const int threads : {1, 2, 3, 8, 0}) {
        DenoiseSettings settings;
        settings.method = method;
        settings.threads = threads;
        std::vector<float> image = noisy;
        denoise_image(image.data(), nx, ny, nc, 20.0f, settings);
        // The first pass, with one thread, becomes the reference; the later counts are compared
        // with it float for float, without a tolerance.
        if (reference.empty())
          reference = image;
        else
          EXPECT_EQ(image, reference) << method.name << ", " << nc << " channels, " << threads
                                      << " threads";
      }
      // Without this, a method that handed its input back untouched would pass the comparisons
      // above.
      EXPECT_NE(reference, noisy) << method.name;
    }
  }
}

// The fast method on a small colour image (every channel through the second stage): closer to
// the clean image than the posterior mode, and the same floats for every thread count.
TEST(BestMethod, ImprovesOnThePosteriorAndIgnoresTheThreadCount) {
  const std::size_t nx = 96, ny = 72, nc = 3;
  const std::vector<float> clean = testing_support::test_image(nx, ny, nc);
  std::vector<float> noisy = clean;
  // The fixed seed gives the same noise in every run, and both methods start from this one noisy
  // image, so their errors can be compared.
  addnoise_seeded(noisy.data(), static_cast<int>(noisy.size()), 20.0f, 3);
  // Denoises a fresh copy of the noisy image in place, leaves the result in out for the caller and
  // returns its summed squared distance from the clean image.
  const auto squared_error = [&](const char* method, int threads, std::vector<float>* out) {
    *out = noisy;
    DenoiseSettings settings;
    settings.method = *find_method(method);
    settings.threads = threads;
    denoise_image(out->data(), nx, ny, nc, 20.0f, settings);
    double sum = 0.0;
    // Widened to double before subtracting, so that adding up 96 * 72 * 3 = 20736 terms loses
    // little to rounding.
    for (std::size_t k = 0; k < clean.size(); ++k) sum += std::pow(double((*out)[k]) - clean[k], 2);
    return sum;
  };
  std::vector<float> posterior, fast, fastSingle;
  const double posteriorError = squared_error("posterior", 0, &posterior);
  const double fastError = squared_error("fast", 6, &fast);
  // Only the floats of this single-threaded run matter, for the comparison with the 6-thread run,
  // so its error is dropped.
  squared_error("fast", 1, &fastSingle);
  std::printf("squared error posterior %.0f, fast %.0f\n", posteriorError, fastError);
  EXPECT_LT(fastError, posteriorError);
  EXPECT_EQ(fast, fastSingle);
}

}  // namespace
