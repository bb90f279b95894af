// src/module/controls.h: cache and settings controls offered to Python.
//
// They run with the interpreter lock held and may overlap with custom calls
// on XLA's threads; the settings are atomic and the caches lock themselves.
#pragma once

#include <cstdint>

namespace quorlan {

// Numeric-cache capacities per pattern; 0 is stored as 1.
void set_lu_cache_size(uint64_t size);
void set_umf_cache_size(uint64_t size);
// Also trims every cached CHOLMOD pattern's numeric cache to the new size at once.
void set_num_cache_size(uint64_t size);

// CHOLMOD's supernodal field for analyses made from now on (0 simplicial,
// 1 automatic, 2 supernodal); stored unchecked.
void set_supernodal(int32_t setting);

// Numeric factorizations made by all solvers since load (cache hits do not count).
uint64_t factorization_count();

// Symbolic analyses held by all pattern caches.
uint64_t cache_size();

// Drops every cached analysis and factorization and every held factor of
// every solver; earlier factor tokens become stale.
void clear_cache();

// How many times clear_cache has run since load: results kept outside the
// caches (the package's repeated eager calls) last only while it stays put.
uint64_t cache_clears();

}  // namespace quorlan
