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

PatternCache<UmfPattern>& umf_pattern_cache();

// The pattern of (rows, cols, count, n), analysed on first sight. On failure
// returns empty with the message in `error` (reported with code 3).
std::shared_ptr<UmfPattern> umf_pattern_lookup(const int32_t* rows, const int32_t* cols,
                                               int64_t count, int64_t n, std::string& error);

}  // namespace quorlan
