#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "pyramid/fft.h"
#include "pyramid/steerable_pyramid.h"
#include "tests/support/planes.h"

using namespace pyrclean;

namespace {

using testing_support::random_plane;
using testing_support::max_abs_difference;

// Expected (rows, cols) of band b of the layout.
std::pair<size_t, size_t> band_shape(size_t b, int Nsc, int Nor, int rows, int cols) {
  const size_t J = size_t(Nsc) * Nor + 2;
  // The residual has the size of the coarsest oriented bands and is not halved once more. With Nsc
  // = 3 and Nor = 4, band 6 gives (6 - 1) / 4 = 1, half the sides, and the last band, 13, gives 2,
  // a quarter.
  const int s = b == 0 ? 0 : b == J - 1 ? Nsc - 1 : int((b - 1) / Nor);
  return {size_t(rows) >> s, size_t(cols) >> s};
}

// A failed ASSERT returns from this helper alone; the calling test goes on. The length is checked
// first so that the loop meets a list of the right size.
void expect_layout(const PlaneList& pyramid, int Nsc, int Nor, int rows, int cols) {
  ASSERT_EQ(pyramid.size(), size_t(Nsc) * Nor + 2);
  for (size_t b = 0; b < pyramid.size(); ++b) {
    const auto shape = band_shape(b, Nsc, Nor, rows, cols);
    ASSERT_EQ(pyramid[b].rows(), shape.first) << "band " << b;
    ASSERT_EQ(pyramid[b].cols(), shape.second) << "band " << b;
  }
}

struct Case {
  int rows, cols, Nsc, Nor;
};

TEST(Pyramid, ReconstructionInvertsTheBuild) {
  const Case cases[] = {{64, 64, 3, 4}, {48, 64, 3, 4}, {32, 96, 2, 4},
                        {64, 64, 1, 4}, {64, 32, 4, 3}, {16, 16, 2, 1}};
  float largest = 0.0f;
  for (const Case& c : cases) {
    const Plane plane = random_plane(c.rows, c.cols, 11);
    PlaneList pyramid;
    buildFullSFpyr2(plane, pyramid, PyramidSetup(c.Nsc, c.Nor, c.rows, c.cols));
    expect_layout(pyramid, c.Nsc, c.Nor, c.rows, c.cols);
    // The start value -1 lies outside the range of the random samples, so a sample left unwritten
    // would exceed the tolerance.
    Plane back(c.rows, c.cols, -1.0f);
    reconFullSFpyr2(back, pyramid, PyramidSetup(c.Nsc, c.Nor, c.rows, c.cols));
    const float error = max_abs_difference(back, plane);
    largest = std::max(largest, error);
    EXPECT_LT(error, 2e-3f) << c.rows << " x " << c.cols << " Nsc " << c.Nsc << " Nor " << c.Nor;
  }
  std::printf("largest round-trip error on planes of 0-255: %g\n", largest);
}

TEST(Pyramid, ConstantPlaneGoesToTheResidualWithItsGain) {
  const float v = 100.0f;
  for (const int Nsc : {1, 2, 3}) {
    const Plane plane(32, 48, v);
    PlaneList pyramid;
    buildFullSFpyr2(plane, pyramid, PyramidSetup(Nsc, 4, 32, 48));
    // Each halving of both sides multiplies a constant by 4: the zero-frequency coefficient is the
    // sum of all samples, and it is then divided by a quarter as many. Three scales halve twice,
    // so 100 becomes 1600. The tolerance below grows with the gain.
    const float gain = std::pow(4.0f, float(Nsc - 1));
    // A constant plane has energy at frequency zero alone, where the high filter is 0, so the
    // bands before the residual must vanish.
    for (size_t b = 0; b + 1 < pyramid.size(); ++b)
      for (std::size_t k = 0; k < pyramid[b].size(); ++k)
        ASSERT_NEAR(pyramid[b].data()[k], 0.0f, 1e-3f) << "Nsc " << Nsc << " band " << b;
    for (std::size_t k = 0; k < pyramid.back().size(); ++k)
      ASSERT_NEAR(pyramid.back().data()[k], gain * v, 1e-5f * gain * v) << "Nsc " << Nsc;

    // The residual alone, everything else exactly zero, gives the constant plane back.
    for (size_t b = 0; b + 1 < pyramid.size(); ++b)
      pyramid[b] = Plane(pyramid[b].rows(), pyramid[b].cols());
    Plane back(32, 48);
    reconFullSFpyr2(back, pyramid, PyramidSetup(Nsc, 4, 32, 48));
    EXPECT_LT(max_abs_difference(back, plane), 1e-3f) << "Nsc " << Nsc;
  }
}

TEST(Pyramid, SingleScaleResidualIsTheDoublyLowPassedPlane) {
  const int rows = 24, cols = 40;
  const Plane plane = random_plane(rows, cols, 3);
  PlaneList pyramid;
  buildFullSFpyr2(plane, pyramid, PyramidSetup(1, 4, rows, cols));
  expect_layout(pyramid, 1, 4, rows, cols);

  const size_t n = size_t(rows) * cols;
  std::vector<float> expected(n);
  // Holds n complex values as pairs of floats, real part first, which is how fftwf_complex is laid
  // out.
  std::vector<float> pairs(2 * n);
  fftwf_complex* spectrum = reinterpret_cast<fftwf_complex*>(pairs.data());
  do_fft(spectrum, plane.data(), cols, rows);
  // The result is compared to the bit, so the filter with divisor 2 must be applied first: float
  // products round differently when their order changes.
  for (const float divisor : {2.0f, 1.0f}) {
    float* low = low_filters(cols, rows, divisor);
    pointwise_complexfloat_multiplication(spectrum, spectrum, low, n);
    std::free(low);
  }
  do_ifft(spectrum, expected.data(), cols, rows);
  for (size_t k = 0; k < n; ++k)
    ASSERT_EQ(pyramid.back().data()[k], expected[k]) << k;
}

TEST(Pyramid, BuildReplacesWhateverTheListHeld) {
  const Plane plane = random_plane(32, 32, 7);
  PlaneList fresh;
  buildFullSFpyr2(plane, fresh, PyramidSetup(2, 4, 32, 32));
  // A finished list has 2 * 4 + 2 = 10 bands, so the build has to extend a list of 3 and cut one
  // of 30, and replace planes of other shapes in both.
  for (const size_t held : {size_t(3), size_t(30)}) {
    PlaneList used;
    for (size_t b = 0; b < held; ++b) used.push_back(random_plane(5 + int(b), 70 - int(b), 1));
    buildFullSFpyr2(plane, used, PyramidSetup(2, 4, 32, 32));
    EXPECT_EQ(used, fresh) << held << " bands held before";
  }
}

TEST(Pyramid, BandSizesAndRoundTripOfA544Plane) {
  const Plane plane = random_plane(544, 544, 2);
  PlaneList pyramid;
  buildFullSFpyr2(plane, pyramid, PyramidSetup(5, 4, 544, 544));
  ASSERT_EQ(pyramid.size(), 22u);
  // The first group includes the high-pass band and the last one the residual, so these two have
  // five bands and the others four. Five scales halve 544 four times, down to 34.
  const struct { size_t first, last, side; } groups[] = {
      {0, 4, 544}, {5, 8, 272}, {9, 12, 136}, {13, 16, 68}, {17, 21, 34}};
  for (const auto& g : groups)
    for (size_t b = g.first; b <= g.last; ++b) {
      EXPECT_EQ(pyramid[b].rows(), g.side) << "band " << b;
      EXPECT_EQ(pyramid[b].cols(), g.side) << "band " << b;
    }
  Plane back(544, 544);
  reconFullSFpyr2(back, pyramid, PyramidSetup(5, 4, 544, 544));
  const float error = max_abs_difference(back, plane);
  EXPECT_LT(error, 2e-3f);
  std::printf("round-trip error of the 544 x 544 plane, 5 scales: %g\n", error);
}

TEST(Pyramid, RejectsInvalidArguments) {
  PlaneList pyramid;
  // The first four cases have a count below one. The others have unsuitable sides: 12 halved twice
  // for three scales is 3, an odd side, 0 is empty, and 9 is odd from the start.
  const Case invalid[] = {{16, 16, 0, 4}, {16, 16, 2, 0}, {16, 16, -1, 4}, {16, 16, 2, -3},
                          {12, 16, 3, 4}, {16, 0, 1, 4},  {9, 16, 1, 4}};
  for (const Case& c : invalid) {
    const Plane plane = random_plane(std::max(c.rows, 1), std::max(c.cols, 1), 4);
    EXPECT_THROW(buildFullSFpyr2(plane, pyramid, PyramidSetup(c.Nsc, c.Nor, c.rows, c.cols)),
                 std::invalid_argument)
        << c.rows << " x " << c.cols << " Nsc " << c.Nsc << " Nor " << c.Nor;
    Plane out = plane;
    EXPECT_THROW(reconFullSFpyr2(out, pyramid, PyramidSetup(c.Nsc, c.Nor, c.rows, c.cols)),
                 std::invalid_argument)
        << c.rows << " x " << c.cols << " Nsc " << c.Nsc << " Nor " << c.Nor;
  }

  const Plane plane = random_plane(16, 16, 4);
  EXPECT_THROW(buildFullSFpyr2(plane, pyramid, PyramidSetup(2, 4, 8, 16)), std::invalid_argument);
  // This valid build supplies the 10 bands that the damaged lists below are copied from.
  buildFullSFpyr2(plane, pyramid, PyramidSetup(2, 4, 16, 16));
  Plane out = plane;
  PlaneList shortList(pyramid.begin(), pyramid.end() - 1);
  EXPECT_THROW(reconFullSFpyr2(out, shortList, PyramidSetup(2, 4, 16, 16)), std::invalid_argument);
  PlaneList wrongBand = pyramid;
  // Band 6 belongs to the second scale, so it shrinks from 8 x 8 to 8 x 7 while the list keeps its
  // length.
  wrongBand[6] = Plane(wrongBand[6].rows(), wrongBand[6].cols() - 1);
  EXPECT_THROW(reconFullSFpyr2(out, wrongBand, PyramidSetup(2, 4, 16, 16)), std::invalid_argument);
  // The output plane must already have the size in the setup; it is refused and not resized.
  Plane smallOut(8, 16);
  EXPECT_THROW(reconFullSFpyr2(smallOut, pyramid, PyramidSetup(2, 4, 16, 16)), std::invalid_argument);
}

}  // namespace
