// The named methods and the plane geometry they give the engine and the memory bound.
#include "denoise/method.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

using namespace pyrclean;

namespace {

// From the larger side, except on thin planes, where fewer scales keep the padded plane within
// 8 times the plane (1024 x 9 would pad to 1024 x 128 on 6 scales, 1 x 8192 to 1024 x 8192).
TEST(PlaneGeometry, NumberOfScalesFromTheLargerSideBoundedOnThinPlanes) {
  const struct {
    std::size_t nx, ny;
    int nsc;
  } cases[] = {{1, 1, 1},     {16, 5, 1},    {17, 17, 1},  {32, 3, 1},    {33, 8, 2},
               {64, 64, 2},   {65, 2, 2},    {128, 1, 2},  {129, 1, 1},   {256, 200, 4},
               {257, 1, 1},   {512, 512, 5}, {640, 480, 6}, {1024, 9, 5}, {1025, 1, 1},
               {2048, 2048, 7}, {3, 4000, 3}, {8192, 1, 2},  {4096, 256, 8}, {4000, 3000, 8}};
  for (const auto& c : cases) EXPECT_EQ(number_of_scales(c.ny, c.nx), c.nsc) << c.nx << "x" << c.ny;
}

// Padding and margin as the engine has always formed them in double: p * ceil(side / p) with
// p = 2^(scales+1), and (block - 1) * 2^(scales-2) truncated.
TEST(PlaneGeometry, PaddingAndMarginAreTheDoubleFormulas) {
  for (const Method& m : methods())
    for (int scales = 1; scales <= 8; ++scales)
      for (std::size_t side : {1u, 2u, 15u, 16u, 17u, 303u, 384u, 512u, 513u, 4000u}) {
        const double p = std::pow(2.0, scales + 1);
        const PlaneGeometry g = plane_geometry(m, side, side + 1, scales);
        EXPECT_EQ(g.padded_rows, static_cast<std::size_t>(p * std::ceil(side / p)));
        EXPECT_EQ(g.padded_cols, static_cast<std::size_t>(p * std::ceil((side + 1) / p)));
        const auto margin = static_cast<std::size_t>((m.block_rows - 1) * std::pow(2.0, scales - 2));
        EXPECT_EQ(g.margin_rows, margin) << m.name << " scales " << scales;
        EXPECT_EQ(g.rows(), g.padded_rows + 2 * margin);
      }
  Method bare = methods().front();
  bare.mirrored_margin = false;
  EXPECT_EQ(plane_geometry(bare, 100, 100, 3).margin_cols, 0u);
}

TEST(Methods, OneTableOfNamedMethods) {
  ASSERT_EQ(methods().size(), 4u);
  EXPECT_STREQ(methods().front().name, "best");
  for (const Method& m : methods()) {
    ASSERT_EQ(find_method(m.name), &m);
    EXPECT_EQ(m.block_rows % 2, 1);
    EXPECT_EQ(m.block_cols % 2, 1);
    // Only a fused method holds the fusion's arrays; it needs the tile grid's bounded run.
    EXPECT_EQ(m.fusion_bytes_per_sample > 0, m.nonlocal_fusion) << m.name;
    if (m.nonlocal_fusion) {
      EXPECT_TRUE(m.tiled) << m.name;
    }
  }
  EXPECT_EQ(find_method("mean"), nullptr);
  EXPECT_EQ(find_method(""), nullptr);
  EXPECT_EQ(method_names(" or "), "best, fast, posterior or map");
  const Method& fast = *find_method("fast");
  EXPECT_EQ(fast.orientations, 8);
  EXPECT_EQ(fast.rule, PositionRule::log_posterior);
  EXPECT_TRUE(fast.oriented_highpass && fast.second_stage && fast.tiled);
  EXPECT_FALSE(fast.nonlocal_fusion);
  // best is fast's pyramid with the block-matching estimate fused in.
  const Method& best = *find_method("best");
  EXPECT_TRUE(best.nonlocal_fusion);
  EXPECT_EQ(best.orientations, fast.orientations);
  EXPECT_EQ(best.block_rows, fast.block_rows);
  EXPECT_EQ(best.block_cols, fast.block_cols);
  EXPECT_EQ(best.parent, fast.parent);
  EXPECT_EQ(best.mirrored_margin, fast.mirrored_margin);
  EXPECT_EQ(best.rule, fast.rule);
  EXPECT_EQ(best.oriented_highpass, fast.oriented_highpass);
  EXPECT_EQ(best.second_stage, fast.second_stage);
  EXPECT_EQ(find_method("map")->rule, PositionRule::map);
  EXPECT_EQ(find_method("posterior")->rule, PositionRule::posterior);
}

}  // namespace
