// linalg.h - eigen-decomposition and inversion of small dense float matrices.
// (Contract block to be completed by the module's author.)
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
