#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "pyramid/steerable_pyramid.h"

using namespace pyrclean;

namespace {

// The arrays are released with free, which the default deleter's delete[] would not match.
struct Free {
  void operator()(float* p) const { std::free(p); }
};
using Filter = std::unique_ptr<float[], Free>;

struct Grid {
  size_t rows, cols;
};
// Three of the grids are not square, so exchanging rows and cols shows up, and 17 x 10 has an odd
// side.
const Grid kGrids[] = {{8, 8}, {12, 16}, {17, 10}, {64, 48}};
// Pyramid sides are even; on an odd side the grid puts index n/2 on the negative side, so the
// symmetries of the angular filters only hold on even grids.
const Grid kEvenGrids[] = {{8, 8}, {12, 16}, {64, 48}, {6, 10}};

TEST(SizeFilters, TablesFor64By48) {
  const int Nor = 4, Nsc = 3;
  std::vector<size_t> bandPairs(2 * 14), lowPairs(2 * 4);
  std::vector<size_t*> band(14), low(4);
  // The tables are arrays of pointers to (rows, cols) pairs, so each pointer is aimed at its own
  // two elements of one flat vector. The band table needs Nsc * Nor + 2 = 14 entries and the low
  // table Nsc + 1 = 4.
  for (size_t b = 0; b < band.size(); ++b) band[b] = &bandPairs[2 * b];
  for (size_t s = 0; s < low.size(); ++s) low[s] = &lowPairs[2 * s];
  size_filters(band.data(), low.data(), 64, 48, Nor, Nsc);
  for (size_t b = 0; b < band.size(); ++b) {
    // Entry 0 shares the full size with entries 1 to 4, and the last entry, 13, shares the size of
    // 9 to 12. Entry 8 is thus 32 x 24 and entry 13 is 16 x 12.
    const size_t scale = b <= 4 ? 0 : b <= 8 ? 1 : 2;
    EXPECT_EQ(band[b][0], 64u >> scale) << "band entry " << b;
    EXPECT_EQ(band[b][1], 48u >> scale) << "band entry " << b;
  }
  // The full size comes twice before the halving starts.
  const size_t lowExpected[4][2] = {{64, 48}, {64, 48}, {32, 24}, {16, 12}};
  for (size_t s = 0; s < low.size(); ++s) {
    EXPECT_EQ(low[s][0], lowExpected[s][0]) << "low-pass entry " << s;
    EXPECT_EQ(low[s][1], lowExpected[s][1]) << "low-pass entry " << s;
  }
}

TEST(ComputeAlpha, KnownValues) {
  // The constant makes the squared responses of n orientations add up to one. For n = 4 the sixth
  // powers of the cosines at 0, 45, 90 and 135 degrees sum to 1 + 1/8 + 0 + 1/8 = 1.25, and alpha
  // squared is 0.8.
  const struct { int n; double alpha; } cases[] = {
      {1, 1.0}, {2, 1.0}, {3, 2.0 * std::sqrt(2.0) / 3.0}, {4, 2.0 / std::sqrt(5.0)}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(compute_alpha(c.n), float(c.alpha)) << c.n;
}

TEST(RadialFilters, HighAndLowArePowerComplementary) {
  for (const float divisor : {1.0f, 2.0f})
    for (const Grid& g : kGrids) {
      const Filter high(high_filters(g.cols, g.rows, divisor));
      const Filter low(low_filters(g.cols, g.rows, divisor));
      // Element 0 is the zero frequency, so a plane's mean passes the low filter whole and the
      // high filter not at all.
      EXPECT_EQ(high[0], 0.0f);
      EXPECT_EQ(low[0], 1.0f);
      for (size_t k = 0; k < g.rows * g.cols; ++k)
        ASSERT_NEAR(high[k] * high[k] + low[k] * low[k], 1.0f, 1e-6f)
            << g.rows << " x " << g.cols << " divisor " << divisor << " element " << k;
    }
}

TEST(RadialFilters, EightByEightEdgeOfTheTransition) {
  const Filter high(high_filters(8, 8, 1.0f));
  const Filter low(low_filters(8, 8, 1.0f));
  EXPECT_EQ(high[2], 1.0f);  // fx = pi/2
  EXPECT_EQ(low[2], 0.0f);
  EXPECT_NEAR(high[1], 0.0f, 1e-6f);  // fx = pi/4, just above it in float
  EXPECT_NEAR(low[1], 1.0f, 1e-6f);
  EXPECT_GT(high[1], 0.0f);  // inside the transition, not on its flat side
  // On a side of 8, index 7 stands for frequency -1, so (7, 7) is the point mirror of (1, 1) at
  // the same radius.
  EXPECT_EQ(high[7 * 8 + 7], high[1 * 8 + 1]);
}

std::vector<Filter> angular_set(const Grid& g, int Nor) {
  std::vector<Filter> set;
  for (int o = 0; o < Nor; ++o) set.emplace_back(steerable_filters(g.cols, g.rows, o, Nor));
  return set;
}

TEST(SteerableFilters, SquaresOfAllOrientationsAddUpToOne) {
  for (const int Nor : {2, 3, 4})
    for (const Grid& g : kGrids) {
      const std::vector<Filter> set = angular_set(g, Nor);
      for (size_t k = 0; k < g.rows * g.cols; ++k) {
        float sum = 0.0f;
        for (const Filter& f : set) sum += f[k] * f[k];
        ASSERT_NEAR(sum, 1.0f, 1e-5f)
            << g.rows << " x " << g.cols << " Nor " << Nor << " element " << k;
      }
    }
}

TEST(SteerableFilters, SymmetriesOfFourOrientations) {
  for (const Grid& g : kEvenGrids) {
    const std::vector<Filter> set = angular_set(g, 4);
    for (size_t j = 0; j < g.rows; ++j)
      for (size_t i = 0; i < g.cols; ++i) {
        // The modulo keeps index 0 in place: on 8 rows, 3 maps to 5 and 0 to 0. Index n/2 also
        // maps to itself although its frequency has just one sign on the grid, which is why the
        // checks leave that row or column out.
        const size_t mj = (g.rows - j) % g.rows;
        const size_t mi = (g.cols - i) % g.cols;
        // o = 3 is o = 1 mirrored across the column-frequency axis.
        if (2 * j != g.rows) {
          ASSERT_NEAR(set[3][j * g.cols + i], set[1][mj * g.cols + i], 1e-5f)
              << g.rows << " x " << g.cols << " at " << j << ", " << i;
        }
        // Every orientation is point-symmetric, so real images give real bands.
        if (2 * j != g.rows && 2 * i != g.cols) {
          for (int o = 0; o < 4; ++o)
            ASSERT_NEAR(set[o][j * g.cols + i], set[o][mj * g.cols + mi], 1e-5f)
                << g.rows << " x " << g.cols << " o " << o << " at " << j << ", " << i;
        }
      }
  }
}

TEST(SteerableFilters, OrientationZeroFollowsTheColumnAxis) {
  const std::vector<Filter> set = angular_set({8, 8}, 4);
  EXPECT_FLOAT_EQ(set[0][2], compute_alpha(4));  // (fy, fx) = (0, pi/2)
  EXPECT_NEAR(set[0][2 * 8], 0.0f, 1e-12f);      // (pi/2, 0): on the dividing line
  // Orientation 2 of 4 is turned by 90 degrees, so its peak lies on the row-frequency axis.
  EXPECT_FLOAT_EQ(set[2][2 * 8], compute_alpha(4));
}

TEST(FilterBank, RejectsCountsBelowOne) {
  EXPECT_THROW(compute_alpha(0), std::invalid_argument);
  EXPECT_THROW(steerable_filters(4, 4, 0, 0), std::invalid_argument);
  size_t pair[2];
  size_t* table[1] = {pair};
  // The last argument, Nsc, is the invalid one; a single entry can stand for both tables because
  // the call is expected to throw.
  EXPECT_THROW(size_filters(table, table, 4, 4, 4, 0), std::invalid_argument);
}

}  // namespace
