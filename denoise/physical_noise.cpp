/*
 * Turns noise levels measured on a file's samples into a noise curve derived from a straight line
 * in linear light. physical_noise_curve() is the gate: it calls fit_linear_light() to fit variance
 * a x + b, refuses fits that explain the levels badly, and passes the rest to physical_curve().
 * That carries the line back through the transfer curve to knots on the file's samples. Each
 * function works on its arguments alone, with no shared state.
 */
#include "denoise/physical_noise.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "denoise/noise_model.h"

namespace pyrclean {

namespace {

// Rounds of the reweighted fit, and the band around the first fit a level must lie in.
constexpr int kFitRounds = 20;
constexpr double kAboveLine = 1.25, kBelowLine = 0.8;
// Knots of the physical curve, and the least deviation a knot takes.
constexpr int kCurveSteps = 64;
constexpr double kLeastDeviation = 1e-3;

// A level in linear light: x, the variance, the weight (its blocks).
using Point = std::array<double, 3>;

// The weighted line a x + b through the points marked in `use`, on relative errors, a, b >= 0.
std::array<double, 2> reweighted_line(const std::vector<Point>& points, const std::vector<bool>& use) {
  double a = 0.0, b = 0.0;
  // A model of 1 everywhere makes the first round weigh levels by their blocks alone; later rounds
  // divide by the fitted variance squared.
  std::vector<double> model(points.size(), 1.0);
  for (int round = 0; round < kFitRounds; ++round) {
    double sw = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (!use[i]) continue;
      const double w = points[i][2] / (model[i] * model[i]), x = points[i][0], y = points[i][1];
      sw += w;
      sx += w * x;
      sy += w * y;
      sxx += w * x * x;
      sxy += w * x * y;
    }
    if (!(sw > 0.0)) return {0.0, 0.0};
    // Zero when all the levels in use share one x. The slope is then undetermined, and a flat line
    // is taken.
    const double det = sw * sxx - sx * sx;
    a = det > 0.0 ? (sw * sxy - sx * sy) / det : 0.0;
    b = (sy - a * sx) / sw;
    // A negative slope becomes a flat line at the weighted mean; a negative floor, below, becomes
    // the best line through the origin.
    if (a < 0.0) {
      a = 0.0;
      b = sy / sw;
    }
    if (b < 0.0) {
      b = 0.0;
      a = sxx > 0.0 ? sxy / sxx : 0.0;
    }
    for (std::size_t i = 0; i < points.size(); ++i) model[i] = std::max(a * points[i][0] + b, 1e-12);
  }
  return {a, b};
}

}  // namespace

std::optional<LinearLightFit> fit_linear_light(const NoiseLevelFit& levels, const TransferCurve& transfer) {
  std::vector<Point> points;
  for (const NoiseLevel& l : levels.levels) {
    if (!l.kept) continue;
    const double x = transfer.decode(l.mean / 255.0);
    const double s = l.sigma / transfer.slope(x);
    points.push_back({255.0 * x, s * s, static_cast<double>(l.blocks)});
  }
  if (points.size() < 3) return std::nullopt;
  std::vector<bool> use(points.size(), true);
  std::array<double, 2> line = reweighted_line(points, use);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double r = std::sqrt(points[i][1] / std::max(line[0] * points[i][0] + line[1], 1e-12));
    use[i] = r < kAboveLine && r > kBelowLine;
  }
  // With fewer than 3 levels left the first line stays, and physical_noise_curve() refuses the fit
  // by its `used` count.
  if (std::count(use.begin(), use.end(), true) >= 3) line = reweighted_line(points, use);
  LinearLightFit fit;
  fit.a = line[0];
  fit.b = line[1];
  double weight = 0.0, sum = 0.0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!use[i]) continue;
    ++fit.used;
    weight += points[i][2];
    // Half the log of a variance ratio is the log of the deviation ratio: measured 1.21 times the
    // fitted variance counts as 0.095, just within kPhysicalResidual.
    sum += points[i][2] * 0.5 * std::fabs(std::log(points[i][1] / std::max(fit.a * points[i][0] + fit.b, 1e-12)));
  }
  fit.residual = weight > 0.0 ? sum / weight : 0.0;
  return fit;
}

NoiseLevelFunction physical_curve(const LinearLightFit& fit, const TransferCurve& transfer) {
  NoiseLevelFunction curve;
  for (int k = 0; k <= kCurveSteps; ++k) {
    const double x = 255.0 * transfer.decode(static_cast<double>(k) / kCurveSteps);
    const double s = std::sqrt(fit.a * x + fit.b);
    const double mean = s > 0.0 ? clipped_mean(x, s, 0.0, 255.0) : x;
    const double deviation = s > 0.0 ? clipped_deviation(x, s, 0.0, 255.0) : 0.0;
    const double v = 255.0 * transfer.encode(mean / 255.0);
    // Knots must strictly ascend, so one whose mean doesn't pass the last is dropped.
    if (!curve.x.empty() && !(v > curve.x.back())) continue;
    curve.x.push_back(v);
    curve.sigma.push_back(std::max(deviation * transfer.slope(mean / 255.0), kLeastDeviation));
  }
  curve.linear = LinearLightNoise{transfer, fit.a, fit.b};
  return curve;
}

std::optional<NoiseLevelFunction> physical_noise_curve(const NoiseLevelFit& levels, const TransferCurve& transfer) {
  if (!transfer.known()) return std::nullopt;
  const std::optional<LinearLightFit> fit = fit_linear_light(levels, transfer);
  // The comparisons are negated so that NaN is refused too.
  if (!fit || fit->used < 3 || !(fit->a > 0.0) || !(fit->b > 0.0) || !(fit->residual <= kPhysicalResidual))
    return std::nullopt;
  return physical_curve(*fit, transfer);
}

}  // namespace pyrclean
