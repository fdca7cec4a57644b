/*
 * Fills a plane with reproducible random samples and measures how far two planes lie apart,
 * element by element.
 */
#include "tests/support/planes.h"

#include <algorithm>
#include <cmath>
#include <random>


namespace testing_support {

Plane random_plane(int rows, int cols, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> sample(0.0f, 255.0f);
  Plane m(rows, cols);
  for (std::size_t k = 0; k < m.size(); ++k) m.data()[k] = sample(generator);
  return m;
}

float max_abs_difference(const Plane& a, const Plane& b) {
  // Starting from 0 makes an empty plane, or two equal ones, give 0.
  float worst = 0.0f;
  for (std::size_t i = 0; i < a.rows(); ++i)
    for (std::size_t j = 0; j < a.cols(); ++j) worst = std::max(worst, std::fabs(a(i, j) - b(i, j)));
  return worst;
}

}  // namespace testing_support

