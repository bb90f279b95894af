// src/klu/pattern.h: the KLU pattern cache.
//
// A KluPattern is one sparsity pattern of a general square matrix: its
// triplet index arrays (the key), the CSC assembly with its scatter map, the
// symbolic object from klu_analyze and the numeric cache of its
// factorizations, and the pivots refactorization reuses (klu/refactor.h).
// Everything but the numeric cache and the pivot slot is immutable once the
// pattern is published.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "assembly/csc.h"
#include "klu/holder.h"
#include "klu/refactor.h"
#include "klu/workspace.h"
#include "shared/numeric_cache.h"
#include "shared/pattern_cache.h"

namespace quorlan {

struct KluPattern : PatternKey {
  CscAssembly csc;
  KluSymbolicPtr symbolic;
  NumericCache<KluNumericHolder> numerics;
  mutable KluPivotSlot pivots;  // klu/refactor.h; locks itself
};

}  // namespace quorlan
