#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "pyramid/highpass_split.h"
#include "pyramid/steerable_pyramid.h"
#include "tests/support/planes.h"

using namespace pyrclean;

namespace {

using testing_support::random_plane;
using testing_support::max_abs_difference;

double energy(const Plane& m) {
  double e = 0.0;
  // The first factor is widened to double, so product and sum are both in double and rounding
  // stays far below the relative tolerances used here.
  for (std::size_t k = 0; k < m.size(); ++k) e += double(m.data()[k]) * m.data()[k];
  return e;
}

struct Size {
  int rows, cols;
};

TEST(HighpassSplit, FiltersAreSymmetricAndTheirSquaresAddUpToOne) {
  // The sizes include odd sides and a single row, where the mirrored row index (1 - 0) % 1 is row
  // 0 itself.
  const Size sizes[] = {{16, 16}, {8, 12}, {9, 7}, {1, 5}};
  for (const int Nor : {1, 4, 8})
    for (const Size& s : sizes) {
      const HighpassSplitFilters f = highpass_split_filters(Nor, s.rows, s.cols);
      ASSERT_EQ(f.G->size(), size_t(Nor));
      const size_t R = f.rows, C = f.cols;
      for (size_t j = 0; j < R; ++j)
        for (size_t i = 0; i < C; ++i) {
          double sum = 0.0;
          for (const auto& G : *f.G) {
            const float g = G[j * C + i];
            ASSERT_GE(g, 0.0f);
            // The spectrum of a real plane has conjugate values at mirrored frequencies, and a
            // real filter keeps that only if it is equal at both, which makes the band real. On 9
            // x 7, element (2, 0) is paired with (7, 0).
            ASSERT_EQ(g, G[((R - j) % R) * C + (C - i) % C]) << "asymmetric at " << j << ", " << i;
            sum += double(g) * g;
          }
          ASSERT_NEAR(sum, 1.0, 1e-5) << "Nor " << Nor << " at " << j << ", " << i << " of "
                                      << R << " x " << C;
        }
    }
}

// Every G_o is, to the bit, sqrt((a*a + b*b) / 2) of A_o = steerable_filters at (j, i) and at
// ((rows - j) mod rows, (cols - i) mod cols), on sides even and odd.
TEST(HighpassSplit, FiltersAreTheMirroredMeanOfTheSquaredAngularFilters) {
  const Size sizes[] = {{16, 16}, {8, 12}, {9, 7}, {1, 5}, {6, 1}};
  for (const int Nor : {1, 4, 8})
    for (const Size& s : sizes) {
      const HighpassSplitFilters f = highpass_split_filters(Nor, s.rows, s.cols);
      const size_t R = f.rows, C = f.cols;
      for (int o = 0; o < Nor; ++o) {
        float* const A = steerable_filters(C, R, o, Nor);
        std::vector<float> expected(R * C);
        for (size_t j = 0; j < R; ++j)
          for (size_t i = 0; i < C; ++i) {
            // Where the angular filter differs between a frequency and its mirror, both get the
            // same value: a = 1 and b = 0 give about 0.707 at each. The sum over the orientations
            // stays one, since the squares of a and of b each add up to one.
            const double a = A[j * C + i], b = A[((R - j) % R) * C + (C - i) % C];
            expected[j * C + i] = static_cast<float>(std::sqrt((a * a + b * b) / 2.0));
          }
        std::free(A);
        // The vectors are compared with ==, so the order of the double arithmetic and the single
        // rounding to float at the end are part of what is tested.
        EXPECT_EQ((*f.G)[o], expected) << "Nor " << Nor << " o " << o << " on " << R << " x " << C;
      }
    }
}

// The high-pass residual of a real pyramid, split and merged again, on square and non-square
// planes; the bands hold all of its energy (they are real, so nothing is lost with the
// imaginary parts).
TEST(HighpassSplit, MergeAfterSplitReturnsTheResidual) {
  const Size sizes[] = {{64, 64}, {48, 80}};
  float largest = 0.0f;
  for (const int Nor : {4, 8})
    for (const Size& s : sizes) {
      PlaneList pyramid;
      // The pyramid has 4 orientations even when the split uses 8: just band 0 is taken from it,
      // and the split's count comes from the filters.
      buildFullSFpyr2(random_plane(s.rows, s.cols, 3), pyramid, PyramidSetup(2, 4, s.rows, s.cols));
      const Plane& residual = pyramid[0];
      const HighpassSplitFilters filters = highpass_split_filters(Nor, s.rows, s.cols);
      PlaneList oriented;
      split_highpass(residual, filters, oriented);
      ASSERT_EQ(oriented.size(), size_t(Nor));
      double bandEnergy = 0.0;
      for (const Plane& band : oriented) {
        ASSERT_EQ(band.rows(), size_t(s.rows));
        ASSERT_EQ(band.cols(), size_t(s.cols));
        bandEnergy += energy(band);
      }
      // By Parseval's theorem the energies add up to that of the residual, because the squared
      // filters sum to one at each frequency.
      EXPECT_NEAR(bandEnergy / energy(residual), 1.0, 1e-4);
      Plane back;
      merge_highpass(oriented, filters, back);
      const float error = max_abs_difference(back, residual);
      largest = std::max(largest, error);
      EXPECT_LT(error, 1e-3f) << s.rows << " x " << s.cols << " Nor " << Nor;
    }
  std::printf("largest split/merge error of the high-pass residual: %g\n", largest);
}

// A wave along the columns (row frequency 0, column frequency 0.8 pi) belongs to orientation 0
// and not at all to orientation Nor/2, as in the oriented bands of the pyramid.
TEST(HighpassSplit, OrientationZeroAnswersToColumnFrequencies) {
  const int rows = 32, cols = 40;
  Plane wave(rows, cols);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) wave(y, x) = float(std::cos(0.8 * M_PI * x));
  // On 40 columns, 0.8 pi is frequency index 16 exactly, so the wave has a whole number of periods
  // and does not leak into other frequencies. Orientation 0 of 4 should hold about 0.8 of the
  // energy, the square of compute_alpha(4), hence the bound of 0.75.
  PlaneList oriented;
  split_highpass(wave, highpass_split_filters(4, rows, cols), oriented);
  EXPECT_GT(energy(oriented[0]), 0.75 * energy(wave));
  EXPECT_LT(energy(oriented[2]), 1e-6 * energy(wave));
}

