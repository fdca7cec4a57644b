#include "plane/plane.h"

#include <gtest/gtest.h>

namespace {

Matrix two_by_two() { return {{1, 2}, {3, 4}}; }

TEST(PlaneHelpers, MeanSquareAndFlatRoundTrip) {
  EXPECT_FLOAT_EQ(meansqr(two_by_two()), 7.5f);

  Matrix m(3, std::vector<float>(5));
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 5; ++c) m[r][c] = 0.1f * (r * 5 + c) - 0.7f;
  float flat[16];
  flat[15] = -99.0f;
  Mat2Array(m, flat);
  EXPECT_EQ(flat[7], m[1][2]);
  EXPECT_EQ(flat[15], -99.0f);  // exactly rows*cols floats written
  Matrix back(3, std::vector<float>(5, 0.0f));
  Array2Mat(flat, back);
  EXPECT_EQ(back, m);
}

TEST(PlaneHelpers, ClearLeavesValidEmptyObjects) {
  Matrix m = two_by_two();
  clearMatrix(m);
  EXPECT_TRUE(m.empty());
  clearMatrix(m);
  EXPECT_TRUE(m.empty());
  MatrixList list = {two_by_two(), two_by_two()};
  clearMatrix(list);
  EXPECT_TRUE(list.empty());
  list.push_back(two_by_two());
  EXPECT_EQ(list.size(), 1u);
}

struct ExtensionCase {
  const char* name;
  Matrix input;
  int rows, cols, flag;
  Matrix expected;
};

TEST(BoundExtension, MirrorsHalfSampleSymmetric) {
  const ExtensionCase cases[] = {
      {"all sides", two_by_two(), 1, 1, 0, {{1, 1, 2, 2}, {1, 1, 2, 2}, {3, 3, 4, 4}, {3, 3, 4, 4}}},
      {"trailing sides", two_by_two(), 1, 1, 1, {{1, 2, 2}, {3, 4, 4}, {3, 4, 4}}},
      {"nothing to add, flag 0", two_by_two(), 0, 0, 0, two_by_two()},
      {"nothing to add, flag 1", two_by_two(), 0, 0, 1, two_by_two()},
      {"row, left and right", {{1, 2, 3, 4}}, 0, 2, 0, {{2, 1, 1, 2, 3, 4, 4, 3}}},
      {"a = R: margins are the plane upside down", {{1}, {2}, {3}}, 3, 0, 0,
       {{3}, {2}, {1}, {1}, {2}, {3}, {3}, {2}, {1}}},
      {"more than the plane keeps reflecting", {{1, 2}}, 0, 5, 1, {{1, 2, 2, 1, 1, 2, 2}}},
      {"more than the plane, all sides", {{1, 2}}, 0, 3, 0, {{2, 2, 1, 1, 2, 2, 1, 1}}},
  };
  for (const ExtensionCase& c : cases) {
    Matrix m = c.input;
    bound_extension(m, c.rows, c.cols, c.flag);
    EXPECT_EQ(m, c.expected) << c.name;
  }
}

TEST(ResizeDelta, ReframesAroundTheCentre) {
  Matrix m = two_by_two();
  resizedelta(m, 4, 6);
  const Matrix grown = {{0, 0, 0, 0, 0, 0}, {0, 0, 1, 2, 0, 0}, {0, 0, 3, 4, 0, 0}, {0, 0, 0, 0, 0, 0}};
  EXPECT_EQ(m, grown);

  Matrix same = two_by_two();
  resizedelta(same, 2, 2);
  EXPECT_EQ(same, two_by_two());

  // A smaller target crops the centred block: the old centre (2, 3) lands on the new (1, 1).
  Matrix big = grown;
  big[2][3] = 9;
  resizedelta(big, 2, 2);
  EXPECT_EQ(big, (Matrix{{1, 2}, {3, 9}}));
}

TEST(Expand, ReplicatesEachSampleIntoATwoByTwoBlock) {
  Matrix one = {{5}};
  expand(one);
  EXPECT_EQ(one, (Matrix{{5, 5}, {5, 5}}));
  Matrix m = {{1, 2, 3}};
  expand(m);
  EXPECT_EQ(m, (Matrix{{1, 1, 2, 2, 3, 3}, {1, 1, 2, 2, 3, 3}}));
}

}  // namespace
