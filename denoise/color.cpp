#include "denoise/color.h"

namespace pyrclean {

namespace {
constexpr float a = 0.57735026f;  // 1/sqrt(3)
constexpr float b = 0.70710677f;  // 1/sqrt(2)
constexpr float c = 0.4082483f;   // 1/sqrt(6)
constexpr float d = 0.8164966f;   // 2/sqrt(6)
}  // namespace

void ColorTransform(PlaneList& channels, int nx, int ny, ColorDirection direction) {
  const bool forward = direction == ColorDirection::to_opponent;
  for (int y = 0; y < ny; ++y) {
    for (int x = 0; x < nx; ++x) {
      const float p0 = channels[0](y, x);
      const float p1 = channels[1](y, x);
      const float p2 = channels[2](y, x);
      if (forward) {
        channels[0](y, x) = a * p0 + a * p1 + a * p2;
        channels[1](y, x) = b * p0 + 0.0f * p1 + (-b) * p2;
        channels[2](y, x) = c * p0 + (-d) * p1 + c * p2;
      } else {
        channels[0](y, x) = b * p1 + a * p0 + c * p2;
        channels[1](y, x) = 0.0f * p1 + a * p0 + (-d) * p2;
        channels[2](y, x) = (-b) * p1 + a * p0 + c * p2;
      }
    }
  }
}

}  // namespace pyrclean
