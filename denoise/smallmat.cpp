#include "denoise/smallmat.h"

#include <new>

RawMatrix alloc_rawmatrix(int rows, int cols) {
  RawMatrix m = new float*[rows]();
  for (int r = 0; r < rows; ++r) {
    try {
      m[r] = new float[cols]();
    } catch (...) {
      free_rawmatrix(m, r);
      throw;
    }
  }
  return m;
}

void free_rawmatrix(RawMatrix m, int rows) {
  if (!m) return;
  for (int r = 0; r < rows; ++r) delete[] m[r];
  delete[] m;
}
