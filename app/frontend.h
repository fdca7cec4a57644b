// frontend.h - pieces shared by the command-line programs.
//
//   parse_seed(text, &seed)    true when text is a whole decimal number in 0 .. 4294967295 (digits
//                              only, no sign, no blanks).
//   parse_estimator(text, &mode)
//                              true for "map" (ESTIMATOR_MAP) and "posterior" (ESTIMATOR_POSTERIOR).
//   same_file(a, b)            true when both names exist and are the same file (same device and
//                              inode, links followed); "-" is never the same file as anything.
//   split_channels / join_channels
//                              PlanarImage buffer (index c*nx*ny + y*nx + x) <-> one ny x nx plane
//                              per channel. join writes as many channels as the list holds.
//
// Nothing here prints or keeps state; split_channels throws std::bad_alloc when memory runs out.
#ifndef PYRCLEAN_APP_FRONTEND_H
#define PYRCLEAN_APP_FRONTEND_H

#include <cstddef>
#include <cstdint>

#include "denoise/gsm.h"
#include "plane/plane.h"

bool parse_seed(const char* text, std::uint32_t* seed);
bool parse_estimator(const char* text, EstimatorMode* mode);
bool same_file(const char* a, const char* b);
MatrixList split_channels(const float* samples, std::size_t nx, std::size_t ny, std::size_t nc);
void join_channels(const MatrixList& channels, float* samples, std::size_t nx, std::size_t ny);

#endif
