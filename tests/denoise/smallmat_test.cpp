/*
 * Checks the small dense matrix routines: product, transpose, a square root of a symmetric matrix
 * and the in-place change to a semidefinite one. Products and transposes use small integers and
 * halves, which floats hold exactly, so they are compared with ==. The root and the semidefinite
 * result are rounded, so matrices built from chosen spectra are widened to double and checked
 * through a product or their eigenvalues, with tolerances that grow with the matrix.
 */
#include "denoise/smallmat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/linalg/linalg_testing.h"

using namespace pyrclean;

using namespace linalg_testing;

namespace {

// Largest magnitude in the matrix, used to make a tolerance relative. An empty matrix gives 0, and
// a NaN entry is passed over because std::max keeps m when the comparison is false.
double max_abs(const Mat& a) {
  double m = 0;
  for (int i = 0; i < a.rows(); ++i)
    for (int j = 0; j < a.cols(); ++j) m = std::max(m, std::fabs(static_cast<double>(a(i, j))));
  return m;
}

struct ProductCase {
  const char* name;
  Mat a;
  Mat b;
  Mat expected;
};

// The first entry of the 2x3 case is 1*7 + 2*9 + 3*11 = 58. With m = 0 each entry is a sum of no
// terms, yet the result must still be 2x3.
TEST(Multiply, Products) {
  ProductCase cases[] = {
      {"2x3 by 3x2", Mat{{1, 2, 3}, {4, 5, 6}}, Mat{{7, 8}, {9, 10}, {11, 12}},
       Mat{{58, 64}, {139, 154}}},
      {"matrix-vector (p = 1)", Mat{{1, -1}, {2, 0.5f}, {0, 3}}, Mat{{4}, {2}}, Mat{{2}, {9}, {6}}},
      {"empty inner dimension (m = 0)", Mat(2, 0), Mat(0, 3), Mat(2, 3)},
  };
  for (ProductCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(multiply(c.a, c.b) == c.expected);
  }
}

TEST(Transp, SquareAndRectangularMatrices) {
  EXPECT_TRUE(transp(Mat{{-3.5f}}) == Mat{{-3.5f}});
  EXPECT_TRUE(transp(Mat{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}) == (Mat{{1, 4, 7}, {2, 5, 8}, {3, 6, 9}}));
  EXPECT_TRUE(transp(Mat{{1, 2, 3}, {4, 5, 6}}) == (Mat{{1, 4}, {2, 5}, {3, 6}}));
}

// S S^T reproduces A, to within float rounding relative to the size of A.
TEST(Symroot, SquareRootReproducesMatrix) {
  struct Case {
    std::string name;
    Mat a;
    double tol;
  };
  std::vector<Case> cases = {{"diag(4, 9)", Mat{{4, 0}, {0, 9}}, 1e-6}};
  // The spectrum ends in 0, so these matrices are singular: rounding near that eigenvalue must not
  // turn into a NaN.
  for (uint32_t seed = 1; seed <= 4; ++seed)
    cases.push_back({"random covariance " + std::to_string(seed),
                     with_spectrum({9, 5, 3, 2, 1, 0.5, 0.2, 0.1, 0.01, 0}, seed), 4e-6});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mat input = c.a;
    const Mat s = symroot(c.a);
    EXPECT_TRUE(c.a == input) << "input modified";
    const DMat sd = to_double(s);
    EXPECT_LE(max_abs_diff(product(sd, false, sd, true), to_double(c.a)), c.tol * max_abs(c.a));
  }
}

// The eigenvalue 4 gives a first column of length 2 whose sign is free, hence the fabs; the root
// of -1 makes the second column NaN.
TEST(Symroot, NegativeEigenvalueGivesNanColumn) {
  Mat a = Mat{{4, 0}, {0, -1}};
  const Mat s = symroot(a);
  EXPECT_EQ(std::fabs(s[0][0]), 2.0f);
  EXPECT_EQ(s[1][0], 0.0f);
  EXPECT_TRUE(std::isnan(s[0][1]) && std::isnan(s[1][1]));
}

// For diag(2, -1) the trace is 1 and the positive part 2, so 2 is scaled by 1/2 to 1. Minus
// identity has no positive part to scale, so there the trace is not kept.
TEST(MakeSemiDefinite, SpecialCases) {
  struct Case {
    const char* name;
    Mat a;
    Mat expected;
  };
  Case cases[] = {
      {"diag(2, -1): negative dropped, positive scaled to keep the trace", Mat{{2, 0}, {0, -1}},
       Mat{{1, 0}, {0, 0}}},
      {"diag(1, -3): negative trace gives a negative result", Mat{{1, 0}, {0, -3}},
       Mat{{-2, 0}, {0, 0}}},
      {"minus identity becomes zero", Mat{{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}}, Mat(3, 3)},
      {"positive semidefinite kept", Mat{{2, 1}, {1, 2}}, Mat{{2, 1}, {1, 2}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = c.a.rows();
    Make_SemiDefinite(c.a);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) EXPECT_NEAR(c.a(i, j), c.expected(i, j), 1e-6) << i << ", " << j;
  }
}

// On random matrices: a semidefinite one comes back unchanged, an indefinite one gets the spectrum
// with negatives at 0 and positives scaled by tot/pos, and the trace is kept.
TEST(MakeSemiDefinite, RandomMatricesKeepTraceAndClipSpectrum) {
  const std::vector<std::vector<double>> spectra = {
      {6, 4, 3, 2, 1, 0.5, 0.25, 0.1, 0, 0},
      {6, 4, 3, 2, 1, -0.5, -0.25, -0.1, -1, 0},
      {5, 3, 1, -0.5, -0.5, -1, -1, -0.2, -0.1},
  };
  for (size_t k = 0; k < spectra.size(); ++k) {
    for (uint32_t seed = 10; seed < 13; ++seed) {
      SCOPED_TRACE("spectrum " + std::to_string(k) + " seed " + std::to_string(seed));
      Mat a = with_spectrum(spectra[k], seed);
      const int n = a.rows();
      // Clipped and resulting eigenvalues are compared by index, so both lists must come in the
      // same order. Each spectrum has a positive sum, so tot / pos does not flip that order: the
      // third has 5.7 / 9, taking 5 to about 3.17.
      const std::vector<double> lambda = jacobi_eigenvalues(to_double(a));
      double tot = 0, pos = 0;
      for (double l : lambda) {
        tot += l;
        pos += l > 0 ? l : 0;
      }
      std::vector<double> clipped;
      for (double l : lambda) clipped.push_back(l > 0 ? l * tot / pos : 0.0);

      const Mat before = a;
      Make_SemiDefinite(a);
      double trace_before = 0, trace_after = 0;
      for (int i = 0; i < n; ++i) {
        trace_before += before(i, i);
        trace_after += a(i, i);
      }
      EXPECT_NEAR(trace_after, trace_before, 1e-5 * tot);
      const std::vector<double> got = jacobi_eigenvalues(to_double(a));
      for (int i = 0; i < n; ++i)
        EXPECT_NEAR(got[i], clipped[i], 4e-6 * lambda[0]) << "eigenvalue " << i;
      if (k == 0) {
        EXPECT_LE(max_abs_diff(to_double(a), to_double(before)), 4e-6 * lambda[0]);
      }
    }
  }
}

}  // namespace
