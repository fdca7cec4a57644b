// The DCT-Wiener stage: every 8 x 8 block of the noisy plane is shrunk towards the pilot's DCT
// spectrum, and the blocks are averaged back with weights that favour blocks of little noise.
#include "denoise/dct_wiener.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kBlock = 8;
constexpr int kCoefficients = kBlock * kBlock;
// Block rows per strip. A strip spans kStripRows + kBlock - 1 sample rows, so strips two apart
// never share a row as long as kStripRows >= kBlock - 1.
constexpr int kStripRows = 8;
static_assert(kStripRows >= kBlock - 1, "strips of one pass must not overlap");

struct DctBasis {
  double d[kBlock][kBlock];  // d[k][n] = c_k cos(pi (2n + 1) k / 16)
};

DctBasis make_basis() {
  DctBasis basis;
  const double pi = 3.141592653589793;
  for (int k = 0; k < kBlock; ++k)
    for (int n = 0; n < kBlock; ++n)
      basis.d[k][n] = (k == 0 ? std::sqrt(1.0 / kBlock) : std::sqrt(2.0 / kBlock)) *
                      std::cos(pi * (2 * n + 1) * k / (2.0 * kBlock));
  return basis;
}

const DctBasis kBasis = make_basis();

void require_plane(const char* what, const Matrix& m, size_t rows, size_t cols) {
  bool fits = m.size() == rows && cols > 0;
  for (size_t y = 0; fits && y < rows; ++y) fits = m[y].size() == cols;
  if (!fits)
    throw std::invalid_argument(std::string("dct_wiener: ") + what + " must be a rectangular " +
                                std::to_string(rows) + " x " + std::to_string(cols) + " plane");
}

// The per-sample sums of one call: weighted block samples and weights.
struct Accumulators {
  Accumulators(size_t rows, size_t cols) : cols(cols), sum(rows * cols, 0.0), weight(rows * cols, 0.0) {}
  size_t cols;
  std::vector<double> sum, weight;
};

void load_block(const Matrix& m, int y, int x, double block[kCoefficients]) {
  for (int r = 0; r < kBlock; ++r)
    for (int c = 0; c < kBlock; ++c) block[r * kBlock + c] = m[y + r][x + c];
}

// Filters the block at (y, x) and adds it with its weight.
void filter_block(const Matrix& noisy, const Matrix& pilot, double sigma2, int y, int x,
                  Accumulators& acc) {
  double samples[kCoefficients], Y[kCoefficients], P[kCoefficients];
  load_block(noisy, y, x, samples);
  dct8x8_forward(samples, Y);
  load_block(pilot, y, x, samples);
  dct8x8_forward(samples, P);

  const double dcGain = Y[0] != 0.0 ? P[0] / Y[0] : 1.0;
  double gainSquares = dcGain * dcGain;
  Y[0] = P[0];
  for (int k = 1; k < kCoefficients; ++k) {
    const double p2 = P[k] * P[k];
    const double denominator = p2 + sigma2;
    const double gain = denominator > 0.0 ? p2 / denominator : 0.0;
    gainSquares += gain * gain;
    Y[k] *= gain;
  }
  const double w = 1.0 / (sigma2 * gainSquares + 1e-12);

  dct8x8_inverse(Y, samples);
  for (int r = 0; r < kBlock; ++r) {
    const size_t row = static_cast<size_t>(y + r) * acc.cols + static_cast<size_t>(x);
    for (int c = 0; c < kBlock; ++c) {
      acc.sum[row + c] += w * samples[r * kBlock + c];
      acc.weight[row + c] += w;
    }
  }
}

}  // namespace

void dct8x8_forward(const double block[64], double coefficients[64]) {
  const DctBasis& b = kBasis;
  double rowsDone[kCoefficients];
  for (int m = 0; m < kBlock; ++m)
    for (int v = 0; v < kBlock; ++v) {
      double s = 0.0;
      for (int n = 0; n < kBlock; ++n) s += block[m * kBlock + n] * b.d[v][n];
      rowsDone[m * kBlock + v] = s;
    }
  for (int u = 0; u < kBlock; ++u)
    for (int v = 0; v < kBlock; ++v) {
      double s = 0.0;
      for (int m = 0; m < kBlock; ++m) s += b.d[u][m] * rowsDone[m * kBlock + v];
      coefficients[u * kBlock + v] = s;
    }
}

void dct8x8_inverse(const double coefficients[64], double block[64]) {
  const DctBasis& b = kBasis;
  double columnsDone[kCoefficients];
  for (int m = 0; m < kBlock; ++m)
    for (int v = 0; v < kBlock; ++v) {
      double s = 0.0;
      for (int u = 0; u < kBlock; ++u) s += b.d[u][m] * coefficients[u * kBlock + v];
      columnsDone[m * kBlock + v] = s;
    }
  for (int m = 0; m < kBlock; ++m)
    for (int n = 0; n < kBlock; ++n) {
      double s = 0.0;
      for (int v = 0; v < kBlock; ++v) s += columnsDone[m * kBlock + v] * b.d[v][n];
      block[m * kBlock + n] = s;
    }
}

void dct_wiener(const Matrix& noisy, const Matrix& pilot, float sigma, Matrix& out, int threads) {
  if (noisy.empty() || noisy[0].empty())
    throw std::invalid_argument("dct_wiener: the noisy plane is empty");
  const size_t rows = noisy.size(), cols = noisy[0].size();
  require_plane("the noisy plane", noisy, rows, cols);
  require_plane("the pilot", pilot, rows, cols);
  if (rows < static_cast<size_t>(kBlock) || cols < static_cast<size_t>(kBlock)) {
    out = pilot;
    return;
  }

  const double sigma2 = static_cast<double>(sigma) * sigma;
  const int blockRows = static_cast<int>(rows) - kBlock + 1;
  const int blockCols = static_cast<int>(cols) - kBlock + 1;
  const int strips = (blockRows + kStripRows - 1) / kStripRows;
  const int team = threads > 0 ? threads : omp_get_max_threads();
  Accumulators acc(rows, cols);
  for (int pass = 0; pass < 2; ++pass) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int strip = pass; strip < strips; strip += 2) {
      const int last = std::min(blockRows, (strip + 1) * kStripRows);
      for (int y = strip * kStripRows; y < last; ++y)
        for (int x = 0; x < blockCols; ++x) filter_block(noisy, pilot, sigma2, y, x, acc);
    }
  }

  Matrix result(rows, std::vector<float>(cols));
  for (size_t y = 0; y < rows; ++y)
    for (size_t x = 0; x < cols; ++x)
      result[y][x] = static_cast<float>(acc.sum[y * cols + x] / acc.weight[y * cols + x]);
  out = std::move(result);
}
