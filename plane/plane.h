// plane.h - the image-plane container of the whole engine and the operations on it.
//
// WHAT IT IS
//   Matrix      a 2-D float plane held as a vector of rows, indexed [row][column]. Always
//               rectangular; the column count is read from row 0. Every image plane, subband,
//               noise plane and spectrum plane of the engine is one.
//   MatrixList  a vector of Matrix: the channels of an image (index = channel) or the bands of a
//               pyramid (layout in pyramid/steerable_pyramid.h).
//
// WHAT GOES IN, WHAT COMES OUT
//   meansqr      mean of the squared elements, accumulated row by row, left to right, in a single
//                float accumulator starting at 0, divided by float(rows*cols) (a 32-bit product).
//                The order is part of the result: do not vectorise or compensate it.
//   Mat2Array    plane -> flat row-major buffer of rows*cols floats (the caller sizes it).
//   Array2Mat    flat row-major buffer -> the destination's existing rows and columns; the
//                destination keeps its shape and must be shaped by the caller.
//   clearMatrix  empties a plane or a list; the object stays valid and may be filled again.
//
//   bound_extension(plane, a, b, flag)
//                grows the plane by half-sample-symmetric mirroring (the edge sample repeats:
//                [1 2 3 4] extended by two on the right is [1 2 3 4 4 3]). flag 0: a rows above and
//                below, b columns left and right, the input at offset (a, b). Any other flag: a rows
//                below and b columns right only, the input stays at the top left. When a or b is
//                larger than the plane, the reflection keeps going: the mirrored plane repeats
//                with period 2R rows and 2C columns, so any image size can be extended.
//   resizedelta(plane, Nr, Nc)
//                re-frames a centred plane to Nr x Nc: sample (R/2, C/2) lands on (Nr/2, Nc/2) and
//                everything else outside the copied block is 0. A smaller target crops the
//                centred block by the same rule.
//   expand(plane)
//                doubles both sides by replication: new(i, j) = old(i/2, j/2).
//
// OWNERSHIP AND FAILURE
//   Planes are plain values; nothing here keeps state. Every operation needs a non-empty,
//   rectangular plane (clearMatrix excepted). A failed allocation throws std::bad_alloc and
//   leaves the plane valid but unspecified. Nothing is reported or validated otherwise.
//
// THREADS
//   All functions are reentrant. expand runs on the worker threads of the subband loop, always on
//   a plane that belongs to one iteration.
#ifndef PYRCLEAN_PLANE_PLANE_H
#define PYRCLEAN_PLANE_PLANE_H

#include <vector>

using Matrix = std::vector<std::vector<float>>;
using MatrixList = std::vector<Matrix>;

float meansqr(Matrix m);
void Mat2Array(Matrix m, float* destination);
void Array2Mat(const float* source, Matrix& destination);
void clearMatrix(Matrix& m);
void clearMatrix(MatrixList& list);

void bound_extension(Matrix& plane, int rowsToAdd, int colsToAdd, int flag);
void resizedelta(Matrix& plane, int newRows, int newCols);
void expand(Matrix& plane);

#endif
