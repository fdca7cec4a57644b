#include "pyramid/fft.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "pyramid/column_dft.h"
#include "pyramid/fftw_memory.h"
#include "pyramid/transform_buffer.h"

namespace pyrclean {

namespace {

// A transform whose sides FFTW handles well is FFTW's own two-dimensional plan. When a side has
// a prime factor FFTW is slow at (split_prime), the transform is taken one axis at a time so
// that side goes through a ColumnDft: the columns of the half spectrum directly, the rows in
// blocks, two real rows a complex one, each block transposed so that its rows become the
// columns of a small array that stays in the cache. The half spectrum is the same in both forms:
// rows x (cols / 2 + 1) samples.
class RealDft2d {
 public:
  // Pre: the caller holds the plan cache's lock. Throws: std::bad_alloc.
  RealDft2d(size_t rows, size_t cols, int sign) : rows_(rows), cols_(cols), half_(cols / 2 + 1) {
    const int r = static_cast<int>(rows), c = static_cast<int>(cols), h = static_cast<int>(half_);
    const Spectrum real(real_samples(rows * cols));
    const Spectrum spectrum(rows * half_);
    float* const values = reinterpret_cast<float*>(real.get());
    if (split_prime(rows) == 0 && split_prime(cols) == 0) {
      whole_ = sign == FFTW_FORWARD
                   ? fftwf_plan_dft_r2c_2d(r, c, values, spectrum.get(), FFTW_ESTIMATE)
                   : fftwf_plan_dft_c2r_2d(r, c, spectrum.get(), values, FFTW_ESTIMATE);
      // With estimate-mode planning only lack of memory makes the planner fail.
      if (whole_ == nullptr) throw std::bad_alloc();
      return;
    }
    columns_ = std::make_unique<ColumnDft>(rows, half_, sign);
    if (split_prime(cols) != 0) {
      row_blocks_ = std::make_unique<ColumnDft>(cols, kRowPairs, sign);
      return;
    }
    rows_plan_ = sign == FFTW_FORWARD
                     ? fftwf_plan_many_dft_r2c(1, &c, r, values, nullptr, 1, c, spectrum.get(),
                                               nullptr, 1, h, FFTW_ESTIMATE)
                     : fftwf_plan_many_dft_c2r(1, &c, r, spectrum.get(), nullptr, 1, h, values,
                                               nullptr, 1, c, FFTW_ESTIMATE);
    if (rows_plan_ == nullptr) throw std::bad_alloc();
  }
  ~RealDft2d() {
    if (whole_ != nullptr) fftwf_destroy_plan(whole_);
    if (rows_plan_ != nullptr) fftwf_destroy_plan(rows_plan_);
  }
  RealDft2d(const RealDft2d&) = delete;
  RealDft2d& operator=(const RealDft2d&) = delete;

  // The half spectrum of the real plane in (not written: FFTW's out-of-place real-to-complex
  // plans keep their input). Throws: std::bad_alloc.
  void forward(const float* in, fftwf_complex* out) const {
    const FftwAllocationCheck check;
    if (whole_ != nullptr) {
      fftwf_execute_dft_r2c(whole_, const_cast<float*>(in), out);
    } else {
      // The rows' half spectra into out, then the columns' transforms in place.
      if (rows_plan_ != nullptr) {
        fftwf_execute_dft_r2c(rows_plan_, const_cast<float*>(in), out);
      } else {
        // Rows r0 + 2i and r0 + 2i + 1 of the plane are the real and the imaginary parts of
        // column i of the block. With Z that column's transform and W(j) = conj(Z(-j)), the
        // first row's spectrum is (Z + W) / 2 and the second's (Z - W) / 2i. Rows past the
        // plane's last read zeros and are written to a row nobody reads.
        const std::vector<float> zeros(cols_, 0.0f);
        std::vector<float> unused(2 * half_);
        for_each_row_block([&](size_t r0, size_t count, fftwf_complex* block) {
          const float* source[2 * kRowPairs];
          for (size_t t = 0; t < 2 * kRowPairs; ++t)
            source[t] = t < count ? in + (r0 + t) * cols_ : zeros.data();
          for (size_t j = 0; j < cols_; ++j)
            for (size_t i = 0; i < kRowPairs; ++i) {
              block[j * kRowPairs + i][0] = source[2 * i][j];
              block[j * kRowPairs + i][1] = source[2 * i + 1][j];
            }
        }, [&](size_t r0, size_t count, const fftwf_complex* transformed) {
          fftwf_complex* target[2 * kRowPairs];
          for (size_t t = 0; t < 2 * kRowPairs; ++t)
            target[t] = t < count ? out + (r0 + t) * half_
                                  : reinterpret_cast<fftwf_complex*>(unused.data());
          for (size_t i = 0; i < kRowPairs; ++i)
            for (size_t j = 0; j < half_; ++j) {
              const fftwf_complex& z = transformed[j * kRowPairs + i];
              const fftwf_complex& w = transformed[((cols_ - j) % cols_) * kRowPairs + i];
              target[2 * i][j][0] = (z[0] + w[0]) * 0.5f;
              target[2 * i][j][1] = (z[1] - w[1]) * 0.5f;
              target[2 * i + 1][j][0] = (z[1] + w[1]) * 0.5f;
              target[2 * i + 1][j][1] = (w[0] - z[0]) * 0.5f;
            }
        });
      }
      const Spectrum scratch(columns_->scratch_samples());
      columns_->execute(out, scratch.get());
    }
    check.raise_if_failed();
  }

