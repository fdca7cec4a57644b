// A fixed sequence of standard normal deviates for the tests' Monte-Carlo fixtures: Box-Muller
// (cosine branch) on std::mt19937, so that the figures do not depend on the standard library's
// distributions, whose sequences differ between implementations.
#ifndef PYRCLEAN_TESTS_SUPPORT_NORMAL_H
#define PYRCLEAN_TESTS_SUPPORT_NORMAL_H

#include <cmath>
#include <cstdint>
#include <random>

namespace testing_support {

class Normal {
 public:
  explicit Normal(std::uint32_t seed) : gen_(seed) {}
  double operator()() {
    const double u = (gen_() + 1.0) / 4294967297.0, v = gen_() / 4294967296.0;
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
  }
  // The uniform generator underneath, for other deviates drawn from the same stream.
  std::mt19937& engine() { return gen_; }

 private:
  std::mt19937 gen_;
};

}  // namespace testing_support

#endif
