// src/shared/library_threads.h: the one thread setting, and how one solver-library call spends it.
//
// The setting is the most threads one call may use. Calls in flight divide
// it (never below one each, never above the CPUs the process may use), so
// only a call alone on an idle machine gets all of it, and concurrent calls
// (XLA's threads, batch items on the worker pool) never oversubscribe.
//
// How a call spends its share depends on the thread rule, a companion
// setting off at load:
//   off  every CHOLMOD and UMFPACK call gives its whole share to the BLAS
//        (the bound BLAS's thread-local count for MKL, CHOLMOD's OpenMP
//        teams; OpenBLAS has only its process-wide count, the whole setting);
//   on   the library runs its BLAS on one thread, and the BLAS's
//        process-wide count is one: threaded BLAS made CHOLMOD's own
//        factorizations below the parallel kernel's floor, its cache-hit
//        solves and UMFPACK's factorizations of 3-D matrices no faster or
//        slower (benchmarks/bench_blas_threads.py). The share goes where it
//        pays: a large supernodal Cholesky factorization spends it on the
//        worker pool (cholmod/factorize.h).
// The setting starts at the bound BLAS's own variable when it is set
// (MKL_NUM_THREADS or OMP_NUM_THREADS for MKL, OPENBLAS_NUM_THREADS or
// OMP_NUM_THREADS otherwise), else at 1; the package sets default_threads().
#pragma once

namespace quorlan {

// The default when no variable is set: min(kDefaultThreads, the CPU budget).
inline constexpr int kDefaultThreads = 8;

// The setting, at least 1.
int thread_setting();
// Stores `threads` (>= 1) and applies it to the bound BLAS's process-wide count.
void set_thread_setting(int threads);
// The variable's value when one is set, else min(kDefaultThreads, cpu_budget()).
int default_threads();

bool thread_rule();
void set_thread_rule(bool on);

// Counts one library call in flight for its lifetime and gives the calling
// thread's BLAS and OpenMP teams the threads the rule allows it.
class LibraryThreads {
 public:
  LibraryThreads();
  ~LibraryThreads();
  LibraryThreads(const LibraryThreads&) = delete;
  LibraryThreads& operator=(const LibraryThreads&) = delete;

  // Threads the library itself runs on in this call (its BLAS, its OpenMP
  // teams, CHOLMOD 7.x's nthreads_max), at least 1.
  int count() const { return count_; }
  // Threads this call may use in all (its share), at least 1.
  int share() const { return share_; }

 private:
  int share_ = 1;
  int count_ = 1;
  int previous_local_ = -1;   // the BLAS's thread-local count before, 0 = none set, -1 = none kept
  int previous_levels_ = -1;  // the thread's OpenMP active levels before, -1 = not changed
};

// Library calls in flight now (each LibraryThreads scope counts one), at least 1.
int library_calls_in_flight();

// The share of one call among those in flight now: min(setting, CPU budget)
// divided by them, at least 1.
int thread_share();

// Holds the calling thread's BLAS (MKL's thread-local count) and OpenMP teams
// at one thread, for work that spreads over threads of its own.
class OneBlasThread {
 public:
  OneBlasThread();
  ~OneBlasThread();
  OneBlasThread(const OneBlasThread&) = delete;
  OneBlasThread& operator=(const OneBlasThread&) = delete;

 private:
  int previous_local_ = -1;
  int previous_levels_ = -1;
};

}  // namespace quorlan
