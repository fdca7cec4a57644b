// The experiment's noise: the MT19937 stream and the Box-Muller deviates.
#include "app/noise.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>


namespace {

TEST(Mt19937, MatchesTheReferenceStreamForTheDefaultSeed) {
  mt_init_genrand(5489u);
  std::mt19937 reference;  // the standard library's generator is the same reference MT19937
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(genrand_int32(), reference()) << "output " << i;
  mt_init_genrand(5489u);
  EXPECT_EQ(genrand_int32(), 3499211612ul);
  EXPECT_EQ(genrand_int32(), 581869302ul);
}

TEST(Mt19937, Res53IsInTheUnitInterval) {
  mt_init_genrand(7u);
  for (int i = 0; i < 10000; ++i) {
    const double u = mt_genrand_res53();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

TEST(AddNoise, EdgeCasesAndStatistics) {
  float untouched[3] = {1, 2, 3};
  addnoise_seeded(untouched, 0, 25.0f, 1u);
  addnoise_seeded(untouched, -4, 25.0f, 1u);
  addnoise_seeded(untouched, 3, 0.0f, 1u);
  EXPECT_EQ(untouched[0], 1.0f);
  EXPECT_EQ(untouched[2], 3.0f);

  const int n = 200000;
  std::vector<float> a(n, 100.0f), b(n, 100.0f);
  addnoise_seeded(a.data(), n, 20.0f, 42u);
  addnoise_seeded(b.data(), n, 20.0f, 42u);
  EXPECT_EQ(a, b);  // a fixed seed repeats the noise bit for bit
  double sum = 0, sum2 = 0;
  for (float v : a) {
    ASSERT_TRUE(std::isfinite(v));
    sum += v - 100.0;
    sum2 += (v - 100.0) * (v - 100.0);
  }
  const double mean = sum / n;
  EXPECT_NEAR(mean, 0.0, 0.2);
  EXPECT_NEAR(std::sqrt(sum2 / n - mean * mean), 20.0, 0.2);
}

// Every sample takes the next two draws of the generator, whatever the length (within one block
// of draws, across block boundaries, a partial last block) and whatever the number of threads.
TEST(AddNoise, DeviateUsesTheNextTwoDrawsPerSample) {
  const int default_threads = omp_get_max_threads();
  for (int n : {2, 16384, 40000}) {
    std::vector<float> expected(static_cast<size_t>(n));
    mt_init_genrand(9u);
    for (float& e : expected) {
      const double u1 = mt_genrand_res53();
      const double u2 = mt_genrand_res53();
      const double t = std::sqrt(-2.0 * std::log(u1)) * 3.0;
      e = static_cast<float>(t * std::cos(u2 * 6.283185307179586)) + 50.0f;
    }
    for (int threads : {1, 4}) {
      omp_set_num_threads(threads);
      std::vector<float> s(static_cast<size_t>(n), 50.0f);
      addnoise_seeded(s.data(), n, 3.0f, 9u);
      EXPECT_EQ(s, expected) << n << " samples on " << threads << " threads";
    }
  }
  omp_set_num_threads(default_threads);
}

}  // namespace
