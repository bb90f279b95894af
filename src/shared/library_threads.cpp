// src/shared/library_threads.cpp: the per-call thread budget of BLAS and OpenMP.
#include "shared/library_threads.h"

#include <algorithm>
#include <atomic>

// Resolved when the process has these libraries loaded (MKL when the Python
// package preloaded it, libgomp with CHOLMOD, OpenBLAS as the system BLAS),
// null otherwise. MKL's lower-case names are its Fortran interface (arguments
// by reference); these are the C entry points its header maps them to.
extern "C" {
int MKL_Get_Max_Threads(void) __attribute__((weak));
int MKL_Set_Num_Threads_Local(int) __attribute__((weak));
int openblas_get_num_threads(void) __attribute__((weak));
void omp_set_max_active_levels(int) __attribute__((weak));
int omp_get_max_active_levels(void) __attribute__((weak));
}

namespace quorlan {
namespace {

std::atomic<int> calls_in_flight{0};

// The process-wide BLAS thread setting (quorlan.set_blas_threads).
int blas_setting() {
  if (MKL_Get_Max_Threads) return std::max(1, MKL_Get_Max_Threads());
  if (openblas_get_num_threads) return std::max(1, openblas_get_num_threads());
  return 1;
}

}  // namespace

LibraryThreads::LibraryThreads() {
  const int active = calls_in_flight.fetch_add(1) + 1;
  count_ = std::max(1, blas_setting() / active);
  if (MKL_Set_Num_Threads_Local) previous_mkl_ = MKL_Set_Num_Threads_Local(count_);
  // Level 0 makes every OpenMP team this thread opens a team of one. The
  // thread's own level comes back afterwards: it may run the caller's OpenMP code.
  if (omp_set_max_active_levels && omp_get_max_active_levels) {
    previous_levels_ = omp_get_max_active_levels();
    omp_set_max_active_levels(count_ > 1 ? std::max(1, previous_levels_) : 0);
  }
}

LibraryThreads::~LibraryThreads() {
  if (MKL_Set_Num_Threads_Local) MKL_Set_Num_Threads_Local(previous_mkl_);
  if (previous_levels_ >= 0) omp_set_max_active_levels(previous_levels_);
  calls_in_flight.fetch_sub(1);
}

}  // namespace quorlan
