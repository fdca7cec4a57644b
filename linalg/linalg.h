// linalg.h - eigen-decomposition and inversion of small dense float matrices.
//
// WHAT IT IS
//   SmallMatrix  a small dense float matrix held contiguously, row after row, indexed (row, col).
//   All arithmetic is single precision except the few steps named below that run in double and
//   are rounded back to float. Evaluation and summation orders are fixed (sums start at 0 and add
//   terms in ascending index order unless stated): results are reproducible to the bit.
//   "tol" below is 1e-15 written as a float constant (value 1.0000000036274937e-15).
//
// WHAT GOES IN, WHAT COMES OUT
//   eigen(A, V, D)        (n = A.rows(); V and D are made n x n)
//       all eigenpairs of the symmetric n x n matrix given by the diagonal and upper triangle of
//       A (the lower triangle is never read; A is not modified). Householder reduction to
//       tridiagonal form (housev), shifted QR iterations with accumulated rotations (qrevec),
//       then the pairs sorted by decreasing eigenvalue (sorteig). Column k of V is the unit
//       eigenvector of the eigenvalue D[k][k]; D[0][0] >= D[1][1] >= ... and every off-diagonal
//       entry of D is exactly 0. A = V D V^T up to float rounding. If the sweep limit of qrevec is
//       reached the values as they stand are sorted and returned; nothing is reported.
//       n = 1 gives V = [[1]] and D = A.
//   housev(a, d, e, n)
//       a: flat row-major n x n array holding the matrix (upper triangle and diagonal read),
//       overwritten with an orthogonal P such that T = P A P^T is tridiagonal with diagonal
//       d[0..n-1] and off-diagonal e[0..n-2] (e[j] couples j and j+1). The reflector norm y and
//       1/y are computed in double (the product under y's root, +-2*s*h, too); 1/y is rounded to
//       float before use. P's first row and column are those of the identity.
//   qrevec(d, v, e, n)
//       diagonalises the tridiagonal (d, e) in place, applying every rotation to the rows of the
//       flat row-major n x n array v. Afterwards d[k] is an eigenvalue and row k of v its vector
//       (if v held P from housev). Deflation: |e[m-1]| <= tol*|d[m]|, compared in double. An
//       isolated 2 x 2 block is solved in closed form with a rotation that stays orthonormal
//       when h/r < 0 (no 1 + h/r cancellation): c and s are evaluated in double and rounded to
//       float, the second of the pair from the already rounded first. A sweep rotation whose
//       two inputs are both 0 (the matrix splits there) is the identity. At most 8n + 1 sweeps are
//       made in one call. Returns 0 when every eigenvalue converged, -1 when the sweep limit was
//       reached (d, v, e then hold the state as it stands). e is overwritten.
//   sorteig(V, ev)        (n = V.rows())
//       reorders ev[0..n-1] to decreasing order and moves the columns of V with their values.
//       Selection sort: n passes, each taking the largest value not yet taken, scanning from
//       position 0 and switching only on a strictly greater value, so equal values keep their
//       relative order.
//   minv(A, B)            (n = A.rows(); B is made n x n on success)
//       inverse of the n x n matrix A (all entries read, A not modified) by LU factorisation
//       with row pivoting (strictly larger magnitude wins, so of equal magnitudes the upper row),
//       inversion of both triangular factors, their product and the undoing of the
//       interchanges. Returns 0 with B = A^-1, or -1 when a pivot magnitude s is 0 or
//       s < tol * (largest pivot magnitude so far, this one included), tested in float; B is
//       then not written.
//
// OWNERSHIP AND FAILURE
//   Every function works in storage of its own obtained per call and released before it
//   returns; nothing is cached. If that storage cannot be obtained, std::bad_alloc propagates
//   and the outputs are unspecified. Sizes are the caller's to respect (n >= 1; d, e, ev of at
//   least n floats; flat arrays of n*n floats). Nothing is validated: degenerate input (NaN,
//   Inf) propagates into the results. Outputs never alias inputs.
//
// THREADS
//   All functions are reentrant: no static or shared state. Concurrent calls on distinct
//   matrices are safe; they run on the worker threads of the subband loop.
#ifndef PYRCLEAN_LINALG_LINALG_H
#define PYRCLEAN_LINALG_LINALG_H

#include <cstddef>

#include <vector>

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

void eigen(const SmallMatrix& A, SmallMatrix& V, SmallMatrix& D);
void housev(float* a, float* d, float* e, int n);
int qrevec(float* d, float* v, float* e, int n);
void sorteig(SmallMatrix& V, float* eigenvalues);
int minv(const SmallMatrix& A, SmallMatrix& B);

#endif
