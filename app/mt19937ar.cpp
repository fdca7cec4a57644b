// The MT19937 generator in its reference form: 624 32-bit words of state, regenerated all at once.
#include <cstdint>

#include "app/noise.h"


namespace {

constexpr int kN = 624;
constexpr int kM = 397;
constexpr std::uint32_t kMatrixA = 0x9908b0dfu;
constexpr std::uint32_t kUpperMask = 0x80000000u;
constexpr std::uint32_t kLowerMask = 0x7fffffffu;

std::uint32_t mt[kN];
int mti = kN + 1;  // kN + 1: not seeded yet

}  // namespace

void mt_init_genrand(unsigned seed) {
  mt[0] = static_cast<std::uint32_t>(seed) & 0xffffffffu;
  for (int i = 1; i < kN; ++i)
    mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
  // Marks all words as used, so the next draw regenerates the state before it returns anything.
  mti = kN;
}

unsigned long genrand_int32() {
  static const std::uint32_t mag01[2] = {0x0u, kMatrixA};
  if (mti >= kN) {
    if (mti == kN + 1) mt_init_genrand(5489u);
    int k = 0;
    std::uint32_t y;
    // Works in place, so the order counts: the first 227 words combine with words not yet renewed,
    // the later ones with words renewed earlier in this pass.
    for (; k < kN - kM; ++k) {
      y = (mt[k] & kUpperMask) | (mt[k + 1] & kLowerMask);
      mt[k] = mt[k + kM] ^ (y >> 1) ^ mag01[y & 0x1u];
    }
    for (; k < kN - 1; ++k) {
      y = (mt[k] & kUpperMask) | (mt[k + 1] & kLowerMask);
      mt[k] = mt[k + (kM - kN)] ^ (y >> 1) ^ mag01[y & 0x1u];
    }
    y = (mt[kN - 1] & kUpperMask) | (mt[0] & kLowerMask);
    mt[kN - 1] = mt[kM - 1] ^ (y >> 1) ^ mag01[y & 0x1u];
    mti = 0;
  }
  std::uint32_t y = mt[mti++];
  // Scrambles a copy; the stored word stays as the next regeneration needs it.
  y ^= (y >> 11);
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= (y >> 18);
  return y;
}

double mt_genrand_res53() {
  // The draws keep 27 and 26 bits; a * 2^26 + b is below 2^53, so the result stays below 1.
  // Separate statements fix which draw supplies the high bits.
  const unsigned long a = genrand_int32() >> 5;
  const unsigned long b = genrand_int32() >> 6;
  return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
}
