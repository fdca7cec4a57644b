// Neighbourhood geometry, the second-moment matrix of neighbourhood vectors, and the scalar
// Wiener gain of the border strip.
#include <vector>

#include "denoise/gsm.h"

namespace {

int clamp_index(int x, int lo, int hi) { return x < lo ? lo : (x > hi ? hi : x); }

}  // namespace

BlockGeometry block_geometry(const Matrix& band, const int* blockSize, int useParent) {
  BlockGeometry g;
  g.H = static_cast<int>(band.size());
  g.W = g.H > 0 ? static_cast<int>(band[0].size()) : 0;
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

int first_max_index(const float* values, int n) {
  int best = 0;
  for (int t = 1; t < n; ++t)
    if (values[t] > values[best]) best = t;
  return best;
}

void cov(Matrix band, Matrix parentBand, RawMatrix C, int* blockSize, int useParent) {
  const BlockGeometry g = block_geometry(band, blockSize, useParent);
  const int last = g.N - 1;
  for (int i = g.hy; i <= g.H - g.hy - 1; ++i)
    for (int j = g.hx; j <= g.W - g.hx - 1; ++j) {
      for (int a = 0; a < g.B; ++a) {
        const float va = band[i + g.dy[a]][j + g.dx[a]];
        for (int b = 0; b < g.B; ++b) C[a][b] += va * band[i + g.dy[b]][j + g.dx[b]];
        if (useParent) C[a][last] += va * parentBand[i][j];
      }
      if (useParent) C[last][last] += parentBand[i][j] * parentBand[i][j];
    }
  const float count = static_cast<float>(g.nv * g.nh);
  for (int r = 0; r < g.N; ++r)
    for (int c = 0; c < g.N; ++c) C[r][c] /= count;
}

void boundary_handling(Matrix& band, float** likelihoods, float* zValues, int* blockSize, int nz,
                       float signalVariance, float noiseVariance) {
  const BlockGeometry g = block_geometry(band, blockSize, 0);
  std::vector<float> selected(g.P);
  for (int p = 0; p < g.P; ++p) selected[p] = zValues[first_max_index(likelihoods[p], nz)];

  // The z map of the band: interior entries come from their own position, every other entry
  // from the nearest interior entry along rows and columns.
  const int top = g.hy, left = g.hx, bottom = g.hy + g.nv - 1, right = g.hx + g.nh - 1;
  for (int r = 0; r < g.H; ++r)
    for (int c = 0; c < g.W; ++c) {
      const int p =
          (clamp_index(c, left, right) - left) * g.nv + (clamp_index(r, top, bottom) - top);
      const float t = selected[p] * signalVariance;
      band[r][c] = (t / (t + noiseVariance)) * band[r][c];
    }
}
