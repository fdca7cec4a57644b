#include "denoise/engine.h"

#include <omp.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "pyramid/fft.h"
#include "pyramid/steerable_pyramid.h"

namespace {

int rows_of(const Matrix& m) { return static_cast<int>(m.size()); }
int cols_of(const Matrix& m) { return static_cast<int>(m[0].size()); }

// Adds the wall time from construction to stop() (or the end of the scope) to *slot; with a null
// slot no clock is read.
class PhaseTimer {
 public:
  explicit PhaseTimer(double* slot) : slot_(slot) {
    if (slot_) start_ = std::chrono::steady_clock::now();
  }
  ~PhaseTimer() { stop(); }
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;
  void stop() {
    if (!slot_) return;
    *slot_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    slot_ = nullptr;
  }

 private:
  double* slot_;
  std::chrono::steady_clock::time_point start_;
};

double* phase(const EngineOptions& options, double EngineTiming::*member) {
  return options.timing ? &(options.timing->*member) : nullptr;
}

bool has_parent(int i, int Nsc, int Nor, int parent) {
  return parent == 1 && i >= 1 && i <= (Nsc - 1) * Nor;
}

// 13 * N * P of every band the loop denoises (those with interior positions).
long long estimator_exps(const MatrixList& image, int Nsc, int Nor, const int* blockSize,
                         int parent) {
  long long total = 0;
  for (int i = 0; i + 1 < static_cast<int>(image.size()); ++i) {
    const long long nv = rows_of(image[i]) - blockSize[0] + 1;
    const long long nh = cols_of(image[i]) - blockSize[1] + 1;
    const long long N = blockSize[0] * blockSize[1] + (has_parent(i, Nsc, Nor, parent) ? 1 : 0);
    if (nv >= 1 && nh >= 1) total += 13 * N * nv * nh;
  }
  return total;
}

void scale_region(Matrix& m, int rows, int cols, float factor) {
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m[r][c] *= factor;
}

// Denoises band i of `image` into `estimate`, reading the band, its noise band and, where the band
// has one, the parent pair from the pyramids as decomposed.
void denoise_band(const MatrixList& image, const MatrixList& noise, int i, int Nsc, int Nor,
                  int* blockSize, int parent, EstimatorMode mode, Matrix& estimate) {
  Matrix y = image[i];
  Matrix n = noise[i];
  const int rows = rows_of(y);
  const int cols = cols_of(y);
  const float f = sqrtf((static_cast<float>(rows) - 2) * (static_cast<float>(cols) - 2) /
                        (static_cast<float>(cols) * static_cast<float>(rows)));
  scale_region(n, rows, cols, f);
  if (has_parent(i, Nsc, Nor, parent)) {
    Matrix p = image[i + Nor];
    Matrix pn = noise[i + Nor];
    expand(p);
    expand(pn);
    scale_region(pn, rows, cols, f);
    denoi_BLS_GSM_band(y, std::move(p), blockSize, std::move(n), std::move(pn), 1, mode);
  } else {
    denoi_BLS_GSM_band(y, Matrix(), blockSize, std::move(n), Matrix(), 0, mode);
  }
  estimate = std::move(y);
}

}  // namespace

