// Plane helpers for the unit tests of the pyramid and the engine: random content and the
// largest difference between two planes.
#ifndef PYRCLEAN_TESTS_SUPPORT_PLANES_H
#define PYRCLEAN_TESTS_SUPPORT_PLANES_H

#include "plane/plane.h"


namespace testing_support {

using namespace pyrclean;

// rows x cols samples drawn uniformly from [0, 255) by std::mt19937 seeded with seed, row by row;
// the same plane for the same arguments on every run.
Plane random_plane(int rows, int cols, unsigned seed);

// The largest |a - b| over the elements of a (b has at least a's shape).
float max_abs_difference(const Plane& a, const Plane& b);

}  // namespace testing_support


#endif
