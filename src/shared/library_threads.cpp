// src/shared/library_threads.cpp: the per-call thread budget of BLAS and OpenMP.
#include "shared/library_threads.h"

#include <algorithm>
#include <atomic>

#include "blas/binding.h"

// libgomp, which CHOLMOD loads; null when a build of CHOLMOD without OpenMP runs.
extern "C" {
void omp_set_max_active_levels(int) __attribute__((weak));
int omp_get_max_active_levels(void) __attribute__((weak));
}

namespace quorlan {
namespace {

std::atomic<int> calls_in_flight{0};

// The bound library's process-wide setting (quorlan.set_blas_threads).
int blas_setting() { return std::max(1, blas::threads()); }

}  // namespace

LibraryThreads::LibraryThreads() {
  const int active = calls_in_flight.fetch_add(1) + 1;
  count_ = std::max(1, blas_setting() / active);
  previous_local_ = blas::set_local_threads(count_);
  // Level 0 makes every OpenMP team this thread opens a team of one. The
  // thread's own level comes back afterwards: it may run the caller's OpenMP code.
  if (omp_set_max_active_levels && omp_get_max_active_levels) {
    previous_levels_ = omp_get_max_active_levels();
    omp_set_max_active_levels(count_ > 1 ? std::max(1, previous_levels_) : 0);
  }
}

LibraryThreads::~LibraryThreads() {
  if (previous_local_ >= 0) blas::set_local_threads(previous_local_);
  if (previous_levels_ >= 0) omp_set_max_active_levels(previous_levels_);
  calls_in_flight.fetch_sub(1);
}

int library_calls_in_flight() { return std::max(1, calls_in_flight.load()); }

OneBlasThread::OneBlasThread() {
  previous_local_ = blas::set_local_threads(1);
  if (omp_set_max_active_levels && omp_get_max_active_levels) {
    previous_levels_ = omp_get_max_active_levels();
    omp_set_max_active_levels(0);
  }
}

OneBlasThread::~OneBlasThread() {
  if (previous_local_ >= 0) blas::set_local_threads(previous_local_);
  if (previous_levels_ >= 0) omp_set_max_active_levels(previous_levels_);
}

}  // namespace quorlan
