/*
 * Tests minv in two ways: small matrices are compared with inverses known in advance, and random
 * ones are multiplied by their computed inverse and compared with the identity. The small cases
 * also fix the failure contract, which is status -1 with the output left as it was, and check that
 * the input is never modified.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "linalg/linalg.h"
#include "tests/linalg/linalg_testing.h"

using namespace pyrclean;

using namespace linalg_testing;

namespace {

struct InverseCase {
  const char* name;
  Mat a;
  int status;
  Mat expected;  // the inverse when status is 0
  double tol;    // relative to the largest expected entry
};

TEST(Minv, SmallCases) {
  // The pivoting case has determinant 1e-6 - 1, so its inverse is close to [[-1, 1], [1, -1e-6]].
  // The last cases place the singularity limit: a pivot of 2e-15 against 1 passes and 5e-16 fails.
  // In the 3 x 3 one, 1e-15 is 1e-12 of the pivot before it but 5e-16 of the largest, and it must
  // fail.
  InverseCase cases[] = {
      {"identity", Mat{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 0, Mat{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
       0.0},
      {"1x1", Mat{{4}}, 0, Mat{{0.25f}}, 0.0},
      {"row interchange", Mat{{0, 1}, {1, 0}}, 0, Mat{{0, 1}, {1, 0}}, 0.0},
      {"small leading entry needs pivoting", Mat{{1e-6f, 1}, {1, 1}}, 0,
       Mat{{-1.000001f, 1.000001f}, {1.000001f, -1.000001e-6f}}, 2e-7},
      {"3x3 with interchanges", Mat{{0, 2, 1}, {1, 0, 0}, {0, 1, 1}}, 0,
       Mat{{0, 1, 0}, {1, 0, -1}, {-1, 0, 2}}, 1e-7},
      {"second pivot just above the tolerance", Mat{{1, 0}, {0, 2e-15f}}, 0,
       Mat{{1, 0}, {0, 5e14f}}, 1e-7},
      {"singular, exact zero pivot", Mat{{1, 2}, {2, 4}}, -1, Mat(0, 0), 0.0},
      {"all zero", Mat(3, 3), -1, Mat(0, 0), 0.0},
      {"second pivot below 1e-15 of the first", Mat{{1, 0}, {0, 5e-16f}}, -1, Mat(0, 0), 0.0},
      {"third pivot below 1e-15 of the largest", Mat{{2, 0, 0}, {0, 1e-3f, 0}, {0, 0, 1e-15f}}, -1,
       Mat(0, 0), 0.0},
  };
  for (InverseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = c.a.rows();
    const Mat input = c.a;
    // The fill of 7 makes a write to the output visible when minv fails.
    Mat b(n, n, 7.0f);
    EXPECT_EQ(minv(c.a, b), c.status);
    EXPECT_TRUE(c.a == input) << "input modified";
    // Failing cases carry a 0 x 0 expected matrix, so they must leave before the loops that index
    // it.
    if (c.status != 0) {
      EXPECT_TRUE(b == Mat(n, n, 7.0f)) << "output written on failure";
      continue;
    }
    // The tolerance scales with the largest entry: for the inverse holding 5e14, 1e-7 allows an
    // error of 5e7.
    double scale = 0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        scale = std::max(scale, std::fabs(static_cast<double>(c.expected[i][j])));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        EXPECT_NEAR(b[i][j], c.expected[i][j], c.tol * scale) << i << ", " << j;
  }
}

// Random well-conditioned 9 x 9 and 10 x 10 matrices, general and symmetric, some with a zero
// diagonal so that every column needs an interchange.
TEST(Minv, RandomMatricesTimesInverseIsIdentity) {
  std::vector<Mat> inputs;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    const int n = seed % 2 ? 9 : 10;
    Mat a = random_general(n, seed);
    // Seeds 3, 6, 9 and 12 cancel the diagonal to exact zeros; the others shift it by 3.
    for (int i = 0; i < n; ++i) a[i][i] += (seed % 3 == 0) ? -a[i][i] : 3.0f;
    inputs.push_back(a);
    // Ten eigenvalues make this one 10 x 10 for odd seeds too. Their magnitudes run from 0.25 to
    // 4, a condition number of 16.
    inputs.push_back(with_spectrum({4, 3, 2, 2, 1, -1, -1.5, -2, 0.5, 0.25}, seed));
  }
  double worst = 0;
  for (size_t t = 0; t < inputs.size(); ++t) {
    SCOPED_TRACE("matrix " + std::to_string(t));
    Mat& a = inputs[t];
    const int n = a.rows();
    Mat b(n, n);
    ASSERT_EQ(minv(a, b), 0);
    const double err =
        std::max(max_abs_diff(product(to_double(a), false, to_double(b), false), identity(n)),
                 max_abs_diff(product(to_double(b), false, to_double(a), false), identity(n)));
    EXPECT_LE(err, 2e-5);
    worst = std::max(worst, err);
  }
  std::printf("largest |A B - I| over %zu random matrices: %.3g\n", inputs.size(), worst);
}

}  // namespace
