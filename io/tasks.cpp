#include "io/tasks.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace pyrclean {

namespace {

// The shared state of one run_tasks call.
class TaskRun {
 public:
  TaskRun(int count, const std::function<void(int, int)>& task,
          const std::function<void(int)>* inOrder)
      : count_(count), task_(task), inOrder_(inOrder) {}

  // Takes tasks until none is left, as thread `worker`.
  void work(int worker) {
    for (int k = next_++; k < count_; k = next_++) {
      attempt([&] { task_(k, worker); });
      if (inOrder_) in_turn(k);
    }
  }

  void rethrow() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  template <class Step>
  void attempt(const Step& step) {
    if (failed_.load()) return;
    try {
      step();
    } catch (...) {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      failed_.store(true);
    }
  }

  // Runs inOrder(k) once inOrder(k - 1) has returned; every k takes its turn, also after a
  // failure, so that no thread waits for ever.
  void in_turn(int k) {
    std::unique_lock<std::mutex> lock(mutex_);
    turn_.wait(lock, [&] { return ordered_ == k; });
    lock.unlock();
    attempt([&] { (*inOrder_)(k); });
    lock.lock();
    ++ordered_;
    turn_.notify_all();
  }

  const int count_;
  const std::function<void(int, int)>& task_;
  const std::function<void(int)>* inOrder_;
  std::atomic<int> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::condition_variable turn_;
  int ordered_ = 0;
  std::exception_ptr failure_;
};

void run_on_threads(int count, int threads, const std::function<void(int, int)>& task,
                    const std::function<void(int)>* inOrder) {
  TaskRun run(count, task, inOrder);
  std::vector<std::thread> helpers;
  helpers.reserve(static_cast<size_t>(threads > 1 ? threads - 1 : 0));
  for (int t = 1; t < threads && t < count; ++t) {
    try {
      helpers.emplace_back([&run, t] { run.work(t); });
    } catch (const std::exception&) {  // no thread to be had (system_error, bad_alloc)
      break;  // the threads started so far and the calling thread share the tasks
    }
  }
  run.work(0);
  for (std::thread& helper : helpers) helper.join();
  run.rethrow();
}

}  // namespace

void run_tasks(int count, int threads, const std::function<void(int)>& task) {
  run_on_threads(count, threads, [&task](int k, int) { task(k); }, nullptr);
}

void run_tasks(int count, int threads, const std::function<void(int)>& task,
               const std::function<void(int)>& inOrder) {
  run_on_threads(count, threads, [&task](int k, int) { task(k); }, &inOrder);
}

void run_tasks_indexed(int count, int threads, const std::function<void(int, int)>& task) {
  run_on_threads(count, threads, task, nullptr);
}

}  // namespace pyrclean
