// src/klu/copy.h: storage for klu_refactor, copied from a factorization of the same pattern.
//
// KLU offers no copy of a numeric object. klu_refactor needs one that holds
// the pivots, block layout and patterns of L, U and the off-diagonal blocks
// of an earlier factorization; it overwrites every value. The copy reads
// only what a factorization fixed (never Work, which solves write), so its
// source may be solved with by other threads meanwhile.
#pragma once

#include "klu/workspace.h"

namespace quorlan {

// A copy of `source` with its own, uninitialised Work, allocated with KLU's
// allocator so that klu_free_numeric releases it; null when out of memory.
KluNumericPtr klu_copy_numeric(const klu_numeric& source, klu_common& common);

}  // namespace quorlan
