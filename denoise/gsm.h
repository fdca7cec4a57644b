// gsm.h - the BLS-GSM denoising engine: channel driver, subband loop and subband estimator.
// (Contract block to be completed as the module grows.)
#ifndef PYRCLEAN_DENOISE_GSM_H
#define PYRCLEAN_DENOISE_GSM_H

#include <cstdio>

#include "linalg/linalg.h"
#include "plane/plane.h"

// How the estimate of an interior coefficient is taken from the 13 values of z.
enum EstimatorMode {
  ESTIMATOR_MAP = 0,        // the conditional mean at the most probable z (the classic rule)
  ESTIMATOR_POSTERIOR = 1,  // the posterior-weighted mean of the 13 conditional means
};

void cov(Matrix band, Matrix parentBand, RawMatrix C, int* blockSize, int useParent);
void boundary_handling(Matrix& band, float** likelihoods, float* zValues, int* blockSize, int nz,
                       float signalVariance, float noiseVariance);
void denoi_BLS_GSM_band(Matrix& band, Matrix parentBand, int* blockSize, Matrix noiseBand,
                        Matrix noiseParentBand, int useParent, EstimatorMode mode = ESTIMATOR_MAP);

#endif
