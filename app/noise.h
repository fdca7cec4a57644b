// noise.h - synthetic white Gaussian noise for the denoising experiment.
//
// Uniform numbers come from the MT19937 Mersenne Twister, normal deviates from the Box-Muller
// transform (cosine branch only). The generator state is one process-wide instance, unguarded:
// call these from one thread at a time, outside parallel regions.
#ifndef PYRCLEAN_APP_NOISE_H
#define PYRCLEAN_APP_NOISE_H

#include <cstdint>

// The reference MT19937: seeding, the next 32-bit output, and a double in [0, 1) with 53-bit
// resolution. An unseeded generator seeds itself with 5489 on first use.
void mt_init_genrand(unsigned seed);
unsigned long genrand_int32();
double mt_genrand_res53();

// Adds noise of deviation sigma to samples[0..count-1] in place, in buffer order, seeded from the
// calendar time in whole seconds: per sample u1 = a res53 draw, r = sqrt(-2 ln u1), t = r*sigma
// (double); u2 = a res53 draw, c = cos(2*pi*u2) (double); sample = (float)(t*c) + sample in float.
// Exactly two draws per sample, except that a radius draw of exactly 0 is drawn again before the
// angle. count <= 0 changes nothing (the generator is still seeded); nothing is clamped. One
// thread draws while the OpenMP threads compute the deviates; the result does not depend on
// their number.
void addnoise(float* samples, int count, float sigma);

// addnoise seeded by the caller, so a run can be repeated.
void addnoise_seeded(float* samples, int count, float sigma, std::uint32_t seed);

#endif
