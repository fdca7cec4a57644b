#include "denoise/method.h"

#include <cmath>

namespace pyrclean {

namespace {

// The byte figures are peak resident sizes with room to spare, and `tiled` says which methods keep
// their quality on the tile grid (best and fast): chosen by measurement, see docs/PERFORMANCE.md
// ("Method rows"). best is fast's pyramid fused with the block-matching estimate.
const std::vector<Method> kMethods = {
    // name        Nor block  parent margin rule                        split  2nd    bytes tiled tile fuse  image
    {"best",        8, 3, 3, true,  true,  PositionRule::log_posterior, true,  true,  560, true,  170, true,  32},
    {"fast",        8, 3, 3, true,  true,  PositionRule::log_posterior, true,  true,  560, true,  120},
    {"posterior",   4, 3, 3, true,  true,  PositionRule::posterior,     false, false, 232, false,  60},
    {"map",         4, 3, 3, true,  true,  PositionRule::map,           false, false, 232, false,  60},
};

}  // namespace

const std::vector<Method>& methods() { return kMethods; }

const Method* find_method(const std::string& name) {
  for (const Method& m : kMethods)
    if (name == m.name) return &m;
  return nullptr;
}

std::string method_names(const char* last) {
  std::string list;
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (i > 0) list += i + 1 == kMethods.size() ? last : ", ";
    list += kMethods[i].name;
  }
  return list;
}

std::size_t padded_side(std::size_t side, int scales) {
  const std::size_t p = std::size_t{1} << (scales + 1);
  return (side + p - 1) / p * p;
}

// log10(2) as a double: log2 is taken as log10 / log10(2), as the method has always computed it.
constexpr double kLog10Of2 = 0.3010299956639812;

int number_of_scales(std::size_t rows, std::size_t cols) {
  const double d = static_cast<double>(rows > cols ? rows : cols);
  int scales = static_cast<int>(std::ceil(std::log10(d) / kLog10Of2 - 4.0));
  // Both sides are padded to a multiple of 2^(scales+1), and the scales follow the longer side:
  // on a thin plane that pads the short side to a size proportional to the long one, a cost
  // quadratic in it. Fewer scales keep the padded plane within kMaxPadding times the plane.
  // Planes up to an aspect ratio of 16 never come near the bound (at most 5 times).
  const std::size_t area = rows * cols;
  while (scales > 1 && padded_side(rows, scales) * padded_side(cols, scales) > kMaxPadding * area)
    --scales;
  return scales < 1 ? 1 : scales;
}

std::size_t margin_side(const Method& method, int block, int scales) {
  if (!method.mirrored_margin) return 0;
  return (static_cast<std::size_t>(block - 1) << scales) >> 2;
}

PlaneGeometry plane_geometry(const Method& method, std::size_t rows, std::size_t cols,
                             int scales) {
  return {scales,
          padded_side(rows, scales),
          padded_side(cols, scales),
          margin_side(method, method.block_rows, scales),
          margin_side(method, method.block_cols, scales)};
}

}  // namespace pyrclean
