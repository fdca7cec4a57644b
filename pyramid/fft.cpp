#include "pyramid/fft.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "pyramid/fftw_memory.h"
#include "pyramid/transform_buffer.h"

namespace {

// Plans made once per size and direction and kept for the rest of the process: real to
// half-spectrum forward (r2c), half-spectrum to real inverse (c2r). FFTW's planner is not
// thread-safe, so planning runs under a lock; executing a plan on new arrays
// (fftwf_execute_dft_r2c / _c2r) is thread-safe. Every plan is made in estimate mode on arrays
// aligned as fftwf_malloc aligns (Spectrum), and every execution uses arrays of that same
// alignment, so a transform computes exactly what a plan made afresh for it would.
class PlanCache {
 public:
  PlanCache() = default;
  PlanCache(const PlanCache&) = delete;
  PlanCache& operator=(const PlanCache&) = delete;
  ~PlanCache() {
    for (auto& entry : plans_) fftwf_destroy_plan(entry.second);
  }

  fftwf_plan get(size_t cols, size_t rows, int sign) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const Key key{rows, cols, sign};
    const auto found = plans_.find(key);
    if (found != plans_.end()) return found->second;
    fftw_reserve_for(rows, cols);
    const Spectrum real(real_samples(rows * cols));
    const Spectrum half(rows * half_cols(cols));
    float* const values = reinterpret_cast<float*>(real.get());
    const int r = static_cast<int>(rows), c = static_cast<int>(cols);
    const FftwAllocationCheck check;
    const fftwf_plan plan =
        sign == FFTW_FORWARD ? fftwf_plan_dft_r2c_2d(r, c, values, half.get(), FFTW_ESTIMATE)
                             : fftwf_plan_dft_c2r_2d(r, c, half.get(), values, FFTW_ESTIMATE);
    // With estimate-mode planning only lack of memory makes the planner fail.
    if (!plan) throw std::bad_alloc();
    try {
      check.raise_if_failed();
    } catch (const std::bad_alloc&) {
      fftwf_destroy_plan(plan);
      throw;
    }
    plans_.emplace(key, plan);
    return plan;
  }

  // Columns of a half spectrum, and complex samples that hold n floats.
  static size_t half_cols(size_t cols) { return cols / 2 + 1; }
  static size_t real_samples(size_t n) { return (n + 1) / 2; }

 private:
  using Key = std::tuple<size_t, size_t, int>;
  std::mutex mutex_;
  std::map<Key, fftwf_plan> plans_;
};

PlanCache& plan_cache() {
  static PlanCache cache;
  return cache;
}

// Execute a cached plan on new arrays; they throw std::bad_alloc when FFTW ran short of memory.
void execute(fftwf_plan plan, float* in, fftwf_complex* out) {
  const FftwAllocationCheck check;
  fftwf_execute_dft_r2c(plan, in, out);
  check.raise_if_failed();
}

void execute(fftwf_plan plan, fftwf_complex* in, float* out) {
  const FftwAllocationCheck check;
  fftwf_execute_dft_c2r(plan, in, out);
  check.raise_if_failed();
}

// Complex samples with the real parts of n real samples and zero imaginary parts.
void fill_from_real(fftwf_complex* in, const float* values, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    in[k][0] = values[k];
    in[k][1] = 0.0f;
  }
}

}  // namespace

// Forward transform of a real row-major plane into output: the half spectrum of a real-to-complex
// transform, and the other half from its symmetry X(-f) = conj(X(f)).
void do_fft(fftwf_complex* output, const float* input, size_t cols, size_t rows) {
  const size_t n = rows * cols, half = PlanCache::half_cols(cols);
  const fftwf_plan plan = plan_cache().get(cols, rows, FFTW_FORWARD);
  const Spectrum in(PlanCache::real_samples(n));
  const Spectrum out(rows * half);
  std::memcpy(in.get(), input, n * sizeof(float));
  execute(plan, reinterpret_cast<float*>(in.get()), out.get());
  for (size_t k = 0; k < rows; ++k) {
    const fftwf_complex* row = out.get() + k * half;
    const fftwf_complex* mirror = out.get() + ((rows - k) % rows) * half;
    fftwf_complex* to = output + k * cols;
    for (size_t c = 0; c < half; ++c) {
      to[c][0] = row[c][0];
      to[c][1] = row[c][1];
    }
    for (size_t c = half; c < cols; ++c) {
      to[c][0] = mirror[cols - c][0];
      to[c][1] = -mirror[cols - c][1];
    }
  }
}

