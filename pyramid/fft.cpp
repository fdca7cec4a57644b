#include "pyramid/fft.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "pyramid/fftw_memory.h"
#include "pyramid/spectrum.h"

namespace {

// Plans made once per size and direction and kept for the rest of the process. FFTW's planner
// is not thread-safe, so planning runs under a lock; executing a plan on new arrays
// (fftwf_execute_dft) is thread-safe. Every plan is made in estimate mode on arrays aligned as
// fftwf_malloc aligns (Spectrum), and every execution uses arrays of that same alignment, so a
// transform computes exactly what a plan made afresh for it would.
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
    const Spectrum in(rows * cols);
    const Spectrum out(rows * cols);
    const FftwAllocationCheck check;
    const fftwf_plan plan = fftwf_plan_dft_2d(static_cast<int>(rows), static_cast<int>(cols),
                                              in.get(), out.get(), sign, FFTW_ESTIMATE);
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

 private:
  using Key = std::tuple<size_t, size_t, int>;
  std::mutex mutex_;
  std::map<Key, fftwf_plan> plans_;
};

PlanCache& plan_cache() {
  static PlanCache cache;
  return cache;
}

// Executes a cached plan on new arrays; throws std::bad_alloc when FFTW ran short of memory.
void execute(fftwf_plan plan, fftwf_complex* in, fftwf_complex* out) {
  const FftwAllocationCheck check;
  fftwf_execute_dft(plan, in, out);
  check.raise_if_failed();
}

// Whether an array may be handed to a plan directly: aligned as fftwf_malloc aligns.
bool plan_aligned(const fftwf_complex* samples) {
  return fftwf_alignment_of(const_cast<float*>(reinterpret_cast<const float*>(samples))) == 0;
}

// Complex samples with the real parts of n real samples and zero imaginary parts.
void fill_from_real(fftwf_complex* in, const float* values, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    in[k][0] = values[k];
    in[k][1] = 0.0f;
  }
}

// The real parts of a transform of n samples, each divided by float(n).
void drain_real_parts(float* values, const fftwf_complex* out, size_t n) {
  const float count = static_cast<float>(n);
  for (size_t k = 0; k < n; ++k) values[k] = out[k][0] / count;
}

}  // namespace

// Forward transform of a real row-major plane into output.
void do_fft(fftwf_complex* output, const float* input, size_t cols, size_t rows) {
  const size_t n = rows * cols;
  const fftwf_plan plan = plan_cache().get(cols, rows, FFTW_FORWARD);
  const Spectrum in(n);
  fill_from_real(in.get(), input, n);
  if (plan_aligned(output)) {
    execute(plan, in.get(), output);
    return;
  }
  const Spectrum out(n);
  execute(plan, in.get(), out.get());
  std::memcpy(output, out.get(), n * sizeof(fftwf_complex));
}

void do_fft(fftwf_complex* output, const Plane& input) {
  do_fft(output, input.data(), input.cols(), input.rows());
}

// Inverse transform of input, real parts scaled into a real row-major plane.
void do_ifft(const fftwf_complex* input, float* output, size_t cols, size_t rows) {
  const size_t n = rows * cols;
  const fftwf_plan plan = plan_cache().get(cols, rows, FFTW_BACKWARD);
  const Spectrum out(n);
  if (plan_aligned(input)) {
    // An out-of-place complex transform leaves its input as it is.
    execute(plan, const_cast<fftwf_complex*>(input), out.get());
  } else {
    const Spectrum in(n);
    std::memcpy(in.get(), input, n * sizeof(fftwf_complex));
    execute(plan, in.get(), out.get());
  }
  drain_real_parts(output, out.get(), n);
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