TEST(HighpassSplit, LayoutRoundTripReconstructsThePlane) {
  const struct {
    int rows, cols, Nsc, Nor;
  } cases[] = {{64, 64, 3, 8}, {32, 64, 2, 4}};
  for (const auto& c : cases) {
    const Plane plane = random_plane(c.rows, c.cols, 9);
    PlaneList pyramid;
    buildFullSFpyr2(plane, pyramid, PyramidSetup(c.Nsc, c.Nor, c.rows, c.cols));
    // The layout functions change the list in place, so a copy is kept to compare with.
    const PlaneList classic = pyramid;
    const HighpassSplitFilters filters = highpass_split_filters(c.Nor, c.rows, c.cols);
    to_oriented_highpass_layout(pyramid, filters);
    ASSERT_EQ(pyramid.size(), size_t((c.Nsc + 1) * c.Nor + 1));
    // Band b moves up by Nor - 1 and must be unchanged to the bit. With Nsc = 3 and Nor = 8 the
    // list grows from 26 to 33 bands, band 1 goes to 8 and the low-pass residual from 25 to 32.
    for (size_t b = 1; b < classic.size(); ++b)
      ASSERT_EQ(pyramid[b + c.Nor - 1], classic[b]) << "band " << b << " moved wrongly";
    to_classic_layout(pyramid, filters);
    ASSERT_EQ(pyramid.size(), classic.size());
    // Band 0 is the one that went through a split and a merge, so it gets a tolerance.
    EXPECT_LT(max_abs_difference(pyramid[0], classic[0]), 1e-3f);
    Plane back(c.rows, c.cols);
    reconFullSFpyr2(back, pyramid, PyramidSetup(c.Nsc, c.Nor, c.rows, c.cols));
    const float error = max_abs_difference(back, plane);
    EXPECT_LT(error, 2e-3f) << c.rows << " x " << c.cols;
    std::printf("%d x %d, Nsc %d, Nor %d: plane round trip through the oriented layout %g\n",
                c.rows, c.cols, c.Nsc, c.Nor, error);
  }
}

// The direct build and reconstruction of the oriented layout compute what the build, the split,
// the merge and the reconstruction compute, to float rounding (samples from 0 to 255: a few units
// of 1e-7 of that), and return the plane; the classic bands are the same bits.
TEST(HighpassSplit, DirectBuildAndReconstructionMatchTheLayoutConversions) {
  const struct {
    int rows, cols, Nsc, Nor;
  } cases[] = {{64, 64, 3, 8}, {32, 64, 2, 4}, {68, 40, 2, 8}};
  for (const auto& c : cases) {
    const PyramidSetup setup(c.Nsc, c.Nor, c.rows, c.cols);
    const HighpassSplitFilters filters = highpass_split_filters(c.Nor, c.rows, c.cols);
    const Plane plane = random_plane(c.rows, c.cols, 5);
    PlaneList direct, converted;
    build_oriented_pyramid(plane, direct, setup, filters);
    buildFullSFpyr2(plane, converted, setup);
    to_oriented_highpass_layout(converted, filters);
    ASSERT_EQ(direct.size(), converted.size());
    for (size_t b = 0; b < direct.size(); ++b) {
      ASSERT_EQ(direct[b].rows(), converted[b].rows()) << "band " << b;
      ASSERT_EQ(direct[b].cols(), converted[b].cols()) << "band " << b;
      if (b < size_t(c.Nor))
        EXPECT_LT(max_abs_difference(direct[b], converted[b]), 1e-4f) << "oriented band " << b;
      else
        EXPECT_EQ(direct[b], converted[b]) << "band " << b;
    }
    Plane fromDirect(c.rows, c.cols), fromConverted(c.rows, c.cols);
    recon_oriented_pyramid(fromDirect, direct, setup, filters);
    to_classic_layout(converted, filters);
    reconFullSFpyr2(fromConverted, converted, setup);
    EXPECT_LT(max_abs_difference(fromDirect, fromConverted), 2e-4f) << c.rows << " x " << c.cols;
    EXPECT_LT(max_abs_difference(fromDirect, plane), 2e-3f) << c.rows << " x " << c.cols;
  }
}

