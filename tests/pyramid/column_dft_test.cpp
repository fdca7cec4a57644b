/*
 * Checks the column transform, and the two-dimensional transforms do_fft and do_ifft, against a
 * direct DFT summed in double. The sizes mix lengths for which split_prime returns a factor with
 * lengths for which it returns 0, so both routes are covered. Accuracy is judged once, on the
 * baseline instruction set; the other targets are then held to equality with that output, which
 * carries the accuracy over to them.
 */
#include "pyramid/column_dft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "pyramid/fft.h"
#include "pyramid/transform_buffer.h"

using namespace pyrclean;

namespace {

using Complex = std::complex<double>;

// The DFT of sign `sign` of a length-n sequence taken every `stride` samples, in double.
std::vector<Complex> naive_dft(const std::vector<Complex>& x, size_t n, size_t stride, size_t at,
                               int sign) {
  // The sum starts from zeros and is not scaled by 1 / n. Reducing j * k modulo n keeps the angle
  // within one turn, so large products lose no precision in it.
  std::vector<Complex> y(n);
  for (size_t k = 0; k < n; ++k)
    for (size_t j = 0; j < n; ++j)
      y[k] += x[at + j * stride] *
              std::polar(1.0, sign * 2.0 * M_PI * double((j * k) % n) / double(n));
  return y;
}

double largest(const std::vector<Complex>& x) {
  double m = 0.0;
  for (const Complex& v : x) m = std::max(m, std::abs(v));
  return m;
}

// 19 * 17 shows that the larger of two candidates wins. 17 * 257 gives 0 although 17 is in range,
// because the factor 257 lies above it.
TEST(SplitPrime, TakesTheLargestPrimeFactorFrom17To251) {
  const struct { size_t length, prime; } cases[] = {
      {0, 0},  {1, 0},   {16, 0},  {17, 17},   {34, 17},     {544, 17}, {51, 17}, {19 * 17, 19},
      {61, 61}, {2 * 251, 251}, {257, 0}, {2 * 257, 0}, {3 * 5 * 7 * 13, 0}, {1024, 0}, {17 * 257, 0}};
  for (const auto& c : cases) EXPECT_EQ(split_prime(c.length), c.prime) << c.length;
}

// Down the columns in place, split or whole: the DFT to float accuracy on the baseline
// instruction set, and every instruction set the processor has to its bits.
TEST(ColumnDft, ComputesTheDftOfEveryColumn) {
  // Lengths 16 and 1 have no prime to split and run whole; the others split, such as 114 = 6 * 19
  // and 502 = 2 * 251.
  const struct { size_t length, width; } sizes[] = {{17, 3}, {34, 8}, {544, 5}, {51, 9},
                                                    {114, 2}, {122, 7}, {502, 3}, {16, 4}, {1, 3}};
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (const auto& size : sizes)
    for (int sign : {FFTW_FORWARD, FFTW_BACKWARD}) {
      const size_t n = size.length * size.width;
      // The transform overwrites out, so input keeps the samples for the runs on the other
      // targets.
      Spectrum out(n), input(n);
      std::vector<Complex> x(n);
      for (size_t k = 0; k < n; ++k) {
        x[k] = Complex(normal(rng), normal(rng));
        out.get()[k][0] = input.get()[k][0] = float(x[k].real());
        out.get()[k][1] = input.get()[k][1] = float(x[k].imag());
      }
      const ColumnDft dft(size.length, size.width, sign, SimdTarget::baseline);
      Spectrum scratch(dft.scratch_samples());
      dft.execute(out.get(), scratch.get());
      for (size_t c = 0; c < size.width; ++c) {
        const std::vector<Complex> want = naive_dft(x, size.length, size.width, c, sign);
        // The allowed error is relative to the column's largest output and grows with the
        // logarithm of the length. The + 1 keeps the bound above zero for length 1, where log2(1)
        // would be 0.
        const double bound = 2e-6 * largest(want) * std::log2(double(size.length) + 1.0);
        for (size_t k = 0; k < size.length; ++k) {
          const fftwf_complex& got = out.get()[k * size.width + c];
          ASSERT_LE(std::abs(Complex(got[0], got[1]) - want[k]), bound)
              << size.length << " x " << size.width << " column " << c << " sample " << k;
        }
      }
      for (const SimdTarget target : simd_targets()) {
        const ColumnDft wide(size.length, size.width, sign, target);
        Spectrum data(n);
        std::memcpy(data.get(), input.get(), n * sizeof(fftwf_complex));
        wide.execute(data.get(), scratch.get());
        // Each complex sample is two floats, hence 2 * n comparisons.
        for (size_t k = 0; k < 2 * n; ++k)
          ASSERT_EQ(reinterpret_cast<float*>(data.get())[k], reinterpret_cast<float*>(out.get())[k])
              << "target " << int(target);
      }
    }
}

// Planes with a side that splits (rows, columns, both, odd counts of rows): the forward
// transform is the DFT, and the inverse returns the plane.
TEST(ColumnDft, SplitSidesGiveTheTwoDimensionalDft) {
  // 34 x 51 and 19 x 17 split both ways, 17 x 12 only down the columns, and 12 x 34, 3 x 38 and 33
  // x 68 only along the rows.
  const struct { size_t rows, cols; } sizes[] = {{34, 51}, {17, 12}, {12, 34}, {19, 17},
                                                 {3, 38},  {1, 17},  {17, 1}, {33, 68}};
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> sample(0.0f, 255.0f);
  for (const auto& size : sizes) {
    const size_t rows = size.rows, cols = size.cols, n = rows * cols;
    std::vector<float> plane(n), back(n);
    std::vector<Complex> x(n);
    for (size_t k = 0; k < n; ++k) x[k] = plane[k] = sample(rng);
    // The two-dimensional DFT separates: transform each row (stride 1, starting at i * cols), then
    // each column of that result (stride cols, starting at j).
    std::vector<Complex> along_rows(n), want(n);
    for (size_t i = 0; i < rows; ++i) {
      const std::vector<Complex> row = naive_dft(x, cols, 1, i * cols, -1);
      for (size_t j = 0; j < cols; ++j) along_rows[i * cols + j] = row[j];
    }
    for (size_t j = 0; j < cols; ++j) {
      const std::vector<Complex> column = naive_dft(along_rows, rows, cols, j, -1);
      for (size_t i = 0; i < rows; ++i) want[i * cols + j] = column[i];
    }
    Spectrum spectrum(n);
    // The width is passed before the height. All rows * cols outputs are checked, including the
    // half that is redundant for real input.
    do_fft(spectrum.get(), plane.data(), cols, rows);
    const double bound = 1e-6 * largest(want) * std::log2(double(n) + 1.0);
    for (size_t k = 0; k < n; ++k)
      ASSERT_LE(std::abs(Complex(spectrum.get()[k][0], spectrum.get()[k][1]) - want[k]), bound)
          << rows << " x " << cols << " sample " << k;
    // The test applies no factor of its own, so the inverse has to include the division by n.
    do_ifft(spectrum.get(), back.data(), cols, rows);
    for (size_t k = 0; k < n; ++k) ASSERT_NEAR(back[k], plane[k], 2e-3f) << rows << " x " << cols;
  }
}

}  // namespace
