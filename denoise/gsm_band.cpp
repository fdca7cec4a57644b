// The BLS-GSM estimator of one subband: the band model (covariances, joint diagonalisation of
// signal and noise, the z grid tables), the per-position likelihoods and conditional means over
// the 13 values of z, the border gain and the write-back of the estimates.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

#include "denoise/gsm.h"
#include "denoise/smallmat.h"

namespace pyrclean {

namespace {

// Adjacent columns of a view transposed at once for the kernel, at most.
constexpr int kBlockColumns = 64;

// Columns j < hi of a view, rows [top, top + rows), transposed in blocks of `width`
// adjacent columns into width * rows floats at `data`: column j as one run of `rows` samples, the
// next column `rows` samples further. A block is read row by row (the band's rows are contiguous,
// its columns are not) and serves the position columns inside it; a column outside it brings in
// the next block.
class ColumnBlocks {
 public:
  // Pre for columns(): 1 <= width <= hi.
  ColumnBlocks(const PlaneView& view, int top, int rows, int hi, int width, float* data)
      : view_(view), top_(top), rows_(rows), hi_(hi), width_(width), data_(data) {}

  // Column j's run; columns j + 1 .. j + count - 1 follow it, rows_ apart.
  // Pre: 0 <= j, j + count <= hi, count <= the block width; j never below an earlier call's.
  const float* columns(int j, int count) {
    if (first_ < 0 || j < first_ || j + count > first_ + width_) {
      first_ = std::min(j, hi_ - width_);
      view_.columns(top_, first_, width_, rows_, data_, static_cast<size_t>(rows_));
    }
    return &data_[static_cast<size_t>(j - first_) * rows_];
  }

