#include "denoise/smallmat.h"

#include <cmath>

namespace pyrclean {

SmallMatrix multiply(const SmallMatrix& A, const SmallMatrix& B) {
  const int n = A.rows(), m = A.cols(), p = B.cols();
  SmallMatrix C(n, p);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < p; ++j) {
      float sum = 0.0f;
      for (int k = 0; k < m; ++k) sum += A(i, k) * B(k, j);
      C(i, j) = sum;
    }
  }
  return C;
}

SmallMatrix transp(const SmallMatrix& A) {
  SmallMatrix B(A.cols(), A.rows());
  for (int i = 0; i < B.rows(); ++i)
    for (int j = 0; j < B.cols(); ++j) B(i, j) = A(j, i);
  return B;
}

SmallMatrix symroot(const SmallMatrix& A) {
  SmallMatrix S, D;
  eigen(A, S, D);
  // Every entry, the zeros off the diagonal included; a negative eigenvalue gives a NaN column.
  for (int i = 0; i < D.rows(); ++i)
    for (int j = 0; j < D.cols(); ++j) D(i, j) = std::sqrt(D(i, j));
  return multiply(S, D);
}

void Make_SemiDefinite(SmallMatrix& A) {
  const int n = A.rows();
  SmallMatrix Q, D;
  eigen(A, Q, D);

  // The positive sum is formed as a product with the 0/1 flag so that a NaN eigenvalue makes it
  // NaN as well.
  float tot = 0.0f;
  float pos = 0.0f;
  for (int i = 0; i < n; ++i) {
    tot += D(i, i);
    pos += D(i, i) * (D(i, i) > 0.0f ? 1.0f : 0.0f);
  }
  if (pos == 0.0f) pos = 1.0f;
  for (int i = 0; i < n; ++i) D(i, i) = (D(i, i) < 0.0f) ? 0.0f : (tot / pos) * D(i, i);

  A = multiply(multiply(Q, D), transp(Q));
}

}  // namespace pyrclean
