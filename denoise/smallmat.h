// smallmat.h - the small dense matrix operations of the subband estimator, on SmallMatrix values
// (linalg/linalg.h): products, transposition, a square root and the semidefinite projection of
// its N x N covariance matrices (N = 9 or 10). All arithmetic is float; every sum starts at 0
// and adds the products term by term in ascending order of the summation index.
#ifndef PYRCLEAN_DENOISE_SMALLMAT_H
#define PYRCLEAN_DENOISE_SMALLMAT_H

#include "linalg/linalg.h"

namespace pyrclean {

// A . B, A.rows() x B.cols(); all zeros when A has no column. Pre: A.cols() == B.rows().
SmallMatrix multiply(const SmallMatrix& A, const SmallMatrix& B);

// A^T.
SmallMatrix transp(const SmallMatrix& A);

// S = Q diag(sqrt(lambda)) from eigen(A), so S S^T = A. Not the symmetric root; no eigenvalue is
// clipped: a negative one gives a NaN column. Reads only A's diagonal and upper triangle.
// Pre: A square.
SmallMatrix symroot(const SmallMatrix& A);

// A = Q D' Q^T from eigen(A), in place: negative eigenvalues become 0, the others are scaled by
// tot/pos (tot the sum of all eigenvalues, pos that of the positive ones, 1 when that is 0), so
// the trace is kept whenever one eigenvalue is positive. With a negative trace the result is not
// semidefinite; with no positive eigenvalue it is 0; a NaN eigenvalue makes every non-negative
// one NaN. Pre: A square.
void Make_SemiDefinite(SmallMatrix& A);

}  // namespace pyrclean

#endif
