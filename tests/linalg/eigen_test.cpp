#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "linalg/linalg.h"
#include "tests/linalg/linalg_testing.h"

using namespace pyrclean;

using namespace linalg_testing;

namespace {

struct Decomposition {
  Mat V;
  Mat D;
};

Decomposition decompose(Mat& a) {
  const int n = a.rows();
  Decomposition out{Mat(n, n, 7.0f), Mat(n, n, 7.0f)};
  eigen(a, out.V, out.D);
  return out;
}

struct Errors {
  double reconstruction;  // max |A - V D V^T|
  double orthonormality;  // max |V^T V - I|
  double eigenvalues;     // max |D[k][k] - reference k|
};

// Checks the structural promises of eigen (D diagonal with exact zeros, decreasing) and returns
// the numerical errors against the symmetric matrix given by a's upper triangle.
Errors check_decomposition(const Mat& a, const Decomposition& r) {
  const int n = a.rows();
  DMat sym = to_double(a);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j) sym[i][j] = sym[j][i];
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (i == j) continue;
      EXPECT_EQ(r.D[i][j], 0.0f) << "D off-diagonal (" << i << ", " << j << ")";
    }
  }
  for (int k = 1; k < n; ++k) EXPECT_GE(r.D[k - 1][k - 1], r.D[k][k]) << "order at " << k;

  const DMat v = to_double(r.V);
  const DMat d = to_double(r.D);
  const std::vector<double> ref = jacobi_eigenvalues(sym);
  Errors e{max_abs_diff(product(product(v, false, d, false), false, v, true), sym),
           max_abs_diff(product(v, true, v, false), identity(n)), 0.0};
  for (int k = 0; k < n; ++k) e.eigenvalues = std::max(e.eigenvalues, std::fabs(d[k][k] - ref[k]));
  return e;
}

// Small matrices with known decompositions. An empty V means V is checked only through the
// common reconstruction and orthonormality bounds.
struct KnownCase {
  const char* name;
  Mat a;
  std::vector<float> eigenvalues;
  Mat v;
  double tol;  // bound on V and D entries and on the common errors
};

TEST(Eigen, KnownDecompositions) {
  const float h = 1.0f / std::sqrt(2.0f);
  KnownCase cases[] = {
      {"diagonal",
       Mat{{3, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 5, 0}, {0, 0, 0, 0}},
       {5, 3, 0, -1},
       Mat{{0, 1, 0, 0}, {0, 0, 0, 1}, {1, 0, 0, 0}, {0, 0, 1, 0}},
       0.0},
      {"identity",
       Mat{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
       {1, 1, 1},
       Mat{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
       0.0},
      {"2x2 [[2,1],[1,2]]", Mat{{2, 1}, {1, 2}}, {3, 1}, Mat{{h, -h}, {h, h}}, 1e-6},
      {"1x1", Mat{{-2.5f}}, {-2.5f}, Mat{{1}}, 0.0},
      // The lower triangle is garbage: the matrix is [[2,1],[1,2]] by its upper triangle.
      {"lower triangle ignored", Mat{{2, 1}, {-40, 2}}, {3, 1}, Mat{{h, -h}, {h, h}}, 1e-6},
      // Tiny coupling against a negative half-difference: the closed 2 x 2 rotation must stay
      // orthonormal (the cancelling form gives columns of norm 0.9934).
      {"weak coupling [[1,.001],[.001,2]]",
       Mat{{1, 0.001f}, {0.001f, 2}},
       {2.000001f, 0.999999f},
       Mat(0, 0),
       1e-6},
      // A zero first row and a shift equal to its diagonal: the first rotation of a sweep meets
      // x = e[0] = 0 and must not divide 0 by 0.
      {"decoupled zero row hit by the shift",
       Mat{{0, 0, 0, 0}, {0, 1, 1, 0}, {0, 1, 4, 2}, {0, 0, 2, 1}},
       {2.5f + std::sqrt(29.0f) / 2, 1, 0, 2.5f - std::sqrt(29.0f) / 2},
       Mat(0, 0),
       1e-6},
      {"negative eigenvalues last",
       Mat{{0, 0, 2}, {0, -3, 0}, {2, 0, 0}},
       {2, -2, -3},
       Mat(0, 0),
       1e-6},
  };
  for (KnownCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Mat input = c.a;
    const Decomposition r = decompose(c.a);
    EXPECT_TRUE(c.a == input) << "input modified";
    const int n = c.a.rows();
    for (int k = 0; k < n; ++k)
      EXPECT_NEAR(r.D[k][k], c.eigenvalues[k], c.tol * 4) << "eigenvalue " << k;
    if (c.v.rows() > 0) {
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          EXPECT_NEAR(r.V[i][j], c.v[i][j], c.tol) << "V(" << i << ", " << j << ")";
    }
    const Errors e = check_decomposition(c.a, r);
    EXPECT_LE(e.reconstruction, c.tol * 4);
    EXPECT_LE(e.orthonormality, c.tol * 4);
  }
}

// Random 9 x 9 and 10 x 10 matrices: plain uniform ones, and ones built with a prescribed
// spectrum (negative, repeated, clustered, zero and widely spread eigenvalues).
TEST(Eigen, RandomMatricesMatchDoubleReference) {
  const std::vector<std::vector<double>> spectra = {
      {4, 4, 4, 2, 1, 0, -1, -1, -3, -5},
      {3, 3, 3, 3, 3, -2, -2, -2, -2},
      {1, 1 + 1e-6, 1 - 1e-6, 0.5, 0.5, 0.5, -0.5, -0.5, 0, 0},
      {1e3, 2e2, 50, 10, 3, 1, 0.3, 0.1, 1e-2, 1e-3},
      {5, 2, 0, 0, 0, 0, 0, 0, 0},
      {-1, -2, -3, -4, -5, -6, -7, -8, -9, -10},
  };
  std::vector<Mat> inputs;
  for (uint32_t seed = 1; seed <= 12; ++seed)
    inputs.push_back(random_symmetric(seed % 2 ? 9 : 10, seed));
  for (size_t i = 0; i < spectra.size(); ++i)
    for (uint32_t seed = 100; seed < 103; ++seed)
      inputs.push_back(with_spectrum(spectra[i], seed + 10 * i));

  Errors worst{0, 0, 0};
  double worst_abs = 0;
  for (size_t t = 0; t < inputs.size(); ++t) {
    SCOPED_TRACE("matrix " + std::to_string(t));
    Mat& a = inputs[t];
    const int n = a.rows();
    double scale = 0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) scale = std::max(scale, std::fabs(static_cast<double>(a[i][j])));
    const Decomposition r = decompose(a);
    const Errors e = check_decomposition(a, r);
    EXPECT_LE(e.reconstruction, 4e-6 * scale);
    EXPECT_LE(e.orthonormality, 4e-6);
    EXPECT_LE(e.eigenvalues, 4e-6 * scale);
    worst.reconstruction = std::max(worst.reconstruction, e.reconstruction / scale);
    worst_abs = std::max(worst_abs, e.reconstruction);
    worst.orthonormality = std::max(worst.orthonormality, e.orthonormality);
    worst.eigenvalues = std::max(worst.eigenvalues, e.eigenvalues / scale);

    // Garbage below the diagonal changes nothing, to the bit.
    Mat skewed = a;
    Uniform u(static_cast<uint32_t>(t));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < i; ++j) skewed[i][j] = static_cast<float>(1e3 * u());
    const Decomposition rs = decompose(skewed);
    EXPECT_TRUE(rs.V == r.V && rs.D == r.D);
  }
  std::printf(
      "largest errors over %zu random matrices: |A - V D V^T| %.3g relative to max|A| "
      "(%.3g absolute), |V^T V - I| %.3g, eigenvalues %.3g relative to max|A|\n",
      inputs.size(), worst.reconstruction, worst_abs, worst.orthonormality, worst.eigenvalues);
}

