#include "pyramid/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <stdexcept>
#include <vector>

using namespace pyrclean;

namespace {

// n complex samples in FFTW's layout (pairs of floats), owned by a vector.
struct Samples {
  explicit Samples(size_t n) : values(2 * n, 0.0f) {}
  // Braces select this constructor and list floats, not samples: four values make two complex
  // numbers. Parentheses with a count select the one above.
  Samples(std::initializer_list<float> pairs) : values(pairs) {}
  // Sample k is the pair of floats at 2 * k and 2 * k + 1. The pointer holds only while the vector
  // keeps its storage.
  fftwf_complex* get() { return reinterpret_cast<fftwf_complex*>(values.data()); }
  fftwf_complex& operator[](size_t k) { return get()[k]; }
  std::vector<float> values;
};

// value is a plain function pointer, so only a lambda without captures converts to it.
Plane filled(size_t rows, size_t cols, float (*value)(size_t, size_t)) {
  Plane m(rows, cols);
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < cols; ++j) m(i, j) = value(i, j);
  return m;
}

TEST(Fftshift, MovesQuadrantsAndRestoresEvenSizes) {
  Plane m = filled(4, 6, [](size_t i, size_t j) { return float(10 * i + j); });
  const Plane original = m;
  fftshift(m);
  // Values spell out their origin: 23 came from (2, 3), half the size away in both directions. Two
  // such moves add up to the full 4 x 6, which is why the second shift restores the plane.
  EXPECT_EQ(m(0, 0), 23.0f);
  EXPECT_EQ(m(2, 3), 0.0f);
  EXPECT_EQ(m(3, 5), 12.0f);
  fftshift(m);
  EXPECT_EQ(m, original);
}

TEST(Fftshift, OddSizeRoundsTheHalvesUp) {
  Plane m = filled(3, 3, [](size_t i, size_t j) { return float(3 * i + j); });
  fftshift(m);
  // Each sample is taken two places further on, modulo 3: (0, 0) reads (2, 2) = 8 and (1, 1) wraps
  // round to (0, 0) = 0. A second shift would not restore this plane.
  EXPECT_EQ(m(0, 0), 8.0f);
  EXPECT_EQ(m(1, 1), 0.0f);
  EXPECT_EQ(m(2, 2), 4.0f);
}

TEST(Fftshift, ZeroFrequencyMovesToTheCentre) {
  const struct { size_t rows, cols; } sizes[] = {{1, 1}, {3, 3}, {4, 6}, {5, 4}, {2, 7}};
  for (const auto& size : sizes) {
    Plane m(size.rows, size.cols, 0.0f);
    m(0, 0) = 1.0f;
    fftshift(m);
    Plane expected(size.rows, size.cols, 0.0f);
    // Integer division places the centre for odd sides too: 5 x 4 gives (2, 2), and 2 x 7 gives
    // (1, 3).
    expected(size.rows / 2, size.cols / 2) = 1.0f;
    EXPECT_EQ(m, expected) << size.rows << " x " << size.cols;
  }
}

TEST(Ifft2, AllOnesGivesAnImpulse) {
  const struct { size_t rows, cols; } sizes[] = {{4, 6}, {3, 5}, {1, 1}};
  for (const auto& size : sizes) {
    const Plane ones(size.rows, size.cols, 1.0f);
    // The fill of 7 shows up wherever ifft2 fails to write. At the origin 24 ones add up to 24, so
    // a result of 1 requires division by the number of samples.
    Plane out(size.rows, size.cols, 7.0f);
    ifft2(out, ones);
    for (size_t i = 0; i < size.rows; ++i)
      for (size_t j = 0; j < size.cols; ++j)
        EXPECT_NEAR(out(i, j), i == 0 && j == 0 ? 1.0f : 0.0f, 1e-6f)
            << size.rows << " x " << size.cols << " at " << i << ", " << j;
  }
}

TEST(Ifft2, RejectsAnOutputOfAnotherShapeAndAnEmptyInput) {
  const Plane ones(4, 6, 1.0f);
  Plane wrongRows(3, 6);
  Plane wrongCols(4, 5);
  Plane empty;
  EXPECT_THROW(ifft2(wrongRows, ones), std::invalid_argument);
  EXPECT_THROW(ifft2(wrongCols, ones), std::invalid_argument);
  // Here the shapes agree, so the exception must come from the emptiness itself.
  EXPECT_THROW(ifft2(empty, Plane()), std::invalid_argument);
}

