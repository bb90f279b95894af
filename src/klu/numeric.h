// src/klu/numeric.h: KLU numeric factorizations, their cache and log|det|.
//
// A KluNumericHolder owns one klu_factor result. KLU's solve writes into
// workspace inside the numeric object, so solves on one holder are
// serialised by its `solve_mutex`; solves on different holders run in parallel.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "klu/pattern.h"
#include "klu/workspace.h"
#include "ffi/errors.h"
#include "shared/numeric_cache.h"

namespace quorlan {

struct KluNumericHolder {
  KluNumericPtr numeric;
  std::mutex solve_mutex;
};

// The factorization of `values` (count doubles, one per triplet of the
// pattern): from the pattern's numeric cache, or factored now and filed. On
// failure returns empty with the message in `error` (reported with code 13).
std::shared_ptr<KluNumericHolder> klu_numeric_lookup(const std::shared_ptr<KluPattern>& pattern,
                                                     const double* values, int64_t count,
                                                     std::string& error);

// Rows 0 .. batch - 1 of `values`, each found or factored as
// klu_numeric_lookup would, in parallel, then use(i, holder) for each; the
// error of the lowest failing item.
ffi::Error klu_numeric_batch(const std::shared_ptr<KluPattern>& pattern, const double* values,
                            int64_t count, int64_t batch, const NumericUse<KluNumericHolder>& use);

// ln|det A| = sum ln|Udiag[i]| + sum ln|Rs[i]| (row scale factors, when
// present); no sign. False for a zero or non-finite pivot, scale or sum.
bool klu_log_abs_det(const klu_numeric* numeric, int64_t n, double& out);

}  // namespace quorlan
