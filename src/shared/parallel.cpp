// src/shared/parallel.cpp: CPU budget and the worker pool behind parallel_for.
#include "shared/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shared/float_modes.h"

namespace quorlan {
namespace {

int affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) {
    return std::max(1u, std::thread::hardware_concurrency());
  }
  return std::max(1, CPU_COUNT(&set));
}

// cgroup v2 "cpu.max" holds "<quota> <period>" or "max <period>"; v1 splits them in two files.
int quota_cpus() {
  long long quota = -1;
  long long period = 0;
  std::ifstream v2("/sys/fs/cgroup/cpu.max");
  std::string first;
  if (v2 >> first >> period) {
    if (first == "max") return 0;
    quota = std::stoll(first);
  } else {
    std::ifstream q("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
    std::ifstream p("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    if (!(q >> quota) || !(p >> period)) return 0;
  }
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<int>(std::max(1LL, (quota + period - 1) / period));
}

int compute_budget() {
  int cpus = affinity_cpus();
  try {
    const int quota = quota_cpus();
    if (quota > 0) cpus = std::min(cpus, quota);
  } catch (...) {
    // An unreadable quota leaves the affinity count.
  }
  return std::max(1, cpus);
}

// A loop in progress. Workers hold it by shared_ptr: one that starts after the
// caller has returned finds no item left and never touches `body`.
struct Loop {
  const std::function<void(int64_t)>* body;
  int64_t count;
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> finished{0};
  std::mutex mutex;
  std::condition_variable all_done;

  void work() {
    for (int64_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      (*body)(i);
      if (finished.fetch_add(1) + 1 == count) {
        std::lock_guard<std::mutex> lock(mutex);
        all_done.notify_all();
      }
    }
  }

  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    all_done.wait(lock, [this] { return finished.load() == count; });
  }
};

class WorkerPool {
 public:
  explicit WorkerPool(int threads) {
    for (int t = 0; t < threads; ++t) std::thread([this] { serve(); }).detach();
  }

  void post(std::shared_ptr<Loop> loop) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(loop));
    }
    ready_.notify_one();
  }

 private:
  void serve() {
    for (;;) {
      std::shared_ptr<Loop> loop;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        loop = std::move(queue_.front());
        queue_.pop_front();
      }
      // A worker inherits the modes of the thread that started the pool.
      IeeeDenormals modes;
      loop->work();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Loop>> queue_;
};

// Started on first use and never destroyed: workers may be inside a solver
// library when the process exits, and joining them from a static destructor
// could wait forever.
WorkerPool& pool() {
  static WorkerPool* workers = new WorkerPool(cpu_budget() - 1);
  return *workers;
}

}  // namespace

int cpu_budget() {
  static const int budget = compute_budget();
  return budget;
}

void parallel_for(int64_t count, const std::function<void(int64_t)>& body) {
  const int64_t helpers = std::min<int64_t>(count, cpu_budget()) - 1;
  if (helpers <= 0) {
    for (int64_t i = 0; i < count; ++i) body(i);
    return;
  }
  std::shared_ptr<Loop> loop;
  try {
    loop = std::make_shared<Loop>();
    loop->body = &body;
    loop->count = count;
    WorkerPool& workers = pool();
    for (int64_t h = 0; h < helpers; ++h) workers.post(loop);
  } catch (...) {
    // No pool or no memory for it: whatever was posted helps, the caller does the rest.
    if (!loop) {
      for (int64_t i = 0; i < count; ++i) body(i);
      return;
    }
  }
  loop->work();
  loop->wait();
}

}  // namespace quorlan
