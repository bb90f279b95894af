// src/umfpack/pattern.h: the UMFPACK pattern cache.
//
// A UmfPattern is one sparsity pattern of a general square matrix: its
// triplet index arrays (the key), the CSC assembly with its scatter map and
// 64-bit copies of its index arrays (umfpack/workspace.h), the symbolic
// object from umfpack_dl_symbolic and the numeric cache of its
// factorizations. Everything but the numeric cache is immutable once the
// pattern is published.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "assembly/csc.h"
#include "shared/numeric_cache.h"
#include "shared/pattern_cache.h"
#include "umfpack/workspace.h"

namespace quorlan {

struct UmfNumericHolder;

struct UmfPattern : PatternKey {
  CscAssembly csc;
  std::vector<UmfIndex> col_ptr;  // csc.col_ptr, 64-bit
  std::vector<UmfIndex> row_ind;  // csc.row_ind, 64-bit
  UmfSymbolicPtr symbolic;
  NumericCache<UmfNumericHolder> numerics;
};

}  // namespace quorlan
