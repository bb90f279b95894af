// src/module/controls.cpp: cache and settings controls.
#include "module/controls.h"

#include <atomic>

#include "cholmod/aat.h"
#include "cholmod/complex.h"
#include "cholmod/settings.h"
#include "cholmod/solver.h"
#include "klu/complex.h"
#include "klu/solver.h"
#include "umfpack/complex.h"
#include "umfpack/solver.h"

namespace quorlan {
namespace {

uint64_t at_least_one(uint64_t size) { return size == 0 ? 1 : size; }

std::atomic<uint64_t> clears{0};

}  // namespace

void set_lu_cache_size(uint64_t size) { KluSolver::state().capacity.store(at_least_one(size)); }

void set_umf_cache_size(uint64_t size) { UmfSolver::state().capacity.store(at_least_one(size)); }

void set_num_cache_size(uint64_t size) {
  const uint64_t capacity = at_least_one(size);
  CholSolver::state().capacity.store(capacity);
  CholSolver::state().patterns.for_each([capacity](CholPattern& p) { p.numerics.trim(capacity); });
  trim_aat_patterns(capacity);
}

void set_supernodal(int32_t setting) { supernodal_setting.store(setting); }

uint64_t factorization_count() {
  return CholSolver::state().factorizations.load() + KluSolver::state().factorizations.load() +
         UmfSolver::state().factorizations.load();
}

uint64_t cache_size() {
  return CholSolver::state().patterns.size() + KluSolver::state().patterns.size() +
         UmfSolver::state().patterns.size();
}

void clear_cache() {
  // Threads' remembered patterns stop passing the fast path.
  CholSolver::clear([] { pattern_generation.fetch_add(1); });
  clear_aat_patterns();
  KluSolver::clear([] {});
  UmfSolver::clear([] {});
  // The complex records hold their real analyses: they go too.
  CholComplexSolver::clear([] {});
  KluComplexSolver::clear([] {});
  UmfComplexSolver::clear([] {});
  // Counted once everything is gone, so a result kept before it never passes as kept after it.
  clears.fetch_add(1);
}

uint64_t cache_clears() { return clears.load(); }

}  // namespace quorlan
