// src/shared/compute_once.h: a value computed once, by whoever needs it first.
//
// The first caller computes with no lock held; callers arriving meanwhile
// wait for its outcome (on a shared future, not on the mutex) and get the
// same value or the same error; later callers get the published value at
// the price of a short lock. A failure publishes nothing, so the next caller
// computes again. An exception thrown by the computation reaches the
// computing caller and every waiter, and is not published either.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <mutex>

#include "ffi/errors.h"

namespace quorlan {

template <class T>
class ComputeOnce {
 public:
  using Ptr = std::shared_ptr<const T>;

  // Sets `out` to the value, computing it with compute(T&) -> ffi::Error if
  // no one has; on failure returns that error and leaves `out` empty.
  template <class Compute>
  ffi::Error get(Compute&& compute, Ptr& out) {
    std::promise<Outcome> promise;
    std::shared_future<Outcome> outcome;
    bool mine = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!outcome_.valid()) {
        outcome_ = promise.get_future().share();
        mine = true;
      }
      outcome = outcome_;
    }
    if (mine) run(compute, promise);
    const Outcome& done = outcome.get();  // rethrows the computation's exception
    out = done.value;
    return done.error;
  }

 private:
  struct Outcome {
    Ptr value;
    ffi::Error error;
  };

  template <class Compute>
  void run(Compute& compute, std::promise<Outcome>& promise) {
    try {
      auto value = std::make_shared<T>();
      ffi::Error error = compute(*value);
      if (error.failure()) {
        forget();
        promise.set_value(Outcome{nullptr, std::move(error)});
      } else {
        promise.set_value(Outcome{std::move(value), ffi::Error::Success()});
      }
    } catch (...) {
      forget();
      promise.set_exception(std::current_exception());
    }
  }

  void forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_ = std::shared_future<Outcome>();
  }

  std::mutex mutex_;  // guards outcome_ only; never held while computing or waiting
  std::shared_future<Outcome> outcome_;
};

}  // namespace quorlan
