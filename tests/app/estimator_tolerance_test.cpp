// The library's log-domain estimator against the product-form reference (tests/support/
// gsm_reference.h) through the whole method, on the bundled images with the program's noise
// (seed 1) at sigma 10, 25 and 50: the PSNR within 0.001 dB, at most one 8-bit output sample in
// 10 000 different and then by one level, and the most probable z different only where the two
// largest log-likelihoods lie closer than the reference can tell apart (and, with the posterior,
// whose log-likelihoods are floats, than those floats can), or where every float likelihood of
// the reference underflows to 0 (it then takes the smallest z, the log domain the most probable
// one). The measured differences are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "app/noise.h"
#include "denoise/denoise_image.h"
#include "io/io_png.h"
#include "tests/support/gsm_reference.h"

using namespace pyrclean;

namespace {

using testing_support::ReferencePick;

// Index changes of the most probable z seen by reference_and_compare, over one denoising.
struct IndexChanges {
  std::atomic<long long> positions{0}, changed{0}, underflowed{0}, beyondTolerance{0};
  std::mutex mutex;
  double largestGap = 0.0;  // the largest gap top - second of the log-likelihoods at a change
};
IndexChanges changes;

// The reference's float likelihoods are rounded once per factor (N + 1 = 11 of them) and once by
// the prior, so each carries a relative error up to 12 * 2^-24, which is an absolute error in its
// logarithm: two log-likelihoods closer than twice that, 1.43e-6, may come out in either order.
constexpr double kTieTolerance = 2.0 * 12.0 / 16777216.0;

// The posterior's float log-likelihoods round N + 4 times (per term the table entry, the square
// and the product; the sum and the normalisation), each by at most 2^-24 of the log-likelihood's
// magnitude, as all its terms are <= 0: two of them may come out in either order when they lie
// within twice that of each other. map's are doubles and add nothing.
double kernel_tie_tolerance(PositionRule rule, int N, double top, double second) {
  if (rule == PositionRule::map) return 0.0;
  return 2.0 * (N + 4) / 16777216.0 * std::max(std::fabs(top), std::fabs(second));
}

// The reference positions, with the library's kernel run on the same positions to compare the z
// each picks.
void reference_and_compare(const GsmBandModel& model, const PlaneView& band,
                           const PlaneView& parent, int firstColumn, int endColumn,
                           PositionRule rule, float* estimates, unsigned char* selected) {
  const size_t first = static_cast<size_t>(firstColumn) * model.g.nv;
  const size_t end = static_cast<size_t>(endColumn) * model.g.nv;
  std::vector<ReferencePick> picks(end - first);
  testing_support::reference_band_positions(model, band, parent, firstColumn, endColumn, rule,
                                            estimates, selected, picks.data());
  std::vector<float> productEstimates(end);
  std::vector<unsigned char> productSelected(end);
  gsm_band_positions(model, band, parent, firstColumn, endColumn, rule, productEstimates.data(),
                     productSelected.data());
  long long changed = 0, underflowed = 0, beyond = 0;
  double gap = 0.0;
  for (size_t p = first; p < end; ++p) {
    const ReferencePick& pick = picks[p - first];
    if (pick.chosen == productSelected[p]) continue;
    ++changed;
    if (pick.underflowed) {
      ++underflowed;
      continue;
    }
    const double absolute = pick.top - pick.second;
    gap = std::max(gap, absolute);
    const double kernelTie = kernel_tie_tolerance(rule, model.kernel.N, pick.top, pick.second);
    if (absolute > kTieTolerance + kernelTie) ++beyond;
  }
  changes.positions += static_cast<long long>(end - first);
  changes.changed += changed;
  changes.underflowed += underflowed;
  changes.beyondTolerance += beyond;
  const std::lock_guard<std::mutex> lock(changes.mutex);
  changes.largestGap = std::max(changes.largestGap, gap);
}

Image read_bundled(const std::string& name) {
  return io_png_read_f32((std::string(PYRCLEAN_DATA_DIR) + "/" + name + ".png").c_str());
}

double psnr(const std::vector<float>& clean, const std::vector<float>& estimate) {
  double sum = 0.0;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const double d = double(clean[i]) - estimate[i];
    sum += d * d;
  }
  return 10.0 * std::log10(255.0 * 255.0 / (sum / double(clean.size())));
}

// The 8-bit sample a PNG output holds: rounded half up, clamped to 0 .. 255.
int eight_bit(float x) { return static_cast<int>(std::min(255.0f, std::max(0.0f, std::floor(x + 0.5f)))); }

class EstimatorTolerance
    : public ::testing::TestWithParam<std::tuple<const char*, float, const char*>> {};

TEST_P(EstimatorTolerance, LogDomainKernelMatchesTheProductFormOnTheBundledImages) {
  const auto [name, sigma, methodName] = GetParam();
  const Image clean = read_bundled(name);
  ASSERT_FALSE(clean.samples.empty()) << name;
  std::vector<float> noisy = clean.samples;
  addnoise_seeded(noisy.data(), static_cast<int>(noisy.size()), sigma, 1);

  DenoiseSettings settings;
  settings.method = *find_method(methodName);
  std::vector<float> product = noisy;
  denoise_image(product.data(), clean.nx, clean.ny, clean.nc, sigma, settings);
  changes.positions = changes.changed = changes.underflowed = changes.beyondTolerance = 0;
  changes.largestGap = 0.0;
  settings.positions = reference_and_compare;
  std::vector<float> reference = noisy;
  denoise_image(reference.data(), clean.nx, clean.ny, clean.nc, sigma, settings);

  const double productPsnr = psnr(clean.samples, product);
  const double referencePsnr = psnr(clean.samples, reference);
  std::size_t differing = 0;
  int worstLevel = 0;
  float worstFloat = 0.0f;
  for (std::size_t i = 0; i < product.size(); ++i) {
    const int d = std::abs(eight_bit(product[i]) - eight_bit(reference[i]));
    differing += d > 0;
    worstLevel = std::max(worstLevel, d);
    worstFloat = std::max(worstFloat, std::fabs(product[i] - reference[i]));
  }
  std::printf(
      "%s sigma %g %s: PSNR %.5f (reference %.5f, %+.6f dB); 8-bit samples different %zu of %zu "
      "(largest %d level); largest float difference %.3g; most probable z changed at %lld of %lld "
      "positions (%lld where the reference underflowed, %lld beyond the tie tolerance), largest "
      "log-likelihood gap at a change %.3g\n",
      name, sigma, methodName, productPsnr, referencePsnr,
      productPsnr - referencePsnr, differing, product.size(), worstLevel, worstFloat,
      changes.changed.load(), changes.positions.load(), changes.underflowed.load(),
      changes.beyondTolerance.load(), changes.largestGap);
  EXPECT_NEAR(productPsnr, referencePsnr, 0.001);
  EXPECT_LE(differing * 10000, product.size());
  EXPECT_LE(worstLevel, 1);
  EXPECT_EQ(changes.beyondTolerance.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    BundledImages, EstimatorTolerance,
    ::testing::Combine(::testing::Values("camera", "chelsea", "coins"),
                       ::testing::Values(10.0f, 25.0f, 50.0f),
                       ::testing::Values("map", "posterior")),
    [](const ::testing::TestParamInfo<EstimatorTolerance::ParamType>& info) {
      return std::string(std::get<0>(info.param)) + "_sigma" +
             std::to_string(static_cast<int>(std::get<1>(info.param))) + "_" +
             std::get<2>(info.param);
    });

}  // namespace
