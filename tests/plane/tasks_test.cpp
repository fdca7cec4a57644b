// Tests of plane/tasks.h: every task runs once whatever the thread count, the in-order steps form
// one sequence, the thread indices are those promised and never shared by two tasks at once,
// the first exception comes back, nested and concurrent calls finish, and the calls take their
// threads from one pool instead of starting their own.
#include "plane/tasks.h"

#include <dirent.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace pyrclean;

namespace {

// The threads of this process now.
int process_threads() {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

TEST(Tasks, EveryTaskOnceInEachFormWhateverTheThreads) {
  const struct {
    int count, threads;
  } cases[] = {{0, 4}, {1, 4}, {5, 1}, {7, 3}, {64, 8}, {3, 16}, {200, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " tasks on " << c.threads << " threads");
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(c.count));
    run_tasks(c.count, c.threads, [&](int k) { ++runs[static_cast<std::size_t>(k)]; });
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);

    std::vector<int> order;
    run_tasks(c.count, c.threads, [&](int k) { ++runs[static_cast<std::size_t>(k)]; },
              [&](int k) { order.push_back(k); });
    for (const auto& r : runs) EXPECT_EQ(r.load(), 2);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(c.count));
    for (int k = 0; k < c.count; ++k) EXPECT_EQ(order[static_cast<std::size_t>(k)], k);

    // An index is below min(threads, count) and held by one task at a time.
    const int bound = std::max(1, std::min(c.threads, c.count));
    std::vector<std::atomic<int>> holding(static_cast<std::size_t>(bound));
    std::atomic<int> bad{0};
    run_tasks_indexed(c.count, c.threads, [&](int k, int index) {
      if (index < 0 || index >= bound || holding[static_cast<std::size_t>(index)]++ != 0) ++bad;
      ++runs[static_cast<std::size_t>(k)];
      if (index >= 0 && index < bound) --holding[static_cast<std::size_t>(index)];
    });
    EXPECT_EQ(bad.load(), 0);
    for (const auto& r : runs) EXPECT_EQ(r.load(), 3);
  }
}

TEST(Tasks, TheFirstExceptionComesBackAndStopsTheRest) {
  std::vector<int> ran;
  EXPECT_THROW(run_tasks(10, 1,
                         [&](int k) {
                           ran.push_back(k);
                           if (k == 3) throw std::runtime_error("task 3");
                         }),
               std::runtime_error);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
  for (int threads : {2, 8}) {
    try {
      run_tasks(100, threads, [](int k) {
        if (k % 10 == 7) throw std::runtime_error(std::to_string(k));
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::stoi(e.what()) % 10, 7);
    }
    // An in-order step that throws: every other step still takes its turn, the call returns.
    EXPECT_THROW(run_tasks(50, threads, [](int) {},
                           [](int k) {
                             if (k == 20) throw std::logic_error("step");
                           }),
                 std::logic_error);
  }
}

TEST(Tasks, NestedAndConcurrentCallsFinishOnOnePool) {
  // Warm the pool to the most helpers asked below, then count the process's threads.
  run_tasks(8, 8, [](int) {});
  const int before = process_threads();
  ASSERT_GT(before, 0);

  std::mutex lock;
  std::set<std::thread::id> seen;
  std::atomic<long> sum{0};
  auto nested = [&](int outer) {
    run_tasks(8, 8, [&](int k) {
      {
        const std::lock_guard<std::mutex> hold(lock);
        seen.insert(std::this_thread::get_id());
      }
      run_tasks(16, 4, [&](int j) { sum += (outer * 8 + k) * 16 + j; });
    });
  };
  for (int round = 0; round < 50; ++round) nested(round % 4);
  // Four callers at once (as the tiled run's workers call), each with nested calls.
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) nested(t);
    });
  for (std::thread& c : callers) c.join();

  // Rounds per outer value: 13, 13, 12, 12 serial ones and 20 of each caller.
  const long rounds[] = {33, 33, 32, 32};
  long expected = 0;
  for (int outer = 0; outer < 4; ++outer)
    for (int i = 0; i < 8 * 16; ++i) expected += rounds[outer] * (outer * 8 * 16 + i);
  EXPECT_EQ(sum.load(), expected);
  // Every task ran on a thread that was there before (the calling thread and the pool's) or on
  // one of the 4 callers: no call started a thread of its own.
  EXPECT_LE(seen.size(), static_cast<std::size_t>(before) + 4u);
  EXPECT_EQ(process_threads(), before);
}

}  // namespace
