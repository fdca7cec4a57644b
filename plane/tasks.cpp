#include "plane/tasks.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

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

// The threads of a call come from one pool kept for the whole process. A call posts a job that
// wants up to threads - 1 helpers and works on it itself; idle pool threads join it while it is
// posted; the call withdraws it once every task has been taken and waits only for the helpers
// that joined. So a call never waits for a thread that is busy elsewhere (nested and concurrent
// calls share the pool without deadlock), and the pool never holds more threads than the most
// helpers one call has asked for. Pool threads wait on a condition variable: an idle pool takes
// no processor time.
class Pool {
 public:
  // The pool of this process (a child made by fork() gets a new one: the parent's threads are
  // not in it). Never destroyed: its threads sleep until the process ends.
  static Pool& get() {
    static std::atomic<Pool*> current{nullptr};
    Pool* pool = current.load();
    const pid_t self = getpid();
    while (!pool || pool->pid_ != self) {
      Pool* fresh = new Pool(self);
      if (current.compare_exchange_strong(pool, fresh)) return *fresh;
      delete fresh;
    }
    return *pool;
  }

  // Runs `run` on the calling thread (as index 0) and on up to `helpers` pool threads.
  void run(TaskRun& run, int helpers) {
    Job job{&run, helpers};
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(&job);
      grow(helpers);
    }
    for (int k = 0; k < helpers; ++k) wake_.notify_one();
    run.work(0);
    std::unique_lock<std::mutex> lock(mutex_);
    const auto posted = std::find(jobs_.begin(), jobs_.end(), &job);
    if (posted != jobs_.end()) jobs_.erase(posted);
    finished_.wait(lock, [&] { return job.active == 0; });
  }

 private:
  struct Job {
    TaskRun* run;
    int wanted;      // helpers it may still take
    int joined = 0;  // helpers that took it: they are indices 1 .. joined
    int active = 0;  // helpers still working on it
  };

  explicit Pool(pid_t pid) : pid_(pid) {}

  // Starts threads until `helpers` of them are idle, the pool holds as many threads as the most
  // helpers one call has asked for (calls made on pool threads take what is idle) or the
  // system refuses one. Holds mutex_.
  void grow(int helpers) {
    most_ = std::max(most_, helpers);
    while (idle_ < helpers && size_ < most_) {
      try {
        std::thread(&Pool::serve, this).detach();
      } catch (const std::exception&) {  // no thread to be had (system_error, bad_alloc)
        return;  // the threads there are and the callers share the tasks
      }
      ++idle_;
      ++size_;
    }
  }

  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      Job& job = *jobs_.front();
      const int index = ++job.joined;
      if (job.joined == job.wanted) jobs_.pop_front();
      ++job.active;
      --idle_;
      lock.unlock();
      job.run->work(index);
      lock.lock();
      ++idle_;
      if (--job.active == 0) finished_.notify_all();
    }
  }

  const pid_t pid_;
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::deque<Job*> jobs_;
  int idle_ = 0;  // threads waiting for a job (those being started included)
  int size_ = 0;  // threads started
  int most_ = 0;  // the most helpers one call has asked for
};

void run_on_threads(int count, int threads, const std::function<void(int, int)>& task,
                    const std::function<void(int)>* inOrder) {
  TaskRun run(count, task, inOrder);
  const int helpers = std::min(threads, count) - 1;
  if (helpers > 0)
    Pool::get().run(run, helpers);
  else
    run.work(0);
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