  // The real plane whose half spectrum is in (in is overwritten). Throws: std::bad_alloc.
  void inverse(fftwf_complex* in, float* out) const {
    const FftwAllocationCheck check;
    if (whole_ != nullptr) {
      fftwf_execute_dft_c2r(whole_, in, out);
    } else {
      // The columns' inverse transforms in place; in then holds the rows' half spectra.
      const fftwf_complex* const along_rows = in;
      {
        const Spectrum scratch(columns_->scratch_samples());
        columns_->execute(in, scratch.get());
      }
      if (rows_plan_ != nullptr) {
        fftwf_execute_dft_c2r(rows_plan_, in, out);
      } else {
        // Column i of the block is X + iY, X and Y the whole spectra of rows r0 + 2i and
        // r0 + 2i + 1, each from its half by X(cols - j) = conj(X(j)); the real and the
        // imaginary parts of its inverse are the two rows. The imaginary parts of the zero and
        // the Nyquist frequency of X and Y drop out, as a complex-to-real transform ignores
        // them. Rows past the plane's last read zeros and are written to a row nobody reads.
        const std::vector<float> zeros(2 * half_, 0.0f);
        std::vector<float> unused(cols_);
        for_each_row_block([&](size_t r0, size_t count, fftwf_complex* block) {
          const fftwf_complex* source[2 * kRowPairs];
          for (size_t t = 0; t < 2 * kRowPairs; ++t)
            source[t] = t < count ? along_rows + (r0 + t) * half_
                                  : reinterpret_cast<const fftwf_complex*>(zeros.data());
          for (size_t j = 0; j < cols_; ++j) {
            const bool mirrored = j >= half_;
            const size_t from = mirrored ? cols_ - j : j;
            const float sign = mirrored ? -1.0f : 1.0f;
            for (size_t i = 0; i < kRowPairs; ++i) {
              const fftwf_complex& x = source[2 * i][from];
              const fftwf_complex& y = source[2 * i + 1][from];
              block[j * kRowPairs + i][0] = x[0] - sign * y[1];
              block[j * kRowPairs + i][1] = sign * x[1] + y[0];
            }
          }
        }, [&](size_t r0, size_t count, const fftwf_complex* transformed) {
          float* target[2 * kRowPairs];
          for (size_t t = 0; t < 2 * kRowPairs; ++t)
            target[t] = t < count ? out + (r0 + t) * cols_ : unused.data();
          for (size_t i = 0; i < kRowPairs; ++i)
            for (size_t j = 0; j < cols_; ++j) {
              target[2 * i][j] = transformed[j * kRowPairs + i][0];
              target[2 * i + 1][j] = transformed[j * kRowPairs + i][1];
            }
        });
      }
    }
    check.raise_if_failed();
  }

  // Columns of a half spectrum, and complex samples that hold n floats.
  static size_t half_cols(size_t cols) { return cols / 2 + 1; }
  static size_t real_samples(size_t n) { return (n + 1) / 2; }

