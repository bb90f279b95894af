// src/cholmod/workspace.h: per-thread CHOLMOD workspace and factor ownership.
//
// A cholmod_common must never be used by two threads at once, and XLA runs
// custom calls on several threads, so every thread owns a CholWorkspace: its
// Common plus scratch arrays and solve handles reused from call to call, and
// the pattern it used last. The Common is started on the thread's first
// CHOLMOD operation and finished when the thread exits.
//
// Factors are shared between threads (caches, held factors) and may die on
// any of them, so they are always freed with a temporary Common of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cholmod.h"

namespace quorlan {

struct CholPattern;

struct CholWorkspace {
  cholmod_common common{};
  bool started = false;
  std::vector<double> values_scratch;  // CSC values of the factorization in progress
  cholmod_dense* solve_x = nullptr;    // X, Y, E handles of cholmod_solve2; CHOLMOD
  cholmod_dense* solve_y = nullptr;    // allocates and resizes them, they persist
  cholmod_dense* solve_e = nullptr;
  std::vector<double> rhs_scratch;     // column-major copy of a multi-column b
  std::vector<double> chain_scratch_even;
  std::vector<double> chain_scratch_odd;
  // Fast path of the pattern lookup. Only a weak reference: clear_cache must
  // free a pattern and its factorizations at once, not when this thread next
  // calls CHOLMOD.
  std::weak_ptr<CholPattern> last_pattern;
  uint64_t last_pattern_generation = 0;

  CholWorkspace() = default;
  CholWorkspace(const CholWorkspace&) = delete;
  CholWorkspace& operator=(const CholWorkspace&) = delete;
  ~CholWorkspace();
};

// The calling thread's workspace, not necessarily started (enough for the
// pattern fast path, which touches no CHOLMOD state).
CholWorkspace& chol_thread_workspace();

// The calling thread's workspace with its Common started.
CholWorkspace& chol_workspace();

// Stores the current supernodal setting into the workspace's Common.
void apply_supernodal_setting(CholWorkspace& ws);

// Lets CHOLMOD's own OpenMP teams use `threads` threads (SuiteSparse 7.x
// reads the Common; 5.x teams are capped per thread by LibraryThreads).
void apply_thread_count(CholWorkspace& ws, int threads);

// Frees a factor on whatever thread runs it, with a temporary Common.
void free_factor_anywhere(cholmod_factor* factor);

// Frees a sparse matrix made within one call, with that thread's Common.
struct CholSparseDeleter {
  cholmod_common* common;
  void operator()(cholmod_sparse* sparse) const { cholmod_free_sparse(&sparse, common); }
};
using CholSparsePtr = std::unique_ptr<cholmod_sparse, CholSparseDeleter>;

struct CholFactorDeleter {
  void operator()(cholmod_factor* factor) const { free_factor_anywhere(factor); }
};
using CholFactorPtr = std::unique_ptr<cholmod_factor, CholFactorDeleter>;

}  // namespace quorlan
