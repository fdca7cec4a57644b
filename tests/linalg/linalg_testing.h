// Test helpers for the small dense matrix code: a SmallMatrix with row indexing, fixed-seed random matrices,
// double-precision products and a double-precision Jacobi eigenvalue reference.
#ifndef PYRCLEAN_TESTS_LINALG_LINALG_TESTING_H
#define PYRCLEAN_TESTS_LINALG_LINALG_TESTING_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <random>
#include <vector>

#include "linalg/linalg.h"

namespace linalg_testing {

using namespace pyrclean;

// A SmallMatrix with the tests' conveniences: rows from a brace list, and m[r][c].
class Mat : public SmallMatrix {
 public:
  using SmallMatrix::SmallMatrix;
  Mat(const SmallMatrix& m) : SmallMatrix(m) {}  // NOLINT: results of the library convert
  Mat(std::initializer_list<std::initializer_list<float>> rows)
      : Mat(static_cast<int>(rows.size()), static_cast<int>(rows.begin()->size())) {
    int r = 0;
    for (const auto& values : rows) std::copy(values.begin(), values.end(), row(r++));
  }
  float* operator[](int r) { return row(r); }
  const float* operator[](int r) const { return row(r); }
};

using DMat = std::vector<std::vector<double>>;

inline DMat to_double(const Mat& a) {
  DMat out(a.rows(), std::vector<double>(a.cols()));
  for (int i = 0; i < a.rows(); ++i)
    for (int j = 0; j < a.cols(); ++j) out[i][j] = a[i][j];
  return out;
}

inline Mat to_float(const DMat& a) {
  Mat out(static_cast<int>(a.size()), static_cast<int>(a[0].size()));
  for (int i = 0; i < out.rows(); ++i)
    for (int j = 0; j < out.cols(); ++j) out[i][j] = static_cast<float>(a[i][j]);
  return out;
}

// op(X) . op(Y) in double, where op transposes when the flag is set.
inline DMat product(const DMat& x, bool tx, const DMat& y, bool ty) {
  const size_t n = tx ? x[0].size() : x.size();
  const size_t m = tx ? x.size() : x[0].size();
  const size_t p = ty ? y.size() : y[0].size();
  DMat out(n, std::vector<double>(p, 0.0));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < p; ++j)
      for (size_t k = 0; k < m; ++k)
        out[i][j] += (tx ? x[k][i] : x[i][k]) * (ty ? y[j][k] : y[k][j]);
  return out;
}

inline double max_abs_diff(const DMat& a, const DMat& b) {
  double worst = 0.0;
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < a[i].size(); ++j) worst = std::max(worst, std::fabs(a[i][j] - b[i][j]));
  return worst;
}

inline DMat identity(size_t n) {
  DMat out(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; ++i) out[i][i] = 1.0;
  return out;
}

// Uniform in [-1, 1) from a fixed-seed generator, independent of the library's distributions.
class Uniform {
 public:
  explicit Uniform(uint32_t seed) : gen_(seed) {}
  double operator()() { return (static_cast<double>(gen_()) + 0.5) / 2147483648.0 - 1.0; }

 private:
  std::mt19937 gen_;
};

// Symmetric n x n with uniform entries in [-1, 1).
inline Mat random_symmetric(int n, uint32_t seed) {
  Uniform u(seed);
  Mat a(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j) a[i][j] = a[j][i] = static_cast<float>(u());
  return a;
}

// General n x n with uniform entries in [-1, 1).
inline Mat random_general(int n, uint32_t seed) {
  Uniform u(seed);
  Mat a(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) a[i][j] = static_cast<float>(u());
  return a;
}

// Q diag(lambda) Q^T rounded to float, Q a random orthogonal matrix (Gram-Schmidt in double).
inline Mat with_spectrum(const std::vector<double>& lambda, uint32_t seed) {
  const size_t n = lambda.size();
  Uniform u(seed);
  DMat q(n, std::vector<double>(n));
  for (size_t k = 0; k < n; ++k) {
    for (size_t i = 0; i < n; ++i) q[k][i] = u();
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t l = 0; l < k; ++l) {
        double dot = 0.0;
        for (size_t i = 0; i < n; ++i) dot += q[k][i] * q[l][i];
        for (size_t i = 0; i < n; ++i) q[k][i] -= dot * q[l][i];
      }
    }
    double norm = 0.0;
    for (size_t i = 0; i < n; ++i) norm += q[k][i] * q[k][i];
    for (size_t i = 0; i < n; ++i) q[k][i] /= std::sqrt(norm);
  }
  DMat a(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j)
      for (size_t k = 0; k < n; ++k) a[i][j] += q[k][i] * lambda[k] * q[k][j];
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < i; ++j) a[i][j] = a[j][i];
  return to_float(a);
}

// Eigenvalues of the symmetric matrix a (as given, in double) by cyclic Jacobi rotations,
// in decreasing order.
inline std::vector<double> jacobi_eigenvalues(DMat a) {
  const size_t n = a.size();
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    for (size_t p = 0; p < n; ++p)
      for (size_t q = p + 1; q < n; ++q) off += a[p][q] * a[p][q];
    if (off == 0.0) break;
    for (size_t p = 0; p < n; ++p) {
      for (size_t q = p + 1; q < n; ++q) {
        if (a[p][q] == 0.0) continue;
        const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
        const double t =
            (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (size_t k = 0; k < n; ++k) {
          const double akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        for (size_t k = 0; k < n; ++k) {
          const double apk = a[p][k], aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
        a[p][q] = a[q][p] = 0.0;
      }
    }
  }
  std::vector<double> ev(n);
  for (size_t i = 0; i < n; ++i) ev[i] = a[i][i];
  std::sort(ev.begin(), ev.end(), std::greater<double>());
  return ev;
}

}  // namespace linalg_testing

#endif
