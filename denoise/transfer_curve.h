// transfer_curve.h - the tone curve a file's samples carry: sRGB, a gamma, or linear light, as
// the file says it; and noise that a sensor made in linear light before that curve.
#ifndef PYRCLEAN_DENOISE_TRANSFER_CURVE_H
#define PYRCLEAN_DENOISE_TRANSFER_CURVE_H

namespace pyrclean {

// A file's transfer curve: its samples on [0, 1] are encode(x) of linear light x on [0, 1].
//   unknown  the file does not say (decode and encode are the identity)
//   srgb     the sRGB curve (a linear segment below 0.0031308, then 1.055 x^(1/2.4) - 0.055)
//   gamma    x^(1 / gamma); gamma 1 is linear data
struct TransferCurve {
  enum class Kind { unknown, srgb, gamma };
  Kind kind = Kind::unknown;
  double gamma = 1.0;

  bool known() const { return kind != Kind::unknown; }
  // Linear light of a sample v, and the sample of linear light x, both clamped to [0, 1].
  double decode(double v) const;
  double encode(double x) const;
  // d encode / dx at x in [0, 1] (a gamma's infinite slope at 0 taken at 1e-6).
  double slope(double x) const;
};

TransferCurve srgb_transfer();
// Pre: gamma > 0 and finite.
TransferCurve gamma_transfer(double gamma);

// Noise of variance a * x + b at linear light x on the 0-255 scale (photon noise of gain a over
// a floor b), clipped to [0, 255] in linear light, in a file whose samples are `transfer` of it.
struct LinearLightNoise {
  TransferCurve transfer;
  double a = 0.0, b = 0.0;
};

}  // namespace pyrclean

#endif
