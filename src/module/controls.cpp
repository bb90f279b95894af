// src/module/controls.cpp: cache and settings controls.
#include "module/controls.h"

#include "cholmod/settings.h"
#include "cholmod/solver.h"
#include "klu/settings.h"
#include "klu/solver.h"
#include "umfpack/settings.h"
#include "umfpack/solver.h"

namespace quorlan {
namespace {

uint64_t at_least_one(uint64_t size) { return size == 0 ? 1 : size; }

}  // namespace

void set_lu_cache_size(uint64_t size) { lu_cache_size.store(at_least_one(size)); }

void set_umf_cache_size(uint64_t size) { umf_cache_size.store(at_least_one(size)); }

void set_num_cache_size(uint64_t size) {
  const uint64_t capacity = at_least_one(size);
  num_cache_size.store(capacity);
  chol_pattern_cache().for_each([capacity](CholPattern& p) { p.numerics.trim(capacity); });
}

void set_supernodal(int32_t setting) { supernodal_setting.store(setting); }

uint64_t factorization_count() {
  return chol_factorizations.load() + klu_factorizations.load() + umf_factorizations.load();
}

uint64_t cache_size() {
  return chol_pattern_cache().size() + klu_pattern_cache().size() + umf_pattern_cache().size();
}

void clear_cache() {
  chol_pattern_cache().clear([] {
    // Threads' remembered patterns stop passing the fast path.
    pattern_generation.fetch_add(1);
    chol_registry().clear();
  });
  klu_pattern_cache().clear([] { klu_registry().clear(); });
  umf_pattern_cache().clear([] { umf_registry().clear(); });
}

}  // namespace quorlan
