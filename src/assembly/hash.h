// src/assembly/hash.h: the 64-bit keys of the pattern and numeric caches.
//
// FNV-1a constants, mixed a 64-bit word at a time. A key only narrows the
// search: every cache confirms a hit by comparing the arrays in full.
#pragma once

#include <cstdint>

namespace quorlan {

// Key of a sparsity pattern: seeded by n, then the row and the column index
// arrays (count int32 each) as little-endian bytes.
uint64_t pattern_hash(const int32_t* rows, const int32_t* cols, int64_t count, int64_t n);

// Key of a value array: the raw IEEE-754 bits of count doubles (0.0 and -0.0 differ).
uint64_t value_hash(const double* values, int64_t count);

}  // namespace quorlan
