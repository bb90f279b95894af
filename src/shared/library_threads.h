// src/shared/library_threads.h: how many threads one solver-library call may use.
//
// CHOLMOD and UMFPACK spend their factorizations in BLAS, and CHOLMOD opens
// OpenMP teams of its own. Under concurrent calls (XLA's threads, batch items
// on the worker pool) every extra thread per call only oversubscribes the
// CPU, so a call gets the BLAS thread setting (one by default) divided by the
// number of library calls in flight, and never less than one. The scope
// applies that to the calling thread: the bound BLAS's thread-local count (MKL), CHOLMOD's
// OpenMP teams (libgomp's active levels of this thread), and, for CHOLMOD
// 7.x, the Common's nthreads_max. A single large factorization on an idle
// machine therefore gets every thread the user allowed.
#pragma once

namespace quorlan {

class LibraryThreads {
 public:
  LibraryThreads();
  ~LibraryThreads();
  LibraryThreads(const LibraryThreads&) = delete;
  LibraryThreads& operator=(const LibraryThreads&) = delete;

  // Threads this call may use, at least 1.
  int count() const { return count_; }

 private:
  int count_ = 1;
  int previous_local_ = -1;   // the BLAS's thread-local count before, 0 = none set, -1 = none kept
  int previous_levels_ = -1;  // the thread's OpenMP active levels before, -1 = not changed
};

// Library calls in flight now (each LibraryThreads scope counts one).
int library_calls_in_flight();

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
