// src/klu/pattern.h: the KLU pattern cache.
//
// A KluPattern is one sparsity pattern of a general square matrix: its
// triplet index arrays (the key), the CSC assembly with its scatter map, the
// symbolic object from klu_analyze and the numeric cache of its
// factorizations. Everything but the numeric cache is immutable once the
// pattern is published.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "assembly/csc.h"
#include "klu/workspace.h"
#include "shared/numeric_cache.h"
#include "shared/pattern_cache.h"

namespace quorlan {

struct KluNumericHolder;

struct KluPattern : PatternKey {
  CscAssembly csc;
  KluSymbolicPtr symbolic;
  NumericCache<KluNumericHolder> numerics;
};

PatternCache<KluPattern>& klu_pattern_cache();

// The pattern of (rows, cols, count, n), analysed on first sight. On failure
// returns empty with the message in `error` (reported with code 3).
std::shared_ptr<KluPattern> klu_pattern_lookup(const int32_t* rows, const int32_t* cols,
                                               int64_t count, int64_t n, std::string& error);

}  // namespace quorlan
