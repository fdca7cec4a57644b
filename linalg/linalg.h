// linalg.h - eigen-decomposition and inversion of small dense float matrices.
//
// WHAT IT IS
//   RawMatrix  a small dense float matrix held as an array of row pointers, each row an array of
//              float, indexed [row][column]. The caller allocates every RawMatrix it passes,
//              outputs included (denoise/smallmat.h has the allocation helpers).
//   All arithmetic is single precision except the few steps named below that run in double and
//   are rounded back to float. Evaluation and summation orders are fixed (sums start at 0 and add
//   terms in ascending index order unless stated): results are reproducible to the bit.
//   "tol" below is 1e-15 written as a float constant (value 1.0000000036274937e-15).
//
// WHAT GOES IN, WHAT COMES OUT
//   eigen(A, V, D, n)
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
//   sorteig(V, ev, n)
//       reorders ev[0..n-1] to decreasing order and moves the columns of V with their values.
//       Selection sort: n passes, each taking the largest value not yet taken, scanning from
//       position 0 and switching only on a strictly greater value, so equal values keep their
//       relative order.
//   minv(A, B, n)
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

// A small dense float matrix as an array of row pointers, indexed [row][column].
using RawMatrix = float**;

void eigen(RawMatrix A, RawMatrix V, RawMatrix D, int n);
void housev(float* a, float* d, float* e, int n);
int qrevec(float* d, float* v, float* e, int n);
void sorteig(RawMatrix V, float* eigenvalues, int n);
int minv(RawMatrix A, RawMatrix B, int n);

#endif
