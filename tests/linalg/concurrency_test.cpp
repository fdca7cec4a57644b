/*
 * Runs eigen and minv on a set of matrices, first one after another on the test's own thread and
 * then from eight threads at once. The serial results are only read once the threads start, so the
 * atomic mismatch counter is all that they write in common.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "linalg/linalg.h"
#include "tests/linalg/linalg_testing.h"

using namespace pyrclean;

using namespace linalg_testing;

namespace {

struct Results {
  Mat V;
  Mat D;
  Mat B;
  int status;
};

Results run(Mat& a) {
  const int n = a.rows();
  Results r{Mat(n, n), Mat(n, n), Mat(n, n), 0};
  eigen(a, r.V, r.D);
  // On failure minv leaves r.B as constructed, so failed results still compare equal.
  r.status = minv(a, r.B);
  return r;
}

// Threads decomposing and inverting different matrices at the same time give, to the bit, what a
// single thread gives: the routines share no state.
TEST(Linalg, ConcurrentCallsMatchSingleThreaded) {
  const int kMatrices = 16;
  const int kThreads = 8;
  const int kRounds = 400;
  std::vector<Mat> inputs;
  for (int i = 0; i < kMatrices; ++i) inputs.push_back(random_symmetric(i % 2 ? 9 : 10, 700 + i));
  std::vector<Results> expected;
  for (Mat& a : inputs) expected.push_back(run(a));

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Mat> own = inputs;
      for (int round = 0; round < kRounds; ++round) {
        // In any one round the eight threads hold eight different matrices, and neighbours differ
        // in size (10 or 9). 400 rounds visit each of the 16 matrices 25 times.
        const int i = (t + round) % kMatrices;
        const Results r = run(own[i]);
        const Results& x = expected[i];
        if (!(r.V == x.V && r.D == x.D && r.B == x.B && r.status == x.status)) ++mismatches;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
