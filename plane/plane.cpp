#include "plane/plane.h"

#include <cstddef>
#include <utility>

namespace {

int rows_of(const Matrix& m) { return static_cast<int>(m.size()); }
int cols_of(const Matrix& m) { return static_cast<int>(m[0].size()); }

// Half-sample symmetric reflection of index k into 0 .. n-1. Beyond one reflection the pattern
// repeats with period 2n, which is what mirroring the mirrored plane again gives.
int reflect(int k, int n) {
  const int period = 2 * n;
  int r = k % period;
  if (r < 0) r += period;
  return r < n ? r : period - 1 - r;
}

}  // namespace

float meansqr(Matrix m) {
  const int rows = rows_of(m);
  const int cols = cols_of(m);
  float sum = 0.0f;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) sum += m[r][c] * m[r][c];
  return sum / static_cast<float>(rows * cols);
}

void Mat2Array(Matrix m, float* destination) {
  const int rows = rows_of(m);
  const int cols = cols_of(m);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) destination[static_cast<std::size_t>(r) * cols + c] = m[r][c];
}

void Array2Mat(const float* source, Matrix& destination) {
  const int rows = rows_of(destination);
  const int cols = cols_of(destination);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) destination[r][c] = source[static_cast<std::size_t>(r) * cols + c];
}

void clearMatrix(Matrix& m) {
  for (auto& row : m) std::vector<float>().swap(row);
  Matrix().swap(m);
}

void clearMatrix(MatrixList& list) {
  for (auto& m : list) clearMatrix(m);
  MatrixList().swap(list);
}

void bound_extension(Matrix& plane, int rowsToAdd, int colsToAdd, int flag) {
  const int rows = rows_of(plane);
  const int cols = cols_of(plane);
  const bool allSides = flag == 0;
  const int top = allSides ? rowsToAdd : 0;
  const int left = allSides ? colsToAdd : 0;
  const int newRows = rows + (allSides ? 2 : 1) * rowsToAdd;
  const int newCols = cols + (allSides ? 2 : 1) * colsToAdd;
  Matrix out(newRows, std::vector<float>(newCols));
  for (int i = 0; i < newRows; ++i) {
    const std::vector<float>& src = plane[reflect(i - top, rows)];
    for (int j = 0; j < newCols; ++j) out[i][j] = src[reflect(j - left, cols)];
  }
  plane = std::move(out);
}

void resizedelta(Matrix& plane, int newRows, int newCols) {
  const int rows = rows_of(plane);
  const int cols = cols_of(plane);
  const int offRows = newRows / 2 - rows / 2;
  const int offCols = newCols / 2 - cols / 2;
  Matrix out(newRows, std::vector<float>(newCols, 0.0f));
  for (int i = 0; i < newRows; ++i) {
    const int si = i - offRows;
    if (si < 0 || si >= rows) continue;
    for (int j = 0; j < newCols; ++j) {
      const int sj = j - offCols;
      if (sj >= 0 && sj < cols) out[i][j] = plane[si][sj];
    }
  }
  plane = std::move(out);
}

void expand(Matrix& plane) {
  const int rows = rows_of(plane);
  const int cols = cols_of(plane);
  Matrix out(2 * rows, std::vector<float>(2 * cols));
  for (int i = 0; i < 2 * rows; ++i) {
    const std::vector<float>& src = plane[i / 2];
    for (int j = 0; j < 2 * cols; ++j) out[i][j] = src[j / 2];
  }
  plane = std::move(out);
}
