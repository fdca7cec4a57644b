// Neighbourhood geometry, the second-moment matrix of neighbourhood vectors, and the scalar
// Wiener gain of the border strip.
//
// For 3 x 3 blocks the neighbourhood order is (1,1) (1,0) (1,-1) (0,1) (0,0) (0,-1) (-1,1)
// (-1,0) (-1,-1) as (row, column) offsets, then the parent.
#include <vector>

#include "denoise/gsm.h"

namespace {

int clamp_index(int x, int lo, int hi) { return x < lo ? lo : (x > hi ? hi : x); }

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

// Interior positions are visited row-major; every product and sum is float, each entry finally
// divided by float(P).
SmallMatrix cov_view(const PlaneView& band, const PlaneView& parentBand, const int* blockSize,
                     int useParent) {
  const BlockGeometry g = block_geometry(*band.plane, blockSize, useParent);
  const int N = g.N, last = N - 1;
  SmallMatrix C(N, N);
  // Upper triangle accumulated in a local table, one float sum per entry over the positions in
  // row-major order; entry (b, a) would add y_b*y_a, the same float as y_a*y_b, so it is mirrored.
  std::vector<float> sums(static_cast<size_t>(N) * N);
  std::vector<float> y(N);
  for (int i = g.hy; i <= g.H - g.hy - 1; ++i)
    for (int j = g.hx; j <= g.W - g.hx - 1; ++j) {
      for (int l = 0; l < g.B; ++l) y[l] = band.at(i + g.dy[l], j + g.dx[l]);
      if (useParent) y[last] = parentBand.at(i, j);
      for (int a = 0; a < g.B; ++a) {
        const float va = y[a];
        float* row = &sums[a * N];
        for (int b = a; b < g.B; ++b) row[b] += va * y[b];
        if (useParent) row[last] += va * y[last];
      }
      if (useParent) sums[last * N + last] += y[last] * y[last];
    }
  for (int a = 0; a < N; ++a)
    for (int b = a; b < N; ++b) {
      C(a, b) = sums[a * N + b];
      if (b < g.B) C(b, a) = sums[a * N + b];
    }
  const float count = static_cast<float>(g.nv * g.nh);
  for (int r = 0; r < N; ++r)
    for (int c = 0; c < N; ++c) C(r, c) /= count;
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
