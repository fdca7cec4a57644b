// steerable_pyramid.h - the full steerable pyramid computed in the Fourier domain.
// (Contract block to be completed by the module's author.)
#ifndef PYRCLEAN_PYRAMID_STEERABLE_PYRAMID_H
#define PYRCLEAN_PYRAMID_STEERABLE_PYRAMID_H

#include <cstddef>

#include "plane/plane.h"

void size_filters(size_t** bandSizes, size_t** lowSizes, size_t cols, size_t rows, int Nor, int Nsc);
float compute_alpha(int n);
float* high_filters(size_t cols, size_t rows, float radiusDivisor);
float* low_filters(size_t cols, size_t rows, float radiusDivisor);
float* steerable_filters(size_t cols, size_t rows, int orientation, int Nor);
void filters(float** bandFilters, float** lowFilters, size_t** bandSizes, size_t** lowSizes,
             size_t cols, size_t rows, int Nor, int Nsc);
void analysisHb(float** bands, float* image, float** bandFilters, float** lowFilters,
                size_t** bandSizes, size_t** lowSizes, size_t cols, size_t rows, int Nor, int Nsc);
void synthesisHb(float* image, float** bands, float** bandFilters, float** lowFilters,
                 size_t** bandSizes, size_t** lowSizes, size_t cols, size_t rows, int Nor, int Nsc);
void buildFullSFpyr2(Matrix plane, MatrixList& pyramid, int Nsc, int Nor, int rows, int cols);
void reconFullSFpyr2(Matrix& plane, MatrixList pyramid, int Nsc, int Nor, int rows, int cols);

#endif
