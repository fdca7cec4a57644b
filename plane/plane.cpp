/*
 * Reshapes and measures planes by index arithmetic. The three resizing operations share one
 * pattern: they fill a new plane from the untouched old one, then move it into the argument, so
 * pointers taken earlier from row() or data() must be fetched again. Mirroring sends each target
 * index through reflect, which keeps its reads inside the source.
 */
#include "plane/plane.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace pyrclean {

namespace {

// Half-sample symmetric reflection of index k into 0 .. n-1. Beyond one reflection the pattern
// repeats with period 2n, which is what mirroring the mirrored plane again gives.
int reflect(int k, int n) {
  const int period = 2 * n;
  int r = k % period;
  // The remainder keeps the sign of k, so negatives are lifted into 0 .. period-1: with n = 4, k =
  // -1 gives 7, then index 0.
  if (r < 0) r += period;
  return r < n ? r : period - 1 - r;
}

}  // namespace

Plane::Plane(std::initializer_list<std::initializer_list<float>> rows)
    : Plane(rows.size(), rows.size() ? rows.begin()->size() : 0) {
  std::size_t r = 0;
  for (const auto& values : rows) std::copy(values.begin(), values.end(), row(r++));
}

float meansqr(const Plane& m) {
  const float* v = m.data();
  const std::size_t n = m.size();
  float sum = 0.0f;
  for (std::size_t k = 0; k < n; ++k) sum += v[k] * v[k];
  return sum / static_cast<float>(static_cast<int>(m.rows()) * static_cast<int>(m.cols()));
}

void bound_extension(Plane& plane, int rowsToAdd, int colsToAdd, Extension where) {
  const int rows = static_cast<int>(plane.rows());
  const int cols = static_cast<int>(plane.cols());
  const bool allSides = where == Extension::all_sides;
  // Offsets of the input inside the output: with 2 rows added around 4, output row 0 reads
  // reflect(-2, 4) = 1.
  const int top = allSides ? rowsToAdd : 0;
  const int left = allSides ? colsToAdd : 0;
  const int newRows = rows + (allSides ? 2 : 1) * rowsToAdd;
  const int newCols = cols + (allSides ? 2 : 1) * colsToAdd;
  Plane out(newRows, newCols);
  for (int i = 0; i < newRows; ++i) {
    const float* src = plane.row(reflect(i - top, rows));
    float* dst = out.row(i);
    for (int j = 0; j < newCols; ++j) dst[j] = src[reflect(j - left, cols)];
  }
  plane = std::move(out);
}

void resizedelta(Plane& plane, int newRows, int newCols) {
  const int rows = static_cast<int>(plane.rows());
  const int cols = static_cast<int>(plane.cols());
  // Each side is halved before subtracting, which keeps the centres aligned for odd sizes: 3 to 6
  // gives 3 - 1 = 2, so row 1 lands on row 3.
  const int offRows = newRows / 2 - rows / 2;
  const int offCols = newCols / 2 - cols / 2;
  Plane out(newRows, newCols);
  for (int i = 0; i < newRows; ++i) {
    const int si = i - offRows;
    if (si < 0 || si >= rows) continue;
    for (int j = 0; j < newCols; ++j) {
      const int sj = j - offCols;
      if (sj >= 0 && sj < cols) out(i, j) = plane(si, sj);
    }
  }
  plane = std::move(out);
}

void expand(Plane& plane) {
  const std::size_t rows = plane.rows(), cols = plane.cols();
  Plane out(2 * rows, 2 * cols);
  for (std::size_t i = 0; i < 2 * rows; ++i) {
    const float* src = plane.row(i / 2);
    float* dst = out.row(i);
    for (std::size_t j = 0; j < 2 * cols; ++j) dst[j] = src[j / 2];
  }
  plane = std::move(out);
}

}  // namespace pyrclean