 private:
  // Rows go through the row transform two at a time, as the real and the imaginary part of
  // one complex row, kRowPairs complex rows side by side.
  static constexpr size_t kRowPairs = 8;

  // For every block of 2 * kRowPairs rows from r0 (`count` of them in the plane, fewer in the
  // last block): fill(r0, count, block) writes the cols x kRowPairs block, row_blocks_
  // transforms its columns in place, and take(r0, count, block) reads the result.
  template <class Fill, class Take>
  void for_each_row_block(const Fill& fill, const Take& take) const {
    const Spectrum block(cols_ * kRowPairs);
    const Spectrum scratch(row_blocks_->scratch_samples());
    for (size_t r0 = 0; r0 < rows_; r0 += 2 * kRowPairs) {
      const size_t count = std::min(2 * kRowPairs, rows_ - r0);
      fill(r0, count, block.get());
      row_blocks_->execute(block.get(), scratch.get());
      take(r0, count, block.get());
    }
  }

  size_t rows_, cols_, half_;
  fftwf_plan whole_ = nullptr;      // FFTW's two-dimensional plan
  fftwf_plan rows_plan_ = nullptr;  // the rows' real transforms, when only the columns split
  std::unique_ptr<ColumnDft> columns_;     // down the columns of the half spectrum
  std::unique_ptr<ColumnDft> row_blocks_;  // along the rows, when their length splits
};

// Transforms made once per size and direction and kept for the rest of the process: real to
// half-spectrum forward, half-spectrum to real inverse. FFTW's planner is not thread-safe, so
// planning runs under a lock; executing a plan on new arrays is thread-safe. Every plan is made
// in estimate mode on arrays aligned as fftwf_malloc aligns (Spectrum), and every execution uses
// arrays of the same fftwf_alignment_of (a Spectrum, or the caller's plane where it has it), so a
// transform computes exactly what a plan made afresh for it would.
class PlanCache {
 public:
  const RealDft2d& get(size_t cols, size_t rows, int sign) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const Key key{rows, cols, sign};
    const auto found = plans_.find(key);
    if (found != plans_.end()) return *found->second;
    fftw_reserve_for(rows, cols);
    const FftwAllocationCheck check;
    auto plan = std::make_unique<RealDft2d>(rows, cols, sign);
    check.raise_if_failed();
    return *plans_.emplace(key, std::move(plan)).first->second;
  }

 private:
  using Key = std::tuple<size_t, size_t, int>;
  std::mutex mutex_;
  std::map<Key, std::unique_ptr<RealDft2d>> plans_;
};

PlanCache& plan_cache() {
  static PlanCache cache;
  return cache;
}

// The plan for a size and direction, looked up first among the last kRecent this thread took
// from the cache (plans stay for the process, so the pointers do not dangle): a thread
// transforms the few sizes of one pyramid over and over, and this spares each transform the
// cache's lock and map lookup. Throws as PlanCache::get.
const RealDft2d& plan_for(size_t cols, size_t rows, int sign) {
  struct Recent {
    size_t cols = 0, rows = 0;
    int sign = 0;
    const RealDft2d* plan = nullptr;
  };
  constexpr size_t kRecent = 16;
  thread_local Recent recent[kRecent];
  thread_local size_t next = 0;
  for (const Recent& r : recent)
    if (r.plan != nullptr && r.cols == cols && r.rows == rows && r.sign == sign) return *r.plan;
  const RealDft2d& plan = plan_cache().get(cols, rows, sign);
  recent[next] = Recent{cols, rows, sign, &plan};
  next = (next + 1) % kRecent;
  return plan;
}

// Whether FFTW may execute the kept plans on p directly: arrays of the alignment fftwf_alignment_of
// reports for a Spectrum are interchangeable with the planning arrays in a new-array execute.
bool plan_aligned(const float* p) {
  return fftwf_alignment_of(const_cast<float*>(p)) == 0;
}

// Complex samples with the real parts of n real samples and zero imaginary parts.
void fill_from_real(fftwf_complex* in, const float* values, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    in[k][0] = values[k];
    in[k][1] = 0.0f;
  }
}

}  // namespace

