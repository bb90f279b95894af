// src/shared/batch.h: batch items in parallel, reported as a loop in item order would.
//
// A batched call stops at its first failing item. Run in parallel, items
// after a failure may already be done when it is found; they are skipped once
// it is known, and the error reported is always that of the lowest failing
// item, whichever thread met it first.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "ffi/errors.h"
#include "shared/parallel.h"

namespace quorlan {

class FirstFailure {
 public:
  explicit FirstFailure(int64_t count) : index_(count) {}

  // True when an item before i has failed: i need not run.
  bool beyond(int64_t i) const { return i > index_.load(); }

  void record(int64_t i, ffi::Error error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (i >= index_.load()) return;
    index_.store(i);
    error_ = std::move(error);
  }

  // The lowest failing item, or the count given at construction.
  int64_t index() const { return index_.load(); }
  ffi::Error take() { return std::move(error_); }

 private:
  std::atomic<int64_t> index_;
  std::mutex mutex_;
  ffi::Error error_;
};

// Runs item(i) -> ffi::Error for every i in [0, count) across the pool and
// records failures (exceptions become code-13 errors with `prefix`).
template <class Item>
void run_items(const char* prefix, int64_t count, FirstFailure& failure, Item&& item) {
  parallel_for(count, [&](int64_t i) {
    if (failure.beyond(i)) return;
    ffi::Error error = guard(prefix, [&]() -> ffi::Error { return item(i); });
    if (error.failure()) failure.record(i, std::move(error));
  });
}

}  // namespace quorlan