void decomp_reconst_full(Matrix& plane, int Nsc, int Nor, int* blockSize, Matrix noiseDelta,
                         int parent, const EngineOptions& options) {
  const int Ny = rows_of(plane);
  const int Nx = cols_of(plane);
  MatrixList image, noise;
  {
    const PhaseTimer timer(phase(options, &EngineTiming::image_pyramid));
    buildFullSFpyr2(plane, image, Nsc, Nor, Ny, Nx);
  }
  {
    const PhaseTimer timer(phase(options, &EngineTiming::noise_pyramid));
    buildFullSFpyr2(std::move(noiseDelta), noise, Nsc, Nor, Ny, Nx);
  }
  const int J = static_cast<int>(image.size());
  if (options.timing)
    options.timing->estimator_exps += estimator_exps(image, Nsc, Nor, blockSize, parent);

  MatrixList estimates(J - 1);
  std::exception_ptr failure;
  int bandsDone = 0;
  const int threads = options.threads > 0 ? options.threads : omp_get_max_threads();
  PhaseTimer loopTimer(phase(options, &EngineTiming::subbands));
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
  for (int i = 0; i < J - 1; ++i) {
    try {
      denoise_band(image, noise, i, Nsc, Nor, blockSize, parent, options.mode, estimates[i]);
    } catch (...) {
#pragma omp critical(pyrclean_band_failure)
      if (!failure) failure = std::current_exception();
    }
    if (options.progress) std::fprintf(options.progress, "%d ", i);
    if (options.on_band) {
#pragma omp critical(pyrclean_band_progress)
      options.on_band(options.context, ++bandsDone, J - 1);
    }
  }
  loopTimer.stop();
  if (failure) std::rethrow_exception(failure);

  clearMatrix(noise);
  for (int i = 0; i < J - 1; ++i) image[i] = std::move(estimates[i]);
  clearMatrix(estimates);
  const PhaseTimer timer(phase(options, &EngineTiming::reconstruction));
  reconFullSFpyr2(plane, std::move(image), Nsc, Nor, Ny, Nx);
}

void denoi_BLS_GSM(Matrix& plane, float sigma, Matrix noisePowerSpectrum, int* blockSize,
                   int parent, int boundary, int Nsc, int Nor, const EngineOptions& options) {
  const int Ny = rows_of(plane);
  const int Nx = cols_of(plane);
  PhaseTimer preparation(phase(options, &EngineTiming::channel_other));

  // Pad by mirroring to sides that every scale of the pyramid halves evenly.
  const double p = std::pow(2.0, Nsc + 1);
  const int Nyp = static_cast<int>(p * std::ceil(Ny / p));
  const int Nxp = static_cast<int>(p * std::ceil(Nx / p));
  if (Nxp != Nx || Nyp != Ny) bound_extension(plane, Nyp - Ny, Nxp - Nx, 1);

  // Even-sized spectrum: drop the last row / column that an odd size leaves after the shift. A
  // side of 1 (an image one pixel high or wide) has nothing to drop: the spectrum is constant
  // along it, so it is repeated to 2 instead, which describes the same noise.
  Matrix& spectrum = noisePowerSpectrum;
  fftshift(spectrum);
  if (rows_of(spectrum) == 1)
    spectrum.push_back(spectrum[0]);
  else if (rows_of(spectrum) % 2 == 1)
    spectrum.pop_back();
  for (auto& row : spectrum) {
    if (row.size() == 1)
      row.push_back(row[0]);
    else if (row.size() % 2 == 1)
      row.pop_back();
  }
  fftshift(spectrum);

  // Noise delta image: the impulse response of the noise, origin at the centre.
  Matrix delta = spectrum;
  clearMatrix(spectrum);
  for (auto& row : delta)
    for (float& v : row) v = sqrtf(v);
  ifft2(delta, delta);
  fftshift(delta);
  resizedelta(delta, Nyp, Nxp);

  int By = 0, Bx = 0;
  if (boundary != 0) {
    const double q = std::pow(2.0, Nsc - 2);
    By = static_cast<int>((blockSize[0] - 1) * q);
    Bx = static_cast<int>((blockSize[1] - 1) * q);
    bound_extension(plane, By, Bx, 0);
    resizedelta(delta, Nyp + 2 * By, Nxp + 2 * Bx);
  }

  // Scale the delta image to an RMS of sigma.
  const float s = sqrtf(meansqr(delta));
  for (auto& row : delta)
    for (float& v : row) v = (v / s) * sigma;

  preparation.stop();
  decomp_reconst_full(plane, Nsc, Nor, blockSize, std::move(delta), parent, options);

  // Cut back to the region that held the entry samples.
  const PhaseTimer cropping(phase(options, &EngineTiming::channel_other));
  for (int y = 0; y < Ny; ++y)
    for (int x = 0; x < Nx; ++x) plane[y][x] = plane[y + By][x + Bx];
  plane.resize(Ny);
  for (auto& row : plane) row.resize(Nx);
}