namespace {

// The transforms' entry points are compiled for AVX-512 and AVX2 as well, picked at load time,
// with forward_spectrum and inverse_real_part inlined into each: their loops over samples are
// element by element, so the wider vectors give the same bits.
#define PYRCLEAN_FFT_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

// Two adjacent complex samples (re, im, re, im) in one 128-bit vector, for the loops that read a
// row backwards (the other half of a spectrum, a sample's opposite), which the compiler leaves
// scalar. Its lanes take the operations the scalar code takes, in the same order, so the same
// bits.
typedef float Pair __attribute__((vector_size(4 * sizeof(float))));
typedef int PairIndex __attribute__((vector_size(4 * sizeof(int))));

Pair load_pair(const fftwf_complex* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store_pair(fftwf_complex* p, Pair v) { std::memcpy(p, &v, sizeof v); }
// The two samples of v in the other order.
Pair swapped(Pair v) { return __builtin_shuffle(v, PairIndex{2, 3, 0, 1}); }
// The lanes of a pair from the real parts of a and the imaginary parts of b.
Pair real_imaginary(Pair a, Pair b) { return __builtin_shuffle(a, b, PairIndex{0, 5, 2, 7}); }
// Filter values k and k + 1 spread over the lanes of samples k and k + 1.
Pair spread(const float* filter) { return Pair{filter[0], filter[0], filter[1], filter[1]}; }

// Where forward_spectrum puts the full spectrum: sample k, times filter[k] when Filtered.
template <bool Filtered>
struct SpectrumStore {
  fftwf_complex* output;
  const float* filter;  // read only when Filtered
  void one(size_t k, float re, float im) const {
    if constexpr (Filtered) {
      re = re * filter[k];
      im = im * filter[k];
    }
    output[k][0] = re;
    output[k][1] = im;
  }
  void two(size_t k, Pair v) const {
    if constexpr (Filtered) v = v * spread(filter + k);
    store_pair(output + k, v);
  }
};

// Forward transform of a real row-major plane: the half spectrum of a real-to-complex transform,
// and the other half from its symmetry X(-f) = conj(X(f)), into store.
template <class Store>
inline __attribute__((always_inline)) void forward_spectrum(const Store& store, const float* input, size_t cols, size_t rows) {
  const size_t n = rows * cols, half = RealDft2d::half_cols(cols);
  const RealDft2d& plan = plan_for(cols, rows, FFTW_FORWARD);
  const Spectrum out(rows * half);
  if (plan_aligned(input)) {
    plan.forward(input, out.get());
  } else {
    const Spectrum in(RealDft2d::real_samples(n));
    std::memcpy(in.get(), input, n * sizeof(float));
    plan.forward(reinterpret_cast<const float*>(in.get()), out.get());
  }
  for (size_t k = 0; k < rows; ++k) {
    const fftwf_complex* row = out.get() + k * half;
    const fftwf_complex* mirror = out.get() + ((rows - k) % rows) * half;
    const size_t to = k * cols;
    // This loop and the scaling in inverse_real_part are element by element (no sums across
    // samples), so the vector lanes omp simd asks for give the bits of the scalar code.
#pragma omp simd
    for (size_t c = 0; c < half; ++c) store.one(to + c, row[c][0], row[c][1]);
    // Columns c and c + 1 from the mirror's columns cols - c - 1 and cols - c, conjugated.
    size_t c = half;
    for (; c + 1 < cols; c += 2) {
      const Pair m = swapped(load_pair(mirror + cols - c - 1));
      store.two(to + c, real_imaginary(m, -m));
    }
    for (; c < cols; ++c) store.one(to + c, mirror[cols - c][0], -mirror[cols - c][1]);
  }
}

}  // namespace

PYRCLEAN_FFT_CLONES void do_fft(fftwf_complex* output, const float* input, size_t cols,
                                size_t rows) {
  forward_spectrum(SpectrumStore<false>{output, nullptr}, input, cols, rows);
}

void do_fft(fftwf_complex* output, const Plane& input) {
  do_fft(output, input.data(), input.cols(), input.rows());
}

PYRCLEAN_FFT_CLONES void do_fft_filtered(fftwf_complex* output, const Plane& input,
                                         const float* filter) {
  forward_spectrum(SpectrumStore<true>{output, filter}, input.data(), input.cols(), input.rows());
}

namespace {

// The spectrum inverse_real_part transforms: input times the first Filters (0, 1 or 2) of
// filter and second, each product rounded in float in that order. one(k, p) is part p (0 real,
// 1 imaginary) of sample k, two(k) samples k and k + 1.
template <int Filters>
struct SpectrumSource {
  const fftwf_complex* input;
  const float* filter;
  const float* second;
  float one(size_t k, int p) const {
    float v = input[k][p];
    if constexpr (Filters >= 1) v = v * filter[k];
    if constexpr (Filters >= 2) v = v * second[k];
    return v;
  }
  Pair two(size_t k) const {
    Pair v = load_pair(input + k);
    if constexpr (Filters >= 1) v = v * spread(filter + k);
    if constexpr (Filters >= 2) v = v * spread(second + k);
    return v;
  }
};

// The real part of the inverse transform of the spectrum sample, scaled into a real row-major
// plane. The real part of the inverse of Y is the inverse of its Hermitian part
// (Y(f) + conj(Y(-f)))/2, whose half spectrum a complex-to-real transform takes; so this is exact
// for any Y.
template <class Source>
inline __attribute__((always_inline)) void inverse_real_part(const Source& sample, float* output, size_t cols, size_t rows) {
  const size_t n = rows * cols, half = RealDft2d::half_cols(cols);
  const RealDft2d& plan = plan_for(cols, rows, FFTW_BACKWARD);
  const Spectrum in(rows * half);
  const Pair halves{0.5f, 0.5f, 0.5f, 0.5f};
  for (size_t k = 0; k < rows; ++k) {
    const size_t row = k * cols, mirror = ((rows - k) % rows) * cols;
    fftwf_complex* to = in.get() + k * half;
    // Column c's opposite is column (cols - c) % cols: column 0 for c = 0.
    const auto fold = [&](size_t c, size_t opposite) {
      to[c][0] = (sample.one(row + c, 0) + sample.one(opposite, 0)) * 0.5f;
      to[c][1] = (sample.one(row + c, 1) - sample.one(opposite, 1)) * 0.5f;
    };
    fold(0, mirror);
    // Columns c and c + 1 with their opposites cols - c and cols - c - 1.
    size_t c = 1;
    for (; c + 1 < half; c += 2) {
      const Pair a = sample.two(row + c), b = swapped(sample.two(mirror + cols - c - 1));
      store_pair(to + c, real_imaginary(a + b, a - b) * halves);
    }
    for (; c < half; ++c) fold(c, mirror + cols - c);
  }
  const float count = static_cast<float>(n);
  if (plan_aligned(output)) {
    plan.inverse(in.get(), output);
#pragma omp simd
    for (size_t k = 0; k < n; ++k) output[k] = output[k] / count;
    return;
  }
  const Spectrum out(RealDft2d::real_samples(n));
  plan.inverse(in.get(), reinterpret_cast<float*>(out.get()));
  const float* values = reinterpret_cast<const float*>(out.get());
#pragma omp simd
  for (size_t k = 0; k < n; ++k) output[k] = values[k] / count;
}

}  // namespace

PYRCLEAN_FFT_CLONES void do_ifft(const fftwf_complex* input, float* output, size_t cols,
                                 size_t rows) {
  inverse_real_part(SpectrumSource<0>{input, nullptr, nullptr}, output, cols, rows);
}

PYRCLEAN_FFT_CLONES void do_ifft_filtered(const fftwf_complex* input, const float* filter,
                                          Plane& output) {
  inverse_real_part(SpectrumSource<1>{input, filter, nullptr}, output.data(), output.cols(),
                    output.rows());
}

PYRCLEAN_FFT_CLONES void do_ifft_filtered(const fftwf_complex* input, const float* filter,
                                          const float* second, Plane& output) {
  inverse_real_part(SpectrumSource<2>{input, filter, second}, output.data(), output.cols(),
                    output.rows());
}

void do_ifft(const fftwf_complex* input, Plane& output) {
  do_ifft(input, output.data(), output.cols(), output.rows());
}

fftwf_complex* pointwise_complexfloat_multiplication(fftwf_complex* output,
                                                     const fftwf_complex* input,
                                                     const float* filter, size_t n) {
  if (input == nullptr || filter == nullptr || output == nullptr) return nullptr;
  // output may be input; each sample is read before it is written, so the lanes are independent.
#pragma omp simd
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

}  // namespace pyrclean
