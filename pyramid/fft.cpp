#include "pyramid/fft.h"

#include <omp.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "pyramid/internal.h"

namespace {

// fftwf_cleanup when the transform's scope ends, after the plan and the temporaries (declared
// later, destroyed earlier) are gone, on the normal path and on an exception alike.
struct PlannerCleanup {
  PlannerCleanup() = default;
  PlannerCleanup(const PlannerCleanup&) = delete;
  PlannerCleanup& operator=(const PlannerCleanup&) = delete;
  ~PlannerCleanup() { fftwf_cleanup(); }
};

struct PlanDestroyer {
  void operator()(fftwf_plan plan) const { fftwf_destroy_plan(plan); }
};
using Plan = std::unique_ptr<std::remove_pointer_t<fftwf_plan>, PlanDestroyer>;

// The FFTW planner is not thread-safe; the pyramid keeps every transform on the main thread.
void require_serial_context() {
  if (omp_in_parallel())
    throw std::logic_error(
        "FFT transforms must not run inside a parallel region: FFTW planning is not thread-safe");
}

// One rows x cols DFT of the given sign by the layer's protocol: fill(in) writes the complex
// input, drain(out) reads the result before the plan and the temporaries are released.
template <class Fill, class Drain>
void run_transform(size_t cols, size_t rows, int sign, Fill fill, Drain drain) {
  require_serial_context();
  const PlannerCleanup cleanup;
  const size_t n = rows * cols;
  const Spectrum in(n);
  const Spectrum out(n);
  fill(in.get());
  const Plan plan(fftwf_plan_dft_2d(static_cast<int>(rows), static_cast<int>(cols), in.get(),
                                    out.get(), sign, FFTW_ESTIMATE));
  if (!plan) throw std::runtime_error("FFTW could not plan a 2-D complex transform");
  fftwf_execute(plan.get());
  drain(out.get());
}

void fill_from_real(fftwf_complex* in, const float* values, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    in[k][0] = values[k];
    in[k][1] = 0.0f;
  }
}

void drain_real_parts(float* values, const fftwf_complex* out, size_t n) {
  const float count = static_cast<float>(n);
  for (size_t k = 0; k < n; ++k) values[k] = out[k][0] / count;
}

size_t rows_of(const Matrix& m) { return m.size(); }
size_t cols_of(const Matrix& m) { return m.empty() ? 0 : m[0].size(); }

}  // namespace

void do_fft(fftwf_complex* output, const float* input, size_t cols, size_t rows) {
  const size_t n = rows * cols;
  run_transform(
      cols, rows, FFTW_FORWARD, [&](fftwf_complex* in) { fill_from_real(in, input, n); },
      [&](const fftwf_complex* out) { std::memcpy(output, out, n * sizeof(fftwf_complex)); });
}

void do_ifft(const fftwf_complex* input, float* output, size_t cols, size_t rows) {
  const size_t n = rows * cols;
  run_transform(
      cols, rows, FFTW_BACKWARD,
      [&](fftwf_complex* in) { std::memcpy(in, input, n * sizeof(fftwf_complex)); },
      [&](const fftwf_complex* out) { drain_real_parts(output, out, n); });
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
  const size_t n = rows * cols;
  std::vector<float> values(n);
  Mat2Array(input, values.data());
  run_transform(
      cols, rows, FFTW_BACKWARD, [&](fftwf_complex* in) { fill_from_real(in, values.data(), n); },
      [&](const fftwf_complex* out) { drain_real_parts(values.data(), out, n); });
  Array2Mat(values.data(), output);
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
