// quantise.h - floats on the 0-255 scale to integer samples: the one rounding of every writer
// (io/io_png, io/image_file) and of the Python module's integer arrays.
//
// A value is rounded half up (floor(v + 0.5), in double) and clamped to the type's range; NaN
// gives 0. 8-bit samples take the value as it is (-3.2 -> 0, 0.5 -> 1, 2.5 -> 3, 254.5 -> 255,
// 300 -> 255); 16-bit samples take it times 257, so that 255.0 is 65535 and a 16-bit sample s
// read as s / 257 comes back as s. Header only: it is used on either side of the library.
#ifndef PYRCLEAN_PLANE_QUANTISE_H
#define PYRCLEAN_PLANE_QUANTISE_H

#include <cmath>
#include <cstdint>

namespace pyrclean {

// floor(v + 0.5) clamped to 0 ... top; 0 for NaN. Pre: top < 2^32. Throws nothing.
inline std::uint32_t quantise(double v, double top) {
  if (std::isnan(v)) return 0;
  const double q = std::floor(v + 0.5);
  return static_cast<std::uint32_t>(q < 0.0 ? 0.0 : q > top ? top : q);
}

// An 8-bit sample from a value on the 0-255 scale. Throws nothing.
inline std::uint8_t quantise8(float v) {
  return static_cast<std::uint8_t>(quantise(static_cast<double>(v), 255.0));
}

// A 16-bit sample from a value on the 0-255 scale (times 257). Throws nothing.
inline std::uint16_t quantise16(float v) {
  return static_cast<std::uint16_t>(quantise(static_cast<double>(v) * 257.0, 65535.0));
}

}  // namespace pyrclean

#endif