 private:
  const PlaneView& view_;
  int top_, rows_, hi_, width_;
  int first_ = -1;
  float* data_;
};

// Mean of the B spatial diagonal entries (the parent entry excluded), summed in float.
float spatial_variance(const SmallMatrix& C, int B) {
  float sum = 0.0f;
  for (int l = 0; l < B; ++l) sum += C(l, l);
  return sum / static_cast<float>(B);
}

// inverse = A^-1 when A is usable: every entry finite and minv finds it regular. symroot gives a
// NaN column for a rounding-negative eigenvalue of a rank-deficient noise covariance (very narrow
// bands give one); minv does not see NaN as singular, and the NaN would reach every coefficient.
bool invert(const SmallMatrix& A, SmallMatrix& inverse) {
  for (int r = 0; r < A.rows(); ++r)
    for (int c = 0; c < A.cols(); ++c)
      if (!std::isfinite(A(r, c))) return false;
  return minv(A, inverse) == 0;
}

// Whitens the noise and diagonalises the whitened signal covariance: S*S^T = C_w,
// C_x = C_y - C_w made semidefinite, Q*Lambda*Q^T = S^-1*C_x*S^-T. Writes (SQ)^-1 (row-major),
// the clipped eigenvalues and row c0 of SQ. False when S or SQ cannot be inverted.
bool signal_basis(const SmallMatrix& Cw, const SmallMatrix& Cy, int c0,
                  std::vector<float>& SQinv, std::vector<float>& lambda, std::vector<float>& m) {
  const int N = Cw.rows();
  const SmallMatrix S = symroot(Cw);
  SmallMatrix Sinv;
  if (!invert(S, Sinv)) return false;

  SmallMatrix Cx(N, N);
  for (int r = 0; r < N; ++r)
    for (int c = 0; c < N; ++c) Cx(r, c) = Cy(r, c) - Cw(r, c);
  Make_SemiDefinite(Cx);

  SmallMatrix Q, Lambda;
  eigen(multiply(multiply(Sinv, Cx), transp(Sinv)), Q, Lambda);
  for (int k = 0; k < N; ++k) {
    const float ev = Lambda(k, k);
    lambda[k] = ev * (ev > 0.0f ? 1.0f : 0.0f);
  }

  const SmallMatrix SQ = multiply(S, Q);
  SmallMatrix inverse;
  if (!invert(SQ, inverse)) return false;
  for (int r = 0; r < N; ++r)
    for (int c = 0; c < N; ++c) SQinv[r * N + c] = inverse(r, c);
  for (int k = 0; k < N; ++k) m[k] = SQ(c0, k);
  return true;
}

// The z grid: z_t = exp(l_t), l_0 = -20.5, step 2, l held as float, exp in double, stored as
// float.
void z_grid(float* z) {
  float ell = -20.5f;
  for (int t = 0; t < kNumZ; ++t, ell += 2.0f)
    z[t] = static_cast<float>(std::exp(static_cast<double>(ell)));
}

}  // namespace

SmallMatrix gsm_noise_covariance(const PlaneView& noise, const PlaneView& noiseParent,
                                 const int* blockSize, int useParent) {
  const BlockGeometry g = block_geometry(*noise.plane, blockSize, useParent);
  if (g.nv < 1 || g.nh < 1) return {};
  return cov_view(noise, noiseParent, blockSize, useParent);
}

GsmBandModel gsm_band_model(const PlaneView& band, const PlaneView& parent,
                            const SmallMatrix& noiseCovariance, const int* blockSize,
                            int useParent) {
  GsmBandModel model;
  model.g = block_geometry(*band.plane, blockSize, useParent);
  model.useParent = useParent;
  const BlockGeometry& g = model.g;
  if (g.nv < 1 || g.nh < 1) return model;
  const int N = g.N;
  if (noiseCovariance.rows() != N || noiseCovariance.cols() != N)
    throw std::invalid_argument("gsm_band_model: the noise covariance is not N x N");

  const SmallMatrix& Cw = noiseCovariance;
  const SmallMatrix Cy = cov_view(band, parent, blockSize, useParent);
  model.noiseVariance = spatial_variance(Cw, g.B);
  const float d = spatial_variance(Cy, g.B) - model.noiseVariance;
  model.signalVariance = d * (d > 0.0f ? 1.0f : 0.0f);

  // Without a usable noise root there is no noise model to denoise against.
  std::vector<float> SQinv(static_cast<size_t>(N) * N), m(N);
  model.lambda.assign(N, 0.0f);
  if (!signal_basis(Cw, Cy, g.c0, SQinv, model.lambda, m)) return model;
  z_grid(model.z);
  model.kernel = gsm_kernel_tables(model.z, model.lambda, SQinv, m);
  model.usable = true;
  return model;
}

void gsm_band_positions(const GsmBandModel& model, const PlaneView& band, const PlaneView& parent,
                        int firstColumn, int endColumn, PositionRule rule, float* estimates,
                        unsigned char* selected) {
  const BlockGeometry& g = model.g;
  const int N = g.N;
  // The bc columns a run of positions reads, whole, then the parent's at the interior positions,
  // in one buffer: every element of a position lies at an offset from its column's run.
  const int columns = endColumn - firstColumn;
  const int bandWidth = std::min(kBlockColumns, columns + g.bc - 1);
  const int parentWidth = model.useParent ? std::min(kBlockColumns, columns) : 0;
  const size_t bandFloats = static_cast<size_t>(bandWidth) * g.H;
  // Every sample is written before it is read.
  const size_t parentFloats = static_cast<size_t>(parentWidth) * g.nv;
  const std::unique_ptr<float[]> blocks(new float[bandFloats + parentFloats]);
  ColumnBlocks bandColumns(band, 0, g.H, g.W, bandWidth, blocks.get());
  ColumnBlocks parentColumns(parent, g.hy, g.nv, g.W - g.hx, parentWidth,
                             blocks.get() + bandFloats);
  // Element (dy, dx) of the position in interior row r of column c is sample r + hy + dy of band
  // column c + hx + dx: from the run of band column c, offset (hx + dx) * H + hy + dy.
  std::ptrdiff_t offsets[kMaxNeighbourhood];  // N <= kMaxNeighbourhood in a usable model
  for (int l = 0; l < g.B; ++l)
    offsets[l] = static_cast<std::ptrdiff_t>(g.hx + g.dx[l]) * g.H + g.hy + g.dy[l];
  for (int c = firstColumn; c < endColumn; ++c) {
    const float* run = bandColumns.columns(c, g.bc);
    if (model.useParent) offsets[N - 1] = parentColumns.columns(c + g.hx, 1) - run;
    const size_t p0 = static_cast<size_t>(c) * g.nv;
    gsm_estimate_positions(model.kernel, run, offsets, g.nv, rule, estimates + p0, selected + p0);
  }
}

}  // namespace pyrclean