TEST(DoFft, ForwardSignAndRowMajorLayout) {
  // An impulse at column 1 of a 3 x 8 plane: sample (k, l) = exp(-2 pi i l / 8) for every row k.
  const size_t rows = 3, cols = 8;
  std::vector<float> plane(rows * cols, 0.0f);
  plane[1] = 1.0f;
  Samples spectrum(rows * cols);
  // The transforms take cols before rows, the opposite of the Plane constructor. Swapping them
  // keeps the sample count and so goes unnoticed until the values are compared.
  do_fft(spectrum.get(), plane.data(), cols, rows);
  for (size_t k = 0; k < rows; ++k)
    for (size_t l = 0; l < cols; ++l) {
      // The sign shows in the imaginary part: at l = 2 the angle is -pi / 2 and the sample is (0,
      // -1), where the inverse sign would give (0, 1).
      const double angle = -2.0 * M_PI * double(l) / double(cols);
      EXPECT_NEAR(spectrum[k * cols + l][0], std::cos(angle), 1e-6);
      EXPECT_NEAR(spectrum[k * cols + l][1], std::sin(angle), 1e-6);
    }
}

TEST(DoFft, InverseReturnsThePlane) {
  const struct { size_t rows, cols; } sizes[] = {{48, 64}, {17, 9}, {1, 5}};
  std::mt19937 generator(5);
  std::uniform_real_distribution<float> sample(0.0f, 255.0f);
  for (const auto& size : sizes) {
    const size_t n = size.rows * size.cols;
    std::vector<float> plane(n), back(n);
    for (float& v : plane) v = sample(generator);
    // The forward transform must leave its input as it was, and this copy is what proves it.
    const std::vector<float> original = plane;
    Samples spectrum(n);
    do_fft(spectrum.get(), plane.data(), size.cols, size.rows);
    EXPECT_EQ(plane, original);
    do_ifft(spectrum.get(), back.data(), size.cols, size.rows);
    for (size_t k = 0; k < n; ++k) ASSERT_NEAR(back[k], plane[k], 1e-3f) << k;
  }
}

TEST(PointwiseProduct, NullFilterWritesNothingAndInPlaceScales) {
  Samples spectrum = {1.0f, -2.0f, 3.0f, 4.0f};
  Samples output = {9.0f, 9.0f, 9.0f, 9.0f};
  EXPECT_EQ(pointwise_complexfloat_multiplication(output.get(), spectrum.get(), nullptr, 2),
            nullptr);
  EXPECT_EQ(pointwise_complexfloat_multiplication(output.get(), nullptr, nullptr, 2), nullptr);
  EXPECT_EQ(output[0][0], 9.0f);
  EXPECT_EQ(output[1][1], 9.0f);

  const float filter[] = {0.5f, -2.0f};
  // Output and input may be the same array. Each real factor scales both parts of its sample: 0.5
  // * (1, -2) = (0.5, -1) and -2 * (3, 4) = (-6, -8), exact in float.
  EXPECT_EQ(pointwise_complexfloat_multiplication(spectrum.get(), spectrum.get(), filter, 2),
            spectrum.get());
  EXPECT_EQ(spectrum[0][0], 0.5f);
  EXPECT_EQ(spectrum[0][1], -1.0f);
  EXPECT_EQ(spectrum[1][0], -6.0f);
  EXPECT_EQ(spectrum[1][1], -8.0f);
}

// Transforms of several sizes at once on many threads (planning of a new size included) give the
// results of the same transforms run one after another.
// The inverse of a filtered spectrum, products taken where the transform reads them, gives the
// bits of the inverse of the product spectrum, on sides even and odd.
TEST(DoIfftFiltered, EqualsTheInverseOfTheProductSpectrum) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const struct { size_t rows, cols; } sizes[] = {{8, 12}, {5, 7}, {1, 6}, {6, 1}};
  for (const auto& size : sizes) {
    const size_t n = size.rows * size.cols;
    Samples spectrum(n), product(n);
    std::vector<float> filter(n);
    for (float& v : spectrum.values) v = normal(rng);
    for (float& v : filter) v = normal(rng);
    // n counts complex samples, with one real factor for each. The product goes to a separate
    // array, so the filtered inverse below still starts from the original spectrum.
    pointwise_complexfloat_multiplication(product.get(), spectrum.get(), filter.data(), n);
    Plane expected(size.rows, size.cols), filtered(size.rows, size.cols);
    do_ifft(product.get(), expected);
    do_ifft_filtered(spectrum.get(), filter.data(), filtered);
    EXPECT_EQ(filtered, expected) << size.rows << " x " << size.cols;
  }
}

