// The estimator's stages composed on one whole band, as the subband loop composes them: the
// reference the estimator and engine tests compare against.
#ifndef PYRCLEAN_TESTS_DENOISE_GSM_BAND_REFERENCE_H
#define PYRCLEAN_TESTS_DENOISE_GSM_BAND_REFERENCE_H

#include <vector>

#include "denoise/gsm.h"

namespace pyrclean {

// band, the noisy subband, replaced by its estimate; noiseBand the same subband of the noise
// pyramid; with useParent 1, the parent pair brought to at least the band's size (with 0 both
// may be empty). The band stays as it came in when its model is not usable.
inline void denoi_BLS_GSM_band(Plane& band, const Plane& parentBand, const int* blockSize,
                               const Plane& noiseBand, const Plane& noiseParentBand,
                               int useParent, PositionRule rule = PositionRule::map) {
  const PlaneView view{&band}, parent{&parentBand};
  const GsmBandModel model = gsm_band_model(
      view, parent,
      gsm_noise_covariance(PlaneView{&noiseBand}, PlaneView{&noiseParentBand}, blockSize,
                           useParent),
      blockSize, useParent);
  if (!model.usable) return;
  std::vector<float> estimates(model.g.P);
  std::vector<unsigned char> selected(model.g.P);
  gsm_band_positions(model, view, parent, 0, model.g.nh, rule, estimates.data(), selected.data());
  gsm_band_finish(band, model, estimates.data(), selected.data());
}

}  // namespace pyrclean

#endif