TEST(Housev, GivesOrthogonalPThatTridiagonalises) {
  for (int n : {3, 9, 10}) {
    SCOPED_TRACE(n);
    Mat a = random_symmetric(n, 40 + n);
    Mat work = a;
    std::vector<float> d(n), e(n);
    housev(work[0], d.data(), e.data(), n);

    const DMat p = to_double(work);
    EXPECT_LE(max_abs_diff(product(p, false, p, true), identity(n)), 2e-6);
    const DMat t = product(product(p, false, to_double(a), false), false, p, true);
    DMat tri(n, std::vector<double>(n, 0.0));
    for (int i = 0; i < n; ++i) tri[i][i] = d[i];
    for (int i = 0; i + 1 < n; ++i) tri[i][i + 1] = tri[i + 1][i] = e[i];
    EXPECT_LE(max_abs_diff(t, tri), 4e-6);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(work[0][i], i == 0 ? 1.0f : 0.0f);
      EXPECT_EQ(work[i][0], i == 0 ? 1.0f : 0.0f);
    }

    // The QR iterations converge well inside the sweep limit on such a matrix.
    EXPECT_EQ(qrevec(d.data(), work[0], e.data(), n), 0);
  }
}

// A NaN coupling is never negligible: the iterations must end at the sweep limit, not hang.
TEST(Qrevec, StopsAtSweepLimit) {
  const int n = 4;
  std::vector<float> d = {1, 2, 3, 4};
  std::vector<float> e = {0.5f, std::numeric_limits<float>::quiet_NaN(), 0.5f, 0};
  Mat v = Mat{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  EXPECT_EQ(qrevec(d.data(), v[0], e.data(), n), -1);

  Mat a = random_symmetric(n, 5);
  a[1][2] = std::numeric_limits<float>::quiet_NaN();
  decompose(a);  // terminates; the values are unspecified
}

TEST(Sorteig, DecreasingAndStableWithColumnsFollowing) {
  std::vector<float> ev = {1, 3, 3, 2};
  Mat v(4, 4);
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 4; ++k) v[r][k] = static_cast<float>(10 * k + r);
  sorteig(v, ev.data());
  EXPECT_EQ(ev, (std::vector<float>{3, 3, 2, 1}));
  const int from[] = {1, 2, 3, 0};
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(v[r][k], static_cast<float>(10 * from[k] + r));
}

}  // namespace