// Every parent the rule names has the band's orientation and, expanded or not, the band's size.
TEST(HighpassSplit, ParentRuleOfTheOrientedLayout) {
  const int Nsc = 3, Nor = 4, rows = 64, cols = 32;
  PlaneList pyramid;
  buildFullSFpyr2(random_plane(rows, cols, 1), pyramid, PyramidSetup(Nsc, Nor, rows, cols));
  to_oriented_highpass_layout(pyramid, highpass_split_filters(Nor, rows, cols));
  const int J = int(pyramid.size());
  // The loop starts one below the first band and ends one past the last, so indices outside the
  // list are covered too.
  for (int i = -1; i <= J; ++i) {
    const OrientedParent p = oriented_layout_parent(i, Nsc, Nor);
    // The coarsest oriented bands and the low-pass residual have no parent: here bands 12 to 16 of
    // 17.
    if (i < 0 || i >= Nsc * Nor) {
      EXPECT_EQ(p.band, -1) << "band " << i;
      continue;
    }
    ASSERT_EQ(p.band, i + Nor);
    // The first Nor bands come from the high-pass band and are as large as the finest scale, so
    // band 2 has parent 6 at equal size. Band 5 is 64 x 32 and its parent 9 is 32 x 16, which
    // needs expanding.
    EXPECT_EQ(p.expand, i >= Nor);
    const size_t factor = p.expand ? 2 : 1;
    EXPECT_EQ(pyramid[p.band].rows() * factor, pyramid[i].rows()) << "band " << i;
    EXPECT_EQ(pyramid[p.band].cols() * factor, pyramid[i].cols()) << "band " << i;
  }
}

TEST(HighpassSplit, RefusesMismatchedInput) {
  const HighpassSplitFilters filters = highpass_split_filters(4, 16, 16);
  PlaneList bands;
  Plane plane;
  EXPECT_THROW(highpass_split_filters(0, 16, 16), std::invalid_argument);
  EXPECT_THROW(highpass_split_filters(4, 0, 16), std::invalid_argument);
  EXPECT_THROW(split_highpass(random_plane(16, 8, 1), filters, bands), std::invalid_argument);
  EXPECT_THROW(split_highpass(random_plane(16, 16, 1), HighpassSplitFilters{}, bands),
               std::invalid_argument);
  EXPECT_THROW(merge_highpass(PlaneList(3, random_plane(16, 16, 1)), filters, plane),
               std::invalid_argument);
  PlaneList mismatched(4, random_plane(16, 16, 1));
  mismatched[2] = random_plane(16, 15, 1);
  EXPECT_THROW(merge_highpass(mismatched, filters, plane), std::invalid_argument);
  PlaneList wrongCount(7, random_plane(16, 16, 1));
  EXPECT_THROW(to_oriented_highpass_layout(wrongCount, filters), std::invalid_argument);
  EXPECT_THROW(to_classic_layout(wrongCount, filters), std::invalid_argument);
  EXPECT_EQ(wrongCount.size(), 7u);
  const PyramidSetup setup(2, 4, 16, 16);
  PlaneList pyramid;
  EXPECT_THROW(build_oriented_pyramid(random_plane(16, 16, 1), pyramid, setup,
                                      highpass_split_filters(8, 16, 16)),
               std::invalid_argument);
  EXPECT_THROW(build_oriented_pyramid(random_plane(16, 16, 1), pyramid, setup,
                                      highpass_split_filters(4, 16, 8)),
               std::invalid_argument);
  EXPECT_THROW(build_oriented_pyramid(random_plane(16, 8, 1), pyramid, setup, filters),
               std::invalid_argument);
  build_oriented_pyramid(random_plane(16, 16, 1), pyramid, setup, filters);
  Plane out(16, 16);
  EXPECT_THROW(recon_oriented_pyramid(out, PlaneList(pyramid.begin(), pyramid.end() - 4), setup,
                                      filters),
               std::invalid_argument);
  PlaneList reshaped = pyramid;
  reshaped[5] = random_plane(8, 7, 1);
  EXPECT_THROW(recon_oriented_pyramid(out, reshaped, setup, filters), std::invalid_argument);
}

}  // namespace
