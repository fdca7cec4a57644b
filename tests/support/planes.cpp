#include "tests/support/planes.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace testing_support {

Matrix random_plane(int rows, int cols, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> sample(0.0f, 255.0f);
  Matrix m(rows, std::vector<float>(cols));
  for (auto& row : m)
    for (float& v : row) v = sample(generator);
  return m;
}

float max_abs_difference(const Matrix& a, const Matrix& b) {
  float worst = 0.0f;
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < a[i].size(); ++j) worst = std::max(worst, std::fabs(a[i][j] - b[i][j]));
  return worst;
}

}  // namespace testing_support
