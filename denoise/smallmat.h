// smallmat.h - small dense matrix helpers of the subband estimator.
//
// WHAT IT IS
//   Allocation of RawMatrix (linalg/linalg.h) values and four operations on them that the
//   subband estimator applies to its N x N covariance matrices (N = 9 or 10) and to its N x P
//   table of neighbourhood vectors. All arithmetic is float; every sum starts at 0 and adds the
//   float products term by term in ascending order of the summation index.
//
// WHAT GOES IN, WHAT COMES OUT
//   alloc_rawmatrix(rows, cols)   rows x cols, zero-filled, each row its own allocation.
//   free_rawmatrix(m, rows)       releases what alloc_rawmatrix returned (null is allowed).
//   RawMatrixHolder               owns one such matrix for a scope; converts to RawMatrix.
//   multiply(A, B, C, n, m, p)    C (n x p) = A (n x m) . B (m x p); C is all zeros when m = 0.
//   transp(A, B, n)               B = A^T, n x n.
//   symroot(A, S, n)              S = Q diag(sqrt(lambda)) from eigen(A), so S S^T = A. Not the
//                                 symmetric root; no eigenvalue is clipped: a negative one gives a
//                                 NaN column. Like eigen, reads only A's diagonal and upper
//                                 triangle and leaves A unchanged.
//   Make_SemiDefinite(A, n)       A (in place) = Q D' Q^T from eigen(A): negative eigenvalues
//                                 become 0, the others are scaled by tot/pos (tot the sum of all
//                                 eigenvalues, pos that of the positive ones, pos = 1 when it is
//                                 0), so the trace is kept whenever one eigenvalue is positive.
//                                 With a negative trace the result is not semidefinite; with no
//                                 positive eigenvalue it is 0; a NaN eigenvalue makes every
//                                 non-negative one NaN.
//
// OWNERSHIP AND FAILURE
//   The caller allocates every matrix it passes, outputs included; an output never aliases an
//   input. symroot and Make_SemiDefinite allocate their n x n working matrices themselves and
//   release them before returning, also when an exception passes through. A failed allocation
//   throws std::bad_alloc (alloc_rawmatrix leaks nothing then). Sizes are not validated and
//   nothing is reported.
//
// THREADS
//   All functions are reentrant (no static or shared state): they run concurrently on the worker
//   threads of the subband loop, each on its own matrices.
#ifndef PYRCLEAN_DENOISE_SMALLMAT_H
#define PYRCLEAN_DENOISE_SMALLMAT_H

#include "linalg/linalg.h"

// rows x cols zero-filled RawMatrix, rows allocated one by one; throws std::bad_alloc and leaks
// nothing on failure. Release with free_rawmatrix(m, rows).
RawMatrix alloc_rawmatrix(int rows, int cols);
void free_rawmatrix(RawMatrix m, int rows);

// Owns one RawMatrix for a scope, so an exception can never leak it.
class RawMatrixHolder {
 public:
  RawMatrixHolder(int rows, int cols) : rows_(rows), m_(alloc_rawmatrix(rows, cols)) {}
  ~RawMatrixHolder() { free_rawmatrix(m_, rows_); }
  RawMatrixHolder(const RawMatrixHolder&) = delete;
  RawMatrixHolder& operator=(const RawMatrixHolder&) = delete;
  RawMatrix get() const { return m_; }
  operator RawMatrix() const { return m_; }

 private:
  int rows_;
  RawMatrix m_;
};

void multiply(RawMatrix A, RawMatrix B, RawMatrix C, int n, int m, int p);
void transp(RawMatrix A, RawMatrix B, int n);
void symroot(RawMatrix A, RawMatrix S, int n);
void Make_SemiDefinite(RawMatrix A, int n);

#endif
