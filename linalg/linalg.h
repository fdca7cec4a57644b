// linalg.h - eigen-decomposition and inversion of small dense float matrices.
//
// The matrices are the estimator's N x N covariances (N = 9 or 10), held as SmallMatrix values.
// All arithmetic is single precision except the few steps, named in the code, that run in double
// and are rounded back to float. Degenerate input (NaN, Inf) is not validated: it propagates into
// the results.
#ifndef PYRCLEAN_LINALG_LINALG_H
#define PYRCLEAN_LINALG_LINALG_H

#include <cstddef>
#include <vector>

namespace pyrclean {

// The relative tolerance of eigen's deflation and minv's pivots: 1e-15 as a float
// (1.0000000036274937e-15).
constexpr float kLinalgTolerance = 1e-15f;

// A small dense float matrix held contiguously, row after row, indexed (row, column).
class SmallMatrix {
 public:
  SmallMatrix() = default;
  // rows x cols entries, all `value`.
  SmallMatrix(int rows, int cols, float value = 0.0f)
      : rows_(rows), cols_(cols), entries_(static_cast<std::size_t>(rows) * cols, value) {}

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  // Row r: cols() contiguous entries. Pre: 0 <= r < rows().
  float* row(int r) { return entries_.data() + static_cast<std::size_t>(r) * cols_; }
  const float* row(int r) const { return entries_.data() + static_cast<std::size_t>(r) * cols_; }
  float& operator()(int r, int c) { return row(r)[c]; }
  float operator()(int r, int c) const { return row(r)[c]; }

  // Same shape and the same floats (so a NaN is never equal).
  friend bool operator==(const SmallMatrix& a, const SmallMatrix& b) {
    return a.rows_ == b.rows_ && a.cols_ == b.cols_ && a.entries_ == b.entries_;
  }
  friend bool operator!=(const SmallMatrix& a, const SmallMatrix& b) { return !(a == b); }

 private:
  int rows_ = 0, cols_ = 0;
  std::vector<float> entries_;
};

// All eigenpairs of the symmetric matrix given by the diagonal and upper triangle of A (the lower
// triangle is never read): Householder reduction (housev), shifted QR with accumulated rotations
// (qrevec), the pairs sorted by decreasing eigenvalue (sorteig). V and D are made n x n: column k
// of V is the unit eigenvector of D(k, k); D(0, 0) >= D(1, 1) >= ..., every off-diagonal entry of
// D exactly 0, A = V D V^T up to float rounding. Should qrevec reach its sweep limit, the values
// as they stand are sorted and returned. n = 1 gives V = [[1]], D = A. Pre: A square, n >= 1.
void eigen(const SmallMatrix& A, SmallMatrix& V, SmallMatrix& D);

// Tridiagonalises the flat row-major n x n array a (upper triangle and diagonal read) in place:
// a becomes an orthogonal P with T = P A P^T tridiagonal, diagonal d[0..n-1], off-diagonal
// e[0..n-2] (e[j] couples j and j+1). P's first row and column are those of the identity.
void housev(float* a, float* d, float* e, int n);

// Diagonalises the tridiagonal (d, e) in place, applying every rotation to the rows of the flat
// n x n array v: afterwards d[k] is an eigenvalue and row k of v its vector (if v held housev's
// P). At most 8n + 1 sweeps. Returns 0 when every eigenvalue converged, -1 at the sweep limit
// (d, v, e then hold the state as it stands). e is overwritten.
int qrevec(float* d, float* v, float* e, int n);

// Reorders eigenvalues[0..n-1] (n = V.rows()) to decreasing order, moving the columns of V with
// their values; equal values keep their relative order.
void sorteig(SmallMatrix& V, float* eigenvalues);

// B = A^-1 (made n x n) by LU factorisation with row pivoting; returns 0, or -1 when a pivot
// magnitude s is 0 or below kLinalgTolerance times the largest so far (B then not written).
// Pre: A square, n >= 1.
int minv(const SmallMatrix& A, SmallMatrix& B);

}  // namespace pyrclean

#endif
