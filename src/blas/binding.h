// src/blas/binding.h: the one BLAS and LAPACK this process's solver calls reach, and its threads.
//
// Bound once, before the first library call, by whichever extension module
// initialises first: MKL's runtime (the mkl wheel) when its path is given and
// it loads, else the system's libblas.so.3 and liblapack.so.3. A call that
// arrives unbound binds the system libraries. The library's process-wide
// thread count starts at one unless its own variable is set (MKL_NUM_THREADS
// or OMP_NUM_THREADS for MKL, OPENBLAS_NUM_THREADS or OMP_NUM_THREADS for
// OpenBLAS); shared/library_threads.h holds quorlan's setting built on it.
#pragma once

#include <string>
#include <vector>

#include "blas/routines.h"

namespace quorlan::blas {

// Binds MKL at `mkl_path` (empty: none) or the system libraries; later calls do nothing.
void bind(const std::string& mkl_path);
bool bound();

// The bound entry points (binding the system libraries if nothing is bound yet).
const Routines& routines();

// "mkl", "openblas" or "other".
const std::string& vendor();
// The file dgemm_ is bound to, and every file a routine is bound to (sorted).
const std::string& path();
const std::vector<std::string>& libraries();

// Whether the bound library has a thread count (MKL, OpenBLAS).
bool has_threads();
// Sets its process-wide count; false when it has none.
bool set_threads(int count);
// This thread's own count for MKL (returns the previous one, 0 = none); -1 elsewhere.
int set_local_threads(int count);
// The thread count the user's variables ask of the bound library (the first
// of MKL_NUM_THREADS, OMP_NUM_THREADS for MKL; OPENBLAS_NUM_THREADS,
// OMP_NUM_THREADS otherwise) read at binding; 0 when none is set to a count >= 1.
int requested_threads();

}  // namespace quorlan::blas
