// smallmat.h - small dense matrix helpers of the subband estimator.
// (Contract block to be completed by the module's author.)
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
