// noise.h - synthetic white Gaussian noise for the denoising experiment.
//
// WHAT IT DOES
//   addnoise(samples, count, sigma) adds noise of standard deviation sigma to samples[0..count-1]
//   in place, in buffer order. Uniform numbers come from the MT19937 Mersenne Twister, normal
//   deviates from the Box-Muller transform (cosine branch only): per sample, u1 = res53 draw,
//   r = sqrt(-2 ln u1), t = r*sigma (double); u2 = res53 draw, c = cos(2*pi*u2) (double); then
//   sample = (float)(t*c) + sample in float. Exactly two draws per sample, except that a radius
//   draw of exactly 0 (which would make the deviate infinite) is drawn again before the angle.
//   addnoise seeds from the calendar time in whole seconds on every call; addnoise_seeded takes
//   the seed from the caller, so a run can be repeated. count <= 0 changes nothing (the generator
//   is still seeded). The result is not clamped.
//
//   mt_init_genrand / genrand_int32 / mt_genrand_res53 are the reference MT19937: seeding,
//   the next 32-bit output, and a double in [0, 1) with 53-bit resolution. An unseeded generator
//   seeds itself with 5489 on first use.
//
// STATE AND THREADS
//   The generator state is one process-wide instance, unguarded: call these from one thread at a
//   time, outside parallel regions. addnoise draws on one thread at a time and computes the
//   deviates on the OpenMP runtime's threads; the result does not depend on their number.
#ifndef PYRCLEAN_APP_NOISE_H
#define PYRCLEAN_APP_NOISE_H

#include <cstdint>

void mt_init_genrand(unsigned seed);
unsigned long genrand_int32();
double mt_genrand_res53();

void addnoise(float* samples, int count, float sigma);
void addnoise_seeded(float* samples, int count, float sigma, std::uint32_t seed);

#endif
