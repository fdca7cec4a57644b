#include "pyramid/fft.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "pyramid/fftw_memory.h"
#include "pyramid/internal.h"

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

// Complex samples with the real parts of a real plane and zero imaginary parts; the plane is a
// flat array or the rows of a Matrix.
void fill_from_real(fftwf_complex* in, const float* values, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    in[k][0] = values[k];
    in[k][1] = 0.0f;
  }
}

void fill_from_real(fftwf_complex* in, const Matrix& plane, size_t) {
  for (const std::vector<float>& row : plane) {
    fill_from_real(in, row.data(), row.size());
    in += row.size();
  }
}

// The real parts of a transform of n samples, each divided by float(n).
void drain_real_parts(float* values, const fftwf_complex* out, size_t n, float count) {
  for (size_t k = 0; k < n; ++k) values[k] = out[k][0] / count;
}

void drain_real_parts(float* values, const fftwf_complex* out, size_t n) {
  drain_real_parts(values, out, n, static_cast<float>(n));
}

void drain_real_parts(Matrix& plane, const fftwf_complex* out, size_t n) {
  for (std::vector<float>& row : plane) {
    drain_real_parts(row.data(), out, row.size(), static_cast<float>(n));
    out += row.size();
  }
}

// Forward transform of a real plane (flat or rows) into output.
template <class Plane>
void forward(fftwf_complex* output, const Plane& input, size_t cols, size_t rows) {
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

// Inverse transform of input, real parts scaled into a real plane (flat or rows).
template <class Plane>
void inverse(const fftwf_complex* input, Plane& output, size_t cols, size_t rows) {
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

size_t rows_of(const Matrix& m) { return m.size(); }
size_t cols_of(const Matrix& m) { return m.empty() ? 0 : m[0].size(); }

}  // namespace

void do_fft(fftwf_complex* output, const float* input, size_t cols, size_t rows) {
  forward(output, input, cols, rows);
}

void do_fft(fftwf_complex* output, const Matrix& input) {
  forward(output, input, cols_of(input), rows_of(input));
}

void do_ifft(const fftwf_complex* input, float* output, size_t cols, size_t rows) {
  inverse(input, output, cols, rows);
}

void do_ifft(const fftwf_complex* input, Matrix& output) {
  inverse(input, output, cols_of(output), rows_of(output));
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

void ifft2(Matrix& output, Matrix input) {
  const size_t rows = rows_of(input);
  const size_t cols = cols_of(input);
  if (rows == 0 || cols == 0) throw std::invalid_argument("ifft2: the input plane is empty");
  if (rows_of(output) != rows || cols_of(output) != cols)
    throw std::invalid_argument("ifft2: the output plane must have the shape of the input");
  const Spectrum in(rows * cols);
  fill_from_real(in.get(), input, rows * cols);
  do_ifft(in.get(), output);
}

void fftshift(Matrix& m) {
  const size_t rows = rows_of(m);
  const size_t cols = cols_of(m);
  if (rows == 0 || cols == 0) return;
  const Matrix old = m;
  const size_t rowShift = (rows + 1) / 2;
  const size_t colShift = (cols + 1) / 2;
  for (size_t i = 0; i < rows; ++i) {
    const std::vector<float>& source = old[(i + rowShift) % rows];
    for (size_t j = 0; j < cols; ++j) m[i][j] = source[(j + colShift) % cols];
  }
}