void do_fft(fftwf_complex* output, const Plane& input) {
  do_fft(output, input.data(), input.cols(), input.rows());
}

namespace {

// The real part of the inverse transform of the spectrum whose part p (0 real, 1 imaginary) of
// sample k is sample(k, p), scaled into a real row-major plane. The real part of the inverse of Y
// is the inverse of its Hermitian part (Y(f) + conj(Y(-f)))/2, whose half spectrum a
// complex-to-real transform takes; so this is exact for any Y.
template <class Sample>
void inverse_real_part(const Sample& sample, float* output, size_t cols, size_t rows) {
  const size_t n = rows * cols, half = PlanCache::half_cols(cols);
  const fftwf_plan plan = plan_cache().get(cols, rows, FFTW_BACKWARD);
  const Spectrum in(rows * half);
  for (size_t k = 0; k < rows; ++k) {
    const size_t row = k * cols, mirror = ((rows - k) % rows) * cols;
    fftwf_complex* to = in.get() + k * half;
    for (size_t c = 0; c < half; ++c) {
      const size_t opposite = mirror + (cols - c) % cols;
      to[c][0] = (sample(row + c, 0) + sample(opposite, 0)) * 0.5f;
      to[c][1] = (sample(row + c, 1) - sample(opposite, 1)) * 0.5f;
    }
  }
  const Spectrum out(PlanCache::real_samples(n));
  execute(plan, in.get(), reinterpret_cast<float*>(out.get()));
  const float* values = reinterpret_cast<const float*>(out.get());
  const float count = static_cast<float>(n);
  for (size_t k = 0; k < n; ++k) output[k] = values[k] / count;
}

}  // namespace

void do_ifft(const fftwf_complex* input, float* output, size_t cols, size_t rows) {
  inverse_real_part([input](size_t k, int p) { return input[k][p]; }, output, cols, rows);
}

void do_ifft_filtered(const fftwf_complex* input, const float* filter, Plane& output) {
  inverse_real_part([input, filter](size_t k, int p) { return input[k][p] * filter[k]; },
                    output.data(), output.cols(), output.rows());
}

void do_ifft(const fftwf_complex* input, Plane& output) {
  do_ifft(input, output.data(), output.cols(), output.rows());
}

fftwf_complex* pointwise_complexfloat_multiplication(fftwf_complex* output,
                                                     const fftwf_complex* input,
                                                     const float* filter, size_t n) {
  if (input == nullptr || filter == nullptr || output == nullptr) return nullptr;
  for (size_t k = 0; k < n; ++k) {
    output[k][0] = input[k][0] * filter[k];
    output[k][1] = input[k][1] * filter[k];
  }
  return output;
}

void ifft2(Plane& output, const Plane& input) {
  const size_t rows = input.rows();
  const size_t cols = input.cols();
  if (rows == 0 || cols == 0) throw std::invalid_argument("ifft2: the input plane is empty");
  if (output.rows() != rows || output.cols() != cols)
    throw std::invalid_argument("ifft2: the output plane must have the shape of the input");
  const Spectrum in(rows * cols);
  fill_from_real(in.get(), input.data(), rows * cols);
  do_ifft(in.get(), output);
}

void fftshift(Plane& m) {
  const size_t rows = m.rows();
  const size_t cols = m.cols();
  if (rows == 0 || cols == 0) return;
  const Plane old = m;
  const size_t rowShift = (rows + 1) / 2;
  const size_t colShift = (cols + 1) / 2;
  for (size_t i = 0; i < rows; ++i) {
    const float* source = old.row((i + rowShift) % rows);
    float* target = m.row(i);
    for (size_t j = 0; j < cols; ++j) target[j] = source[(j + colShift) % cols];
  }
}
