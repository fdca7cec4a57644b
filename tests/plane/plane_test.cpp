/*
 * Tests the Plane container and the helpers that reshape a plane in place. The container test
 * fixes the layout the others build on: rows stored one after another without gaps, and equality
 * that takes in the shape. The helper tests then compare whole planes with hand-written results.
 */
#include "plane/plane.h"

#include <gtest/gtest.h>

using namespace pyrclean;

namespace {

Plane two_by_two() { return {{1, 2}, {3, 4}}; }

TEST(Plane, ContiguousRowsAndShape) {
  Plane m(3, 5, 1.5f);
  EXPECT_EQ(m.rows(), 3u);
  EXPECT_EQ(m.cols(), 5u);
  EXPECT_EQ(m.size(), 15u);
  // Every sample gets a different value, so the comparison of data()[7] with m(1, 2) below can
  // tell a wrong offset: 1 * 5 + 2 = 7.
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 5; ++c) m(r, c) = 0.1f * (r * 5 + c) - 0.7f;
  EXPECT_EQ(m.row(1) + 2, &m(1, 2));
  EXPECT_EQ(m.row(2), m.data() + 10);
  EXPECT_EQ(m.data()[7], m(1, 2));
  EXPECT_EQ(Plane({{1, 2, 3}, {4, 5, 6}}), Plane({{1, 2, 3}, {4, 5, 6}}));
  EXPECT_NE(Plane(2, 3), Plane(3, 2));  // same samples, other shape
  EXPECT_TRUE(Plane().empty());
}

// (1 + 4 + 9 + 16) / 4 = 7.5.
TEST(PlaneHelpers, MeanSquare) { EXPECT_FLOAT_EQ(meansqr(two_by_two()), 7.5f); }

struct ExtensionCase {
  const char* name;
  Plane input;
  // Margin per side: all_sides adds it at both ends of each dimension, bottom_right at the far end
  // only.
  int rows, cols;
  Extension where;
  Plane expected;
};

TEST(BoundExtension, MirrorsHalfSampleSymmetric) {
  // The edge sample itself is repeated, so {1, 2} continues to the right as 2, 1, 1, 2, 2 with a
  // period of twice the length. This is why margins wider than the plane are still defined.
  const ExtensionCase cases[] = {
      {"all sides", two_by_two(), 1, 1, Extension::all_sides,
       {{1, 1, 2, 2}, {1, 1, 2, 2}, {3, 3, 4, 4}, {3, 3, 4, 4}}},
      {"trailing sides", two_by_two(), 1, 1, Extension::bottom_right,
       {{1, 2, 2}, {3, 4, 4}, {3, 4, 4}}},
      {"nothing to add, all sides", two_by_two(), 0, 0, Extension::all_sides, two_by_two()},
      {"nothing to add, bottom right", two_by_two(), 0, 0, Extension::bottom_right, two_by_two()},
      {"row, left and right", {{1, 2, 3, 4}}, 0, 2, Extension::all_sides,
       {{2, 1, 1, 2, 3, 4, 4, 3}}},
      {"a = R: margins are the plane upside down", {{1}, {2}, {3}}, 3, 0, Extension::all_sides,
       {{3}, {2}, {1}, {1}, {2}, {3}, {3}, {2}, {1}}},
      {"more than the plane keeps reflecting", {{1, 2}}, 0, 5, Extension::bottom_right,
       {{1, 2, 2, 1, 1, 2, 2}}},
      {"more than the plane, all sides", {{1, 2}}, 0, 3, Extension::all_sides,
       {{2, 2, 1, 1, 2, 2, 1, 1}}},
  };
  for (const ExtensionCase& c : cases) {
    Plane m = c.input;
    bound_extension(m, c.rows, c.cols, c.where);
    EXPECT_EQ(m, c.expected) << c.name;
  }
}

TEST(ResizeDelta, ReframesAroundTheCentre) {
  Plane m = two_by_two();
  // The centre is at (rows / 2, cols / 2), so old (1, 1) moves to (2, 3) and the block starts at
  // row 1, column 2.
  resizedelta(m, 4, 6);
  const Plane grown = {{0, 0, 0, 0, 0, 0}, {0, 0, 1, 2, 0, 0}, {0, 0, 3, 4, 0, 0}, {0, 0, 0, 0, 0, 0}};
  EXPECT_EQ(m, grown);

  Plane same = two_by_two();
  resizedelta(same, 2, 2);
  EXPECT_EQ(same, two_by_two());

  // A smaller target crops the centred block: the old centre (2, 3) lands on the new (1, 1).
  Plane big = grown;
  big(2, 3) = 9;
  resizedelta(big, 2, 2);
  EXPECT_EQ(big, (Plane{{1, 2}, {3, 9}}));
}

TEST(Expand, ReplicatesEachSampleIntoATwoByTwoBlock) {
  Plane one = {{5}};
  expand(one);
  EXPECT_EQ(one, (Plane{{5, 5}, {5, 5}}));
  Plane m = {{1, 2, 3}};
  expand(m);
  EXPECT_EQ(m, (Plane{{1, 1, 2, 2, 3, 3}, {1, 1, 2, 2, 3, 3}}));
}

}  // namespace
