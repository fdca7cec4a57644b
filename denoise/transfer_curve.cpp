/*
 * Converts single values between a file's tone curve and linear light; decode, encode and slope
 * each clamp their argument to [0, 1], then branch on kind, and gamma is read only in the
 * power-law case.
 */
#include "denoise/transfer_curve.h"

#include <algorithm>
#include <cmath>

namespace pyrclean {

namespace {

// The sRGB curve's linear segment and its joint.
constexpr double kSrgbJoint = 0.0031308, kSrgbSlope = 12.92;
// Where a gamma's slope is taken in place of 0.
constexpr double kLeastLight = 1e-6;

}  // namespace

double TransferCurve::decode(double v) const {
  v = std::clamp(v, 0.0, 1.0);
  switch (kind) {
    case Kind::unknown: return v;
    // The joint is compared in encoded units here: 0.0031308 * 12.92 is about 0.04045, so v = 0.04
    // stays linear and gives about 0.0031.
    case Kind::srgb: return v <= kSrgbJoint * kSrgbSlope ? v / kSrgbSlope : std::pow((v + 0.055) / 1.055, 2.4);
    case Kind::gamma: break;
  }
  return std::pow(v, gamma);
}

double TransferCurve::encode(double x) const {
  x = std::clamp(x, 0.0, 1.0);
  switch (kind) {
    case Kind::unknown: return x;
    case Kind::srgb: return x <= kSrgbJoint ? kSrgbSlope * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
    case Kind::gamma: break;
  }
  return std::pow(x, 1.0 / gamma);
}

double TransferCurve::slope(double x) const {
  x = std::clamp(x, 0.0, 1.0);
  switch (kind) {
    case Kind::unknown: return 1.0;
    case Kind::srgb: return x <= kSrgbJoint ? kSrgbSlope : 1.055 / 2.4 * std::pow(x, 1.0 / 2.4 - 1.0);
    case Kind::gamma: break;
  }
  // With gamma above 1 the exponent is negative and x = 0 would give infinity; at gamma 2 the
  // floor yields 1000 / 2 = 500.
  return std::pow(std::max(x, kLeastLight), 1.0 / gamma - 1.0) / gamma;
}

TransferCurve srgb_transfer() {
  TransferCurve t;
  t.kind = TransferCurve::Kind::srgb;
  return t;
}

TransferCurve gamma_transfer(double gamma) {
  TransferCurve t;
  t.kind = TransferCurve::Kind::gamma;
  t.gamma = gamma;
  return t;
}

}  // namespace pyrclean
