// Neighbourhood geometry, the second-moment matrix of neighbourhood vectors, the scalar Wiener
// gain of the border strip and the write-back of a band's estimates.
//
// For 3 x 3 blocks the neighbourhood order is (1,1) (1,0) (1,-1) (0,1) (0,0) (0,-1) (-1,1)
// (-1,0) (-1,-1) as (row, column) offsets, then the parent.
#include <algorithm>
#include <cstring>
#include <vector>

#include "denoise/gsm.h"
#include "plane/simd.h"

namespace pyrclean {

namespace {

int clamp_index(int x, int lo, int hi) { return x < lo ? lo : (x > hi ? hi : x); }

// Partial sums per covariance entry: lane q takes the columns q, q + 8, ... of every row.
constexpr int kCovLanes = 8;
// Entries that share their first element and are summed in one pass over a row.
constexpr int kCovGroup = 4;
// Columns of a row that every group takes before the next ones (a multiple of kCovLanes).
constexpr int kCovColumns = 512;
static_assert(kCovColumns % kCovLanes == 0, "pieces of rows start on lane 0");

// The kCovLanes lanes of one entry as one vector (Lanes, one AVX-512 register) or as two (Quad,
// one register of AVX2 each, two halves on plain x86-64; GCC keeps a vector wider than the unit's
// registers in memory, so the narrower units take Quad).
typedef double Lanes __attribute__((vector_size(kCovLanes * sizeof(double))));
typedef double Quad __attribute__((vector_size(4 * sizeof(double))));

// lanes[e * kCovLanes + q] += x[j] * ys[e][j] for e < G and the j = q (mod kCovLanes) below n,
// j ascending, on vectors V. The rows hold floats widened to double, so every product is exact
// and the sums are those of multiplying the floats in double.
template <int G, typename V>
inline __attribute__((always_inline)) void accumulate_group(const double* x,
                                                            const double* const* ys, int n,
                                                            double* lanes) {
  constexpr int L = kCovLanes * sizeof(double) / sizeof(V);  // vectors per entry
  V acc[G][L];
  const double* y[G];
#pragma GCC unroll 4
  for (int e = 0; e < G; ++e) {
    std::memcpy(acc[e], lanes + e * kCovLanes, sizeof acc[e]);
    y[e] = ys[e];
  }
  int j = 0;
  constexpr int width = kCovLanes / L;  // doubles per vector
  for (; j + kCovLanes <= n; j += kCovLanes) {
#pragma GCC unroll 4
    for (int e = 0; e < G; ++e)
#pragma GCC unroll 2
      for (int h = 0; h < L; ++h) {
        V xh, yh;
        std::memcpy(&xh, x + j + h * width, sizeof xh);
        std::memcpy(&yh, y[e] + j + h * width, sizeof yh);
        acc[e][h] += xh * yh;
      }
  }
#pragma GCC unroll 4
  for (int e = 0; e < G; ++e) {
    std::memcpy(lanes + e * kCovLanes, acc[e], sizeof acc[e]);
    for (int k = j, q = 0; k < n; ++k, ++q) lanes[e * kCovLanes + q] += x[k] * y[e][k];
  }
}

// accumulate_group for 1 <= count <= kCovGroup rows ys.
template <typename V>
inline __attribute__((always_inline)) void accumulate_count(const double* x,
                                                            const double* const* ys, int count,
                                                            int n, double* lanes) {
  switch (count) {
    case 1: accumulate_group<1, V>(x, ys, n, lanes); break;
    case 2: accumulate_group<2, V>(x, ys, n, lanes); break;
    case 3: accumulate_group<3, V>(x, ys, n, lanes); break;
    default: accumulate_group<kCovGroup, V>(x, ys, n, lanes); break;
  }
}

// accumulate_count, cloned for wider vector units and written once more for AVX-512; every
// version adds the same products in the same order. The versions for units with fused
// multiply-adds let the compiler fuse each product with its sum: the product of two floats is
// exact in double, so the fused operation rounds exactly as the multiply then add.
__attribute__((target_clones("arch=x86-64-v3", "avx2", "default"), optimize("fp-contract=fast")))
void accumulate_products(const double* x, const double* const* ys, int count, int n,
                         double* lanes) {
  accumulate_count<Quad>(x, ys, count, n, lanes);
}

__attribute__((target("avx512f,fma"), optimize("fp-contract=fast")))
void accumulate_products_avx512(const double* x, const double* const* ys, int count, int n,
                                double* lanes) {
  accumulate_count<Lanes>(x, ys, count, n, lanes);
}

// Covariance entries (first, second[k]) for k < count, summed together.
struct EntryGroup {
  int first, count;
  int second[kCovGroup];
};

// The entries measured, grouped by their first element: the spatial upper triangle with the
// parent column, then the parent's diagonal entry.
std::vector<EntryGroup> entry_groups(int B, int useParent) {
  std::vector<EntryGroup> groups;
  const auto add = [&groups](int a, int b) {
    if (groups.empty() || groups.back().first != a || groups.back().count == kCovGroup)
      groups.push_back({a, 0, {}});
    groups.back().second[groups.back().count++] = b;
  };
  for (int a = 0; a < B; ++a) {
    for (int b = a; b < B; ++b) add(a, b);
    if (useParent) add(a, B);
  }
  if (useParent) add(B, B);
  return groups;
}

// The scalar Wiener gain t/(t + noiseVariance), t = z*signalVariance, of every z index the picks
// of a band use.
struct PickGains {
  float of[256];
};

PickGains pick_gains(const BlockGeometry& g, const unsigned char* selected, const float* zValues,
                     float signalVariance, float noiseVariance) {
  PickGains gains;
  const int used = *std::max_element(selected, selected + g.P) + 1;
  for (int t = 0; t < used; ++t) {
    const float v = zValues[t] * signalVariance;
    gains.of[t] = v / (v + noiseVariance);
  }
  return gains;
}

// Coefficients first <= c < end of row r times the gain of their pick: interior entries come from
// their own position, every other entry from the nearest interior entry along rows and columns.
void gain_run(float* row, int r, int first, int end, const BlockGeometry& g,
              const unsigned char* selected, const PickGains& gains) {
  const int left = g.hx, right = g.hx + g.nh - 1;
  const unsigned char* picks = selected + (clamp_index(r, g.hy, g.hy + g.nv - 1) - g.hy);
  for (int c = first; c < end; ++c)
    row[c] = gains.of[picks[static_cast<size_t>(clamp_index(c, left, right) - left) * g.nv]] *
             row[c];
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
// rounded to float. Every row of the band is widened to double once, into a ring of the br rows
// the current interior row reads; element l's row is a run of one of them.
SmallMatrix cov_view(const PlaneView& band, const PlaneView& parentBand, const int* blockSize,
                     int useParent) {
  const BlockGeometry g = block_geometry(*band.plane, blockSize, useParent);
  const int N = g.N, last = N - 1, n = g.nh, W = g.W;
  SmallMatrix C(N, N);
  const std::vector<EntryGroup> groups = entry_groups(g.B, useParent);
  const bool avx512 = widest_simd_target() == SimdTarget::avx512;
  std::vector<double> lanes(groups.size() * kCovGroup * kCovLanes, 0.0);
  std::vector<double> ring(static_cast<size_t>(g.br) * W), parentRow(useParent ? n : 0);
  const auto ring_row = [&](int r) { return &ring[static_cast<size_t>(r % g.br) * W]; };
  for (int r = 0; r + 1 < g.br; ++r) band.row(r, 0, W, ring_row(r));
  // Row l of the neighbourhood vectors of one row of interior positions.
  std::vector<const double*> rows(N);
  for (int i = g.hy; i <= g.H - g.hy - 1; ++i) {
    band.row(i + g.hy, 0, W, ring_row(i + g.hy));
    for (int l = 0; l < g.B; ++l) rows[l] = ring_row(i + g.dy[l]) + g.hx + g.dx[l];
    if (useParent) {
      parentBand.row(i, g.hx, n, parentRow.data());
      rows[last] = parentRow.data();
    }
    // The row in pieces of kCovColumns columns, every group over a piece before the next: the
    // piece's element rows stay in the cache. A piece starts at a multiple of kCovLanes, so
    // every product goes to the lane and takes the place in its lane's sum it has unsplit.
    for (int j0 = 0; j0 < n; j0 += kCovColumns) {
      const int width = std::min(kCovColumns, n - j0);
      for (size_t k = 0; k < groups.size(); ++k) {
        const EntryGroup& group = groups[k];
        const double* ys[kCovGroup];
        for (int e = 0; e < group.count; ++e) ys[e] = rows[group.second[e]] + j0;
        (avx512 ? accumulate_products_avx512 : accumulate_products)(
            rows[group.first] + j0, ys, group.count, width, &lanes[k * kCovGroup * kCovLanes]);
      }
    }
  }
  const double count = static_cast<double>(g.nv) * g.nh;
  for (size_t k = 0; k < groups.size(); ++k)
    for (int e = 0; e < groups[k].count; ++e) {
      const int a = groups[k].first, b = groups[k].second[e];
      const double* entry = &lanes[(k * kCovGroup + e) * kCovLanes];
      double sum = 0.0;
      for (int q = 0; q < kCovLanes; ++q) sum += entry[q];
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
  const PickGains gains = pick_gains(g, selected, zValues, signalVariance, noiseVariance);
  for (int r = 0; r < g.H; ++r) gain_run(band.row(r), r, 0, g.W, g, selected, gains);
}

void gsm_band_finish(Plane& band, const GsmBandModel& model, const float* estimates,
                     const unsigned char* selected) {
  const BlockGeometry& g = model.g;
  const PickGains gains =
      pick_gains(g, selected, model.z, model.signalVariance, model.noiseVariance);
  const int left = g.hx, right = g.hx + g.nh - 1;
  for (int r = 0; r < g.H; ++r) {
    float* row = band.row(r);
    const int interiorRow = r - g.hy;
    if (interiorRow < 0 || interiorRow >= g.nv) {
      gain_run(row, r, 0, g.W, g, selected, gains);
      continue;
    }
    gain_run(row, r, 0, left, g, selected, gains);
    const float* estimate = estimates + interiorRow;
    for (int c = left; c <= right; ++c) row[c] = estimate[static_cast<size_t>(c - left) * g.nv];
    gain_run(row, r, right + 1, g.W, g, selected, gains);
  }
}

}  // namespace pyrclean
