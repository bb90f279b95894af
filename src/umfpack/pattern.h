// src/umfpack/pattern.h: the UMFPACK pattern cache.
//
// A UmfPattern is one sparsity pattern of a general square matrix: its
// triplet index arrays (the key), the CSC assembly with its scatter map, the
// symbolic object from umfpack_di_symbolic and the numeric cache of its
// factorizations. Everything but the numeric cache is immutable once the
// pattern is published.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "assembly/csc.h"
#include "shared/numeric_cache.h"
#include "shared/pattern_cache.h"
#include "umfpack/workspace.h"

namespace quorlan {

struct UmfNumericHolder;

struct UmfPattern : PatternKey {
  CscAssembly csc;
  UmfSymbolicPtr symbolic;
  NumericCache<UmfNumericHolder> numerics;
};

}  // namespace quorlan
