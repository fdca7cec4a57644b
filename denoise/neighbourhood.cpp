// Neighbourhood geometry, the second-moment matrix of neighbourhood vectors, and the scalar
// Wiener gain of the border strip.
//
// For 3 x 3 blocks the neighbourhood order is (1,1) (1,0) (1,-1) (0,1) (0,0) (0,-1) (-1,1)
// (-1,0) (-1,-1) as (row, column) offsets, then the parent.
#include <utility>
#include <vector>

#include "denoise/gsm.h"

namespace {

int clamp_index(int x, int lo, int hi) { return x < lo ? lo : (x > hi ? hi : x); }

// Partial sums per covariance entry: lane q takes the columns q, q + 8, ... of every row.
constexpr int kCovLanes = 8;

// lanes[q] += x[j]*y[j] in double for the j = q (mod kCovLanes) below n, j ascending. Cloned for
// wider vector units; every clone adds the same products in the same order.
__attribute__((target_clones("avx2", "default")))
void accumulate_products(const float* x, const float* y, int n, double* lanes) {
  int j = 0;
  for (; j + kCovLanes <= n; j += kCovLanes)
    for (int q = 0; q < kCovLanes; ++q)
      lanes[q] += static_cast<double>(x[j + q]) * static_cast<double>(y[j + q]);
  for (int q = 0; j < n; ++j, ++q) lanes[q] += static_cast<double>(x[j]) * static_cast<double>(y[j]);
}

}  // namespace

BlockGeometry block_geometry(const Plane& band, const int* blockSize, int useParent) {
  BlockGeometry g;
  g.H = static_cast<int>(band.rows());
  g.W = static_cast<int>(band.cols());
  g.br = blockSize[0];
  g.bc = blockSize[1];
  g.B = g.br * g.bc;
  g.N = g.B + useParent;
  g.hy = (g.br - 1) / 2;
  g.hx = (g.bc - 1) / 2;
  g.nv = g.H - g.br + 1;
  g.nh = g.W - g.bc + 1;
  g.P = g.nv * g.nh;
  g.c0 = g.B / 2;
  g.dy.reserve(g.B);
  g.dx.reserve(g.B);
  for (int oy = g.hy; oy >= -g.hy; --oy)
    for (int ox = g.hx; ox >= -g.hx; --ox) {
      g.dy.push_back(oy);
      g.dx.push_back(ox);
    }
  return g;
}

// Each entry is a dot product of two rows of neighbourhood elements per interior row: products
// and sums in double, eight partial sums per entry (lane q takes the interior columns
// j - hx = q, q + 8, ...), rows in order; the lanes are added in order, divided by P and
// rounded to float.
SmallMatrix cov_view(const PlaneView& band, const PlaneView& parentBand, const int* blockSize,
                     int useParent) {
  const BlockGeometry g = block_geometry(*band.plane, blockSize, useParent);
  const int N = g.N, last = N - 1, n = g.nh;
  SmallMatrix C(N, N);
  // The entries measured: the spatial upper triangle, then the parent column and corner.
  std::vector<std::pair<int, int>> entries;
  for (int a = 0; a < g.B; ++a)
    for (int b = a; b < g.B; ++b) entries.emplace_back(a, b);
  if (useParent) {
    for (int a = 0; a < g.B; ++a) entries.emplace_back(a, last);
    entries.emplace_back(last, last);
  }
  // Row l of Y holds element l of the neighbourhood vectors of one row of interior positions.
  std::vector<float> Y(static_cast<size_t>(N) * n);
  std::vector<double> lanes(entries.size() * kCovLanes, 0.0);
  for (int i = g.hy; i <= g.H - g.hy - 1; ++i) {
    for (int l = 0; l < g.B; ++l)
      band.row(i + g.dy[l], g.hx + g.dx[l], n, &Y[static_cast<size_t>(l) * n]);
    if (useParent) parentBand.row(i, g.hx, n, &Y[static_cast<size_t>(last) * n]);
    for (size_t e = 0; e < entries.size(); ++e)
      accumulate_products(&Y[static_cast<size_t>(entries[e].first) * n],
                          &Y[static_cast<size_t>(entries[e].second) * n], n,
                          &lanes[e * kCovLanes]);
  }
  const double count = static_cast<double>(g.nv) * g.nh;
  for (size_t e = 0; e < entries.size(); ++e) {
    const auto [a, b] = entries[e];
    double sum = 0.0;
    for (int q = 0; q < kCovLanes; ++q) sum += lanes[e * kCovLanes + q];
    C(a, b) = static_cast<float>(sum / count);
    if (b < g.B) C(b, a) = C(a, b);
  }
  return C;
}

// All float: signalVariance 0 with noiseVariance > 0 zeroes the band; t = noiseVariance = 0
// gives NaN.
void boundary_handling(Plane& band, const unsigned char* selected, const float* zValues,
                       const int* blockSize, float signalVariance, float noiseVariance) {
  const BlockGeometry g = block_geometry(band, blockSize, 0);
  // The z map of the band: interior entries come from their own position, every other entry
  // from the nearest interior entry along rows and columns.
  const int top = g.hy, left = g.hx, bottom = g.hy + g.nv - 1, right = g.hx + g.nh - 1;
  for (int r = 0; r < g.H; ++r)
    for (int c = 0; c < g.W; ++c) {
      const int p =
          (clamp_index(c, left, right) - left) * g.nv + (clamp_index(r, top, bottom) - top);
      const float t = zValues[selected[p]] * signalVariance;
      band(r, c) = (t / (t + noiseVariance)) * band(r, c);
    }
}
