/*
 * Rotates three colour planes between RGB and opponent space in place, the plane version handing
 * each row to the pointer version.
 */
#include "denoise/color.h"

namespace pyrclean {

namespace {
constexpr float a = 0.57735026f;  // 1/sqrt(3)
constexpr float b = 0.70710677f;  // 1/sqrt(2)
constexpr float c = 0.4082483f;   // 1/sqrt(6)
constexpr float d = 0.8164966f;   // 2/sqrt(6)
}  // namespace

void ColorTransform(float* c0, float* c1, float* c2, std::size_t count, ColorDirection direction) {
  const bool forward = direction == ColorDirection::to_opponent;
  for (std::size_t i = 0; i < count; ++i) {
    // All three samples are read first because the writes below overwrite them.
    const float p0 = c0[i];
    const float p1 = c1[i];
    const float p2 = c2[i];
    if (forward) {
      // Grey (100, 100, 100) becomes about (173.2, 0, 0).
      c0[i] = a * p0 + a * p1 + a * p2;
      c1[i] = b * p0 + 0.0f * p1 + (-b) * p2;
      c2[i] = c * p0 + (-d) * p1 + c * p2;
    } else {
      // Keep the p1 term first: reordering float sums can change the last bits.
      c0[i] = b * p1 + a * p0 + c * p2;
      c1[i] = 0.0f * p1 + a * p0 + (-d) * p2;
      c2[i] = (-b) * p1 + a * p0 + c * p2;
    }
  }
}

void ColorTransform(PlaneList& channels, int nx, int ny, ColorDirection direction) {
  // nx must not be negative, as the cast would make it a huge count.
  for (int y = 0; y < ny; ++y)
    ColorTransform(channels[0].row(y), channels[1].row(y), channels[2].row(y),
                   static_cast<std::size_t>(nx), direction);
}

}  // namespace pyrclean
