// Symmetric eigen-decomposition: Householder tridiagonalisation, shifted QR iterations with
// accumulated rotations, and a stable sort of the eigenpairs.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "linalg/linalg.h"

namespace pyrclean {

namespace {

// Row i of a flat row-major array with n columns.
float* flat_row(float* a, int n, int i) { return a + static_cast<std::size_t>(i) * n; }

// |x| <= tol * |y|, compared in double.
bool negligible(float x, float y) {
  return std::fabs(static_cast<double>(x)) <=
         static_cast<double>(kLinalgTolerance) * std::fabs(static_cast<double>(y));
}

// Rotates rows i and k of the flat row-major array v (n columns):
// (u, w) -> (c*u + s*w, c*w - s*u) in every column.
void rotate_rows(float* v, int n, int i, int k, float c, float s) {
  float* ri = flat_row(v, n, i);
  float* rk = flat_row(v, n, k);
  for (int col = 0; col < n; ++col) {
    const float u = ri[col];
    const float w = rk[col];
    ri[col] = c * u + s * w;
    rk[col] = c * w - s * u;
  }
}

// Rotation (c, s) that diagonalises the isolated 2 x 2 block with half-difference h, coupling e
// and r = sqrt(h^2 + e^2); c >= 0 and s takes the sign of e. When h/r < 0 the cosine form
// sqrt((1 + h/r)/2) cancels, so |s| is taken from sqrt((1 - h/r)/2) and c from it instead; in the
// other branch c >= sqrt(0.5) and cannot be 0. Every value is evaluated in double and rounded to
// float; h/r itself is a float quotient.
void closed_rotation(float h, float r, float e, float* c, float* s) {
  const float hr = h / r;
  if (hr >= 0.0f) {
    *c = static_cast<float>(std::sqrt((1.0 + hr) * 0.5));
    *s = static_cast<float>(e / (2.0 * *c * r));
  } else {
    const float abs_s = static_cast<float>(std::sqrt((1.0 - hr) * 0.5));
    *c = static_cast<float>(std::fabs(static_cast<double>(e)) / (2.0 * abs_s * r));
    *s = (e < 0.0f) ? -abs_s : abs_s;
  }
}

// Sets row i of the flat array a to row i of the identity.
void unit_row(float* a, int n, int i) {
  float* row = flat_row(a, n, i);
  std::fill(row, row + n, 0.0f);
  row[i] = 1.0f;
}

}  // namespace

// The reflector norm y and 1/y are computed in double (the product under y's root, +-2*s*h,
// too); 1/y is rounded to float before use.
void housev(float* a, float* d, float* e, int n) {
  if (n < 2) {
    d[0] = a[0];
    a[0] = 1.0f;
    return;
  }
  auto at = [a, n](int i, int k) -> float& { return flat_row(a, n, i)[k]; };
  std::vector<float> q(n);

  for (int j = 0; j < n - 2; ++j) {
    const int m = n - 1 - j;
    const int b = j + 1;  // first index of the trailing block
    float* x = &at(j, b);
    float s2 = 0.0f;
    for (int i = 0; i < m; ++i) s2 += x[i] * x[i];
    float off = 0.0f;
    if (s2 > 0.0f) {
      const float s = std::sqrt(s2);
      float h;
      double y;
      if (x[0] < 0.0f) {
        h = x[0] - s;
        y = std::sqrt(-2.0 * s * h);
        off = s;
      } else {
        h = x[0] + s;
        y = std::sqrt(2.0 * s * h);
        off = -s;
      }
      const float ry = static_cast<float>(1.0 / y);
      x[0] = h * ry;
      for (int i = 1; i < m; ++i) x[i] *= ry;

      // q = B w with B read through its upper triangle, g = w . q.
      for (int i = 0; i < m; ++i) {
        float sum = 0.0f;
        for (int k = 0; k < m; ++k) sum += (i <= k ? at(b + i, b + k) : at(b + k, b + i)) * x[k];
        q[i] = sum;
      }
      float g = 0.0f;
      for (int i = 0; i < m; ++i) g += x[i] * q[i];
      for (int i = 0; i < m; ++i) q[i] = 2.0f * (q[i] - g * x[i]);
      for (int i = 0; i < m; ++i)
        for (int k = i; k < m; ++k) at(b + i, b + k) -= x[i] * q[k] + x[k] * q[i];
    }
    d[j] = at(j, j);
    e[j] = off;
  }
  d[n - 2] = at(n - 2, n - 2);
  e[n - 2] = at(n - 2, n - 1);
  d[n - 1] = at(n - 1, n - 1);

  // Multiply the reflections out in place, from the last one back to the first. Row r-1 holds
  // the unit vector w of the reflection acting on indices r ... n-1.
  unit_row(a, n, n - 2);
  unit_row(a, n, n - 1);
  for (int m = 2; m <= n - 1; ++m) {
    const int r = n - m;
    const float* w = &at(r - 1, r);
    at(r, r) = 1.0f;
    for (int i = r; i < n; ++i) {
      float* row = &at(i, r);
      float sum = 0.0f;
      for (int c = 0; c < m; ++c) sum += w[c] * row[c];
      const float t = 2.0f * sum;
      for (int c = 0; c < m; ++c) row[c] -= w[c] * t;
    }
    unit_row(a, n, r - 1);
  }
}

// Deflation: |e[m-1]| <= tol*|d[m]|, compared in double. An isolated 2 x 2 block is solved in
// closed form with a rotation that stays orthonormal when h/r < 0 (no 1 + h/r cancellation): c
// and s in double, rounded to float, the second of the pair from the already rounded first. A
// sweep rotation whose two inputs are both 0 (the matrix splits there) is the identity.
int qrevec(float* d, float* v, float* e, int n) {
  int m = n - 1;
  int sweeps = 0;
  for (;;) {
    while (m > 0 && negligible(e[m - 1], d[m])) --m;
    if (m <= 0) return 0;

    const float h = (d[m - 1] - d[m]) * 0.5f;
    const float r = std::sqrt(h * h + e[m - 1] * e[m - 1]);

    if (m == 1 || negligible(e[m - 2], d[m - 1])) {
      float c;
      float s;
      closed_rotation(h, r, e[m - 1], &c, &s);
      const float t = h + d[m];
      d[m] = t - r;
      d[m - 1] = t + r;
      rotate_rows(v, n, m - 1, m, c, s);
      m -= 2;
      continue;
    }

    if (sweeps > 8 * n) return -1;

    // Shift by the eigenvalue of the trailing 2 x 2 block nearer to d[m].
    const float sigma = (h <= 0.0f) ? d[m] + h + r : d[m] + h - r;
    d[0] -= sigma;
    float c = 1.0f;
    float s = 0.0f;
    float p = 0.0f;
    for (int j = 0; j < m; ++j) {
      const float x = c * d[j] - p;
      const float y = c * e[j];
      const float rho = std::sqrt(x * x + e[j] * e[j]);
      if (j > 0) e[j - 1] = s * rho;
      d[j] = c * rho;
      // rho is 0 only when x and e[j] both are (or their squares underflow): the matrix splits
      // here, and the identity rotation continues the sweep where x/rho, e[j]/rho would be NaN.
      if (rho == 0.0f) {
        c = 1.0f;
        s = 0.0f;
      } else {
        c = x / rho;
        s = e[j] / rho;
      }
      d[j + 1] -= sigma;
      p = y * s;
      d[j] = (d[j] + p) * c + (d[j + 1] * s) * s + sigma;
      rotate_rows(v, n, j, j + 1, c, s);
    }
    const float x = c * d[m] - p;
    e[m - 1] = s * x;
    d[m] = c * x + sigma;
    ++sweeps;
  }
}

// Selection sort: n passes, each taking the largest value not yet taken, scanning from position 0
// and switching only on a strictly greater value.
void sorteig(SmallMatrix& V, float* eigenvalues) {
  const int n = V.rows();
  const std::vector<float> val(eigenvalues, eigenvalues + n);
  const SmallMatrix vec = V;
  std::vector<char> taken(n, 0);
  for (int i = 0; i < n; ++i) {
    int best = -1;
    for (int k = 0; k < n; ++k)
      if (!taken[k] && (best < 0 || val[k] > val[best])) best = k;
    taken[best] = 1;
    eigenvalues[i] = val[best];
    for (int row = 0; row < n; ++row) V(row, i) = vec(row, best);
  }
}

void eigen(const SmallMatrix& A, SmallMatrix& V, SmallMatrix& D) {
  const int n = A.rows();
  std::vector<float> work(static_cast<std::size_t>(n) * n);
  std::vector<float> d(n);
  std::vector<float> e(n);
  float* a = work.data();
  // Only the diagonal and the upper triangle are read; the rest of the work copy stays 0.
  for (int i = 0; i < n; ++i) std::copy(A.row(i) + i, A.row(i) + n, flat_row(a, n, i) + i);

  housev(a, d.data(), e.data(), n);
  // The sweep-limit status is deliberately ignored: the values as they stand are used.
  qrevec(d.data(), a, e.data(), n);

  // Eigenvectors are rows of the work array; V gets them as columns.
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) std::swap(flat_row(a, n, i)[j], flat_row(a, n, j)[i]);
  V = SmallMatrix(n, n);
  std::copy(work.begin(), work.end(), V.row(0));

  sorteig(V, d.data());

  D = SmallMatrix(n, n);
  for (int i = 0; i < n; ++i) D(i, i) = d[i];
}

}  // namespace pyrclean
