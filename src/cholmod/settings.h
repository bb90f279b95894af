// src/cholmod/settings.h: process-wide CHOLMOD settings.
//
// All atomic: they may change while solves run on other threads, and each
// operation sees either the old or the new value.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorlan {

// Copied into each thread's Common before analysing: CHOLMOD's 0 simplicial,
// 1 automatic, 2 supernodal; other values are passed on unchanged.
inline std::atomic<int32_t> supernodal_setting{1};

// Validity stamp of every thread's remembered pattern; clear_cache adds 1.
inline std::atomic<uint64_t> pattern_generation{1};

}  // namespace quorlan

namespace quorlan {

// The parallel supernodal factorization (cholmod/parallel_factor.h), a
// companion setting off at load: the most threads one factorization may use
// (0: off, CHOLMOD factors alone; -1: the thread setting of
// shared/library_threads.h; n: n, which the next change of that setting
// replaces by -1), capped by the CPU budget and shared among the library
// calls in flight; the estimated flops below which CHOLMOD still factors;
// and how many factorizations took the parallel path since load.
// Defined in libquorlan_core (cholmod/factorize.cpp), so both extensions see one copy.
extern std::atomic<int32_t> parallel_factor_threads;
extern std::atomic<double> parallel_factor_min_flops;
extern std::atomic<uint64_t> parallel_factorizations;

}  // namespace quorlan
