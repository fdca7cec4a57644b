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

// The 8-point DCT of x[0], x[step], ..., x[7 step] into y[0], y[ystep], ...: even-odd split, since
// basis row k is symmetric about the middle for even k and antisymmetric for odd k. With
// s_n = x_n + x_(7-n) and d_n = x_n - x_(7-n), n = 0..3: y_2j = sum_n d[2j][n] s_n and
// y_(2j+1) = sum_n d[2j+1][n] d_n, each sum in ascending n.
void forward8(const double* x, int step, double* y, int ystep) {
  double sum[4], difference[4];
  for (int n = 0; n < 4; ++n) {
    sum[n] = x[n * step] + x[(7 - n) * step];
    difference[n] = x[n * step] - x[(7 - n) * step];
  }
  for (int j = 0; j < 4; ++j) {
    double even = 0.0, odd = 0.0;
    for (int n = 0; n < 4; ++n) {
      even += kBasis.d[2 * j][n] * sum[n];
      odd += kBasis.d[2 * j + 1][n] * difference[n];
    }
    y[2 * j * ystep] = even;
    y[(2 * j + 1) * ystep] = odd;
  }
}

// Its inverse: with e_n = sum_j d[2j][n] y_2j and o_n = sum_j d[2j+1][n] y_(2j+1), n = 0..3 (each
// in ascending j), x_n = e_n + o_n and x_(7-n) = e_n - o_n.
void inverse8(const double* y, int step, double* x, int xstep) {
  for (int n = 0; n < 4; ++n) {
    double even = 0.0, odd = 0.0;
    for (int j = 0; j < 4; ++j) {
      even += kBasis.d[2 * j][n] * y[2 * j * step];
      odd += kBasis.d[2 * j + 1][n] * y[(2 * j + 1) * step];
    }
    x[n * xstep] = even + odd;
    x[(7 - n) * xstep] = even - odd;
  }
}

void require_plane(const char* what, const Plane& m, size_t rows, size_t cols) {
  if (m.rows() != rows || m.cols() != cols)
    throw std::invalid_argument(std::string("dct_wiener: ") + what + " must be a rectangular " +
                                std::to_string(rows) + " x " + std::to_string(cols) + " plane");
}

// The per-sample sums of one call: weighted block samples and weights.
struct Accumulators {
  Accumulators(size_t rows, size_t columns)
      : cols(columns), sum(rows * columns, 0.0), weight(rows * columns, 0.0) {}
  size_t cols;
  std::vector<double> sum, weight;
};

void load_block(const Plane& m, int y, int x, double block[kCoefficients]) {
  for (int r = 0; r < kBlock; ++r)
    for (int c = 0; c < kBlock; ++c) block[r * kBlock + c] = m(y + r, x + c);
}

// Filters the block at (y, x) and adds it with its weight.
void filter_block(const Plane& noisy, const Plane& pilot, double sigma2, int y, int x,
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
  double rowsDone[kCoefficients];
  for (int m = 0; m < kBlock; ++m) forward8(block + m * kBlock, 1, rowsDone + m * kBlock, 1);
  for (int v = 0; v < kBlock; ++v) forward8(rowsDone + v, kBlock, coefficients + v, kBlock);
}

void dct8x8_inverse(const double coefficients[64], double block[64]) {
  double columnsDone[kCoefficients];
  for (int v = 0; v < kBlock; ++v) inverse8(coefficients + v, kBlock, columnsDone + v, kBlock);
  for (int m = 0; m < kBlock; ++m) inverse8(columnsDone + m * kBlock, 1, block + m * kBlock, 1);
}

// Blocks are added in a fixed order: strips of 8 block rows, blocks of a strip row by row, left to
// right; the even-numbered strips in a first pass, the odd-numbered ones in a second. A strip
// touches 15 sample rows and two strips of one pass never share a row, so each pass runs its
// strips in parallel on the shared accumulators without races, and the order in which every
// sample receives its terms does not depend on the thread count. The sum of squared gains takes
// DC first, then the AC coefficients in row-major order. Nothing inside the passes allocates.
void dct_wiener(const Plane& noisy, const Plane& pilot, float sigma, Plane& out, int threads) {
  if (noisy.empty()) throw std::invalid_argument("dct_wiener: the noisy plane is empty");
  const size_t rows = noisy.rows(), cols = noisy.cols();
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

  Plane result(rows, cols);
  for (size_t y = 0; y < rows; ++y)
    for (size_t x = 0; x < cols; ++x)
      result(y, x) = static_cast<float>(acc.sum[y * cols + x] / acc.weight[y * cols + x]);
  out = std::move(result);
}
