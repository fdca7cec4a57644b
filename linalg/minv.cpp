// Inversion of a small dense matrix: LU factorisation with row pivoting, inversion of both
// triangular factors, their product, and the row interchanges undone as column interchanges.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "linalg/linalg.h"

namespace pyrclean {

// Of equal pivot magnitudes the upper row wins (strictly larger magnitude); the tolerance test
// is in float. Both triangular factors are inverted, multiplied, and the interchanges undone.
int minv(const SmallMatrix& A, SmallMatrix& B) {
  const int n = A.rows();
  std::vector<float> work(static_cast<std::size_t>(n) * n);
  std::vector<int> pivot(n);
  std::vector<float> q(n);
  auto at = [&work, n](int i, int k) -> float& {
    return work[static_cast<std::size_t>(i) * n + k];
  };

  for (int i = 0; i < n; ++i) std::copy(A.row(i), A.row(i) + n, &at(i, 0));
  float tmax = 0.0f;

  // Left-looking factorisation, one column at a time. Afterwards the strict lower part holds the
  // unit lower factor L, the strict upper part U, and the diagonal the reciprocals 1/u_jj.
  for (int j = 0; j < n; ++j) {
    if (j > 0) {
      for (int i = 0; i < n; ++i) q[i] = at(i, j);
      for (int i = 1; i < n; ++i) {
        const int kend = std::min(i, j);
        float sum = 0.0f;
        for (int k = 0; k < kend; ++k) sum += at(i, k) * q[k];
        q[i] -= sum;
      }
      for (int i = 0; i < n; ++i) at(i, j) = q[i];
    }

    float s = std::fabs(at(j, j));
    int p = j;
    for (int k = j + 1; k < n; ++k) {
      if (std::fabs(at(k, j)) > s) {
        s = std::fabs(at(k, j));
        p = k;
      }
    }
    tmax = std::max(tmax, s);
    if (s < kLinalgTolerance * tmax || s == 0.0f) return -1;

    pivot[j] = p;
    if (p != j) std::swap_ranges(&at(j, 0), &at(j, 0) + n, &at(p, 0));
    const float r = 1.0f / at(j, j);
    for (int k = j + 1; k < n; ++k) at(k, j) *= r;
    at(j, j) = r;
  }

  // Divide the strict upper part of each column by that column's diagonal element of U.
  for (int j = 1; j < n; ++j)
    for (int k = 0; k < j; ++k) at(k, j) *= at(j, j);

  // Upper triangle -> U^-1, column by column (earlier columns already hold U^-1).
  for (int j = 1; j < n; ++j) {
    for (int i = 0; i < j; ++i) q[i] = at(i, j);
    for (int k = 0; k < j; ++k) {
      float sum = 0.0f;
      for (int i = k; i < j; ++i) sum += at(k, i) * q[i];
      q[k] = -sum;
    }
    for (int i = 0; i < j; ++i) at(i, j) = q[i];
  }

  // Strict lower part -> L^-1 (unit diagonal), from the last column back (later columns already
  // hold L^-1). Entry k of the buffer is replaced only after every sum that reads it.
  for (int j = n - 2; j >= 0; --j) {
    for (int i = j + 1; i < n; ++i) q[i] = at(i, j);
    for (int k = n - 1; k > j; --k) {
      float sum = 0.0f;
      for (int i = j + 1; i < k; ++i) sum += at(k, i) * q[i];
      q[k] = -q[k] - sum;
    }
    for (int i = j + 1; i < n; ++i) at(i, j) = q[i];
  }

  // U^-1 * L^-1 in place, column by column; the last column is already that of U^-1.
  for (int c = 0; c < n - 1; ++c) {
    for (int r = 0; r < n; ++r) {
      float sum = 0.0f;
      for (int i = std::max(r, c); i < n; ++i) sum += at(r, i) * (i == c ? 1.0f : at(i, c));
      q[r] = sum;
    }
    for (int r = 0; r < n; ++r) at(r, c) = q[r];
  }

  // The row interchanges of A become column interchanges of the inverse, undone in reverse.
  for (int j = n - 2; j >= 0; --j)
    if (pivot[j] != j)
      for (int i = 0; i < n; ++i) std::swap(at(i, j), at(i, pivot[j]));

  B = SmallMatrix(n, n);
  std::copy(work.begin(), work.end(), B.row(0));
  return 0;
}

}  // namespace pyrclean
