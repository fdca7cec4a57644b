#include "denoise/smallmat.h"

#include <algorithm>
#include <cmath>
#include <new>

RawMatrix alloc_rawmatrix(int rows, int cols) {
  RawMatrix m = new float*[rows]();
  for (int r = 0; r < rows; ++r) {
    try {
      m[r] = new float[cols]();
    } catch (...) {
      free_rawmatrix(m, r);
      throw;
    }
  }
  return m;
}

void free_rawmatrix(RawMatrix m, int rows) {
  if (!m) return;
  for (int r = 0; r < rows; ++r) delete[] m[r];
  delete[] m;
}

void multiply(RawMatrix A, RawMatrix B, RawMatrix C, int n, int m, int p) {
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < p; ++j) {
      float sum = 0.0f;
      for (int k = 0; k < m; ++k) sum += A[i][k] * B[k][j];
      C[i][j] = sum;
    }
  }
}

void transp(RawMatrix A, RawMatrix B, int n) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) B[i][j] = A[j][i];
}

void symroot(RawMatrix A, RawMatrix S, int n) {
  const RawMatrixHolder D(n, n);
  const RawMatrixHolder T(n, n);
  eigen(A, S, D, n);
  // Every entry, the zeros off the diagonal included; a negative eigenvalue gives a NaN column.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) D[i][j] = std::sqrt(D[i][j]);
  multiply(S, D, T, n, n, n);
  for (int i = 0; i < n; ++i) std::copy(T[i], T[i] + n, S[i]);
}

void Make_SemiDefinite(RawMatrix A, int n) {
  const RawMatrixHolder Q(n, n);
  const RawMatrixHolder D(n, n);
  const RawMatrixHolder T(n, n);
  const RawMatrixHolder Qt(n, n);
  eigen(A, Q, D, n);

  // The positive sum is formed as a product with the 0/1 flag so that a NaN eigenvalue makes it
  // NaN as well.
  float tot = 0.0f;
  float pos = 0.0f;
  for (int i = 0; i < n; ++i) {
    tot += D[i][i];
    pos += D[i][i] * (D[i][i] > 0.0f ? 1.0f : 0.0f);
  }
  if (pos == 0.0f) pos = 1.0f;
  for (int i = 0; i < n; ++i) D[i][i] = (D[i][i] < 0.0f) ? 0.0f : (tot / pos) * D[i][i];

  transp(Q, Qt, n);
  multiply(Q, D, T, n, n, n);
  multiply(T, Qt, A, n, n, n);
}