// The forward transform with the filter product taken as the spectrum is written gives the bits
// of the product of the plain transform, on sides even and odd and with a split prime (17).
TEST(DoFftFiltered, EqualsTheProductOfTheSpectrum) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const struct { size_t rows, cols; } sizes[] = {{8, 12}, {5, 7}, {1, 6}, {34, 17}};
  for (const auto& size : sizes) {
    const size_t n = size.rows * size.cols;
    Plane plane(size.rows, size.cols);
    for (size_t i = 0; i < size.rows; ++i)
      for (size_t j = 0; j < size.cols; ++j) plane(i, j) = normal(rng);
    std::vector<float> filter(n);
    for (float& v : filter) v = normal(rng);
    Samples expected(n), filtered(n);
    do_fft(expected.get(), plane);
    pointwise_complexfloat_multiplication(expected.get(), expected.get(), filter.data(), n);
    do_fft_filtered(filtered.get(), plane, filter.data());
    EXPECT_EQ(filtered.values, expected.values) << size.rows << " x " << size.cols;
  }
}

// The transforms run FFTW on a plane FFTW can take as it is and copy one it cannot: planes at
// every float offset from a 16-byte boundary give the same bits both ways, on FFTW's own sizes
// and on sides with a split prime (rows, columns).
TEST(DoFft, AnyPlaneAlignmentGivesTheSameBits) {
  const struct { size_t rows, cols; } sizes[] = {{24, 32}, {34, 12}, {12, 38}, {7, 9}};
  for (const auto& size : sizes) {
    const size_t n = size.rows * size.cols;
    // Offset 0 on a 16-byte boundary (the transforms' direct path), whatever the allocator gives.
    std::vector<float> storage(n + 8), inverseStorage(n + 8);
    const auto aligned = [](std::vector<float>& v) {
      const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(v.data());
      return v.data() + (16 - address % 16) % 16 / sizeof(float);
    };
    float* const base = aligned(storage);
    float* const inverse = aligned(inverseStorage);
    Samples spectrum(n);
    std::vector<float> firstSpectrum, firstInverse;
    for (size_t offset = 0; offset < 4; ++offset) {
      float* const plane = base + offset;
      for (size_t k = 0; k < n; ++k) plane[k] = std::sin(0.37f * float(k)) + float(k % 5);
      do_fft(spectrum.get(), plane, size.cols, size.rows);
      for (size_t k = 0; k < n; ++k) spectrum[k][1] += 0.25f * float(k % 3);
      do_ifft(spectrum.get(), inverse + offset, size.cols, size.rows);
      const std::vector<float> back(inverse + offset, inverse + offset + n);
      if (offset == 0) {
        firstSpectrum = spectrum.values;
        firstInverse = back;
        continue;
      }
      EXPECT_EQ(spectrum.values, firstSpectrum) << size.rows << " x " << size.cols << " +" << offset;
      EXPECT_EQ(back, firstInverse) << size.rows << " x " << size.cols << " +" << offset;
    }
  }
}

TEST(FftThreads, ConcurrentTransformsGiveTheSequentialResults) {
  const size_t sizes[][2] = {{8, 6}, {12, 10}, {16, 16}, {6, 20}};  // (cols, rows)
  constexpr int kRuns = 16;
  std::vector<std::vector<float>> planes(kRuns), expected(kRuns), results(kRuns);
  for (int k = 0; k < kRuns; ++k) {
    const size_t n = sizes[k % 4][0] * sizes[k % 4][1];
    // The factor k + 1 gives runs of equal size different planes, so results swapped between runs
    // would be noticed.
    for (size_t i = 0; i < n; ++i) planes[k].push_back(std::sin(0.7f * float(i * (k + 1))));
  }
  // A call writes only its local spectrum and the vector passed as out, and reads planes[k]. Since
  // each run has its own slot in a vector sized beforehand, parallel calls do not touch each
  // other's data.
  const auto round_trip = [&](int k, std::vector<float>& out) {
    const size_t cols = sizes[k % 4][0], rows = sizes[k % 4][1];
    Samples spectrum(cols * rows);
    out.assign(cols * rows, 0.0f);
    do_fft(spectrum.get(), planes[k].data(), cols, rows);
    // Without this change to the imaginary parts the inverse would just return the plane.
    for (size_t i = 0; i < cols * rows; ++i) spectrum[i][1] += float(i % 3);
    do_ifft(spectrum.get(), out.data(), cols, rows);
  };
#pragma omp parallel for num_threads(8) schedule(dynamic, 1)
  for (int k = 0; k < kRuns; ++k) round_trip(k, results[k]);
  // Coming after the parallel loop, this one leaves the first transforms of the four sizes to the
  // threads. In the reverse order each size would have been run before they start.
  for (int k = 0; k < kRuns; ++k) round_trip(k, expected[k]);
  for (int k = 0; k < kRuns; ++k) EXPECT_EQ(results[k], expected[k]) << k;
}

}  // namespace
