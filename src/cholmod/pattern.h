// src/cholmod/pattern.h: CHOLMOD pattern records.
//
// A CholPattern is one sparsity pattern: the triplet index arrays it was
// built from (its key), the CSC form of its upper triangle with the scatter
// map (-1 for triplets below the diagonal, whose values never reach
// CHOLMOD), the symbolic factor from cholmod_analyze, and the numeric cache
// of its factorizations. Everything but the numeric cache and the parallel
// factorization's tree (built once, on first use) is immutable once the
// pattern is published.
//
// In front of the shared cache, each thread remembers the pattern it used
// last (CholSolver::pattern_lookup): presenting it again costs two memcmp
// calls, no hash and no lock. The memory is weak, so clearing the cache
// frees the pattern at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "assembly/csc.h"
#include "cholmod/parallel_plan.h"
#include "cholmod/workspace.h"
#include "shared/numeric_cache.h"
#include "shared/pattern_cache.h"

namespace quorlan {

struct CholNumeric;

struct CholPattern : PatternKey {
  CscAssembly upper;  // upper triangle, row <= column
  CholFactorPtr symbolic;
  NumericCache<CholNumeric> numerics;
  // The parallel factorization's tree of this pattern, built on first use.
  mutable PlanTreeSlot parallel_tree;
};

// A cholmod_sparse view of the pattern's upper triangle with the given
// values (max(nnz, 1) doubles); it points into the pattern, nothing is copied.
cholmod_sparse chol_upper_view(const CholPattern& pattern, double* values);

}  // namespace quorlan
