// src/klu/pattern.cpp: KLU assembly and symbolic analysis of a new pattern.
#include "klu/pattern.h"

#include "ffi/errors.h"
#include "klu/ordering.h"
#include "klu/solver.h"

namespace quorlan {

// Returns null only for bad triplets, an ordering KLU cannot serve or a failed analysis. A pattern
// with an empty column or of order 0 is returned without a symbolic object, so callers must check
// for those before using it.
std::shared_ptr<KluPattern> KluTraits::analyse(const int32_t* rows, const int32_t* cols,
                                               int64_t count, int64_t n, std::string& error) {
  if (!check_triplets(rows, cols, count, n, kPrefix, error)) return nullptr;
  if (!klu_check_ordering(n, error)) return nullptr;
  auto pattern = std::make_shared<KluPattern>();
  // The key is set before the early returns, so those patterns carry it too.
  pattern->assign_key(rows, cols, count, n);
  if (has_empty_column(rows, cols, count, n, Triangle::kFull, kPrefix, pattern->empty_column)) {
    return pattern;
  }
  if (n == 0) return pattern;  // nothing to analyse (shared/lu_policy.h)
  assemble_csc_indices(rows, cols, count, n, Triangle::kFull, pattern->csc);

  pattern->symbolic = klu_analyse(static_cast<int32_t>(n), pattern->csc.col_ptr.data(),
                                  pattern->csc.row_ind.data(), error);
  if (!pattern->symbolic) return nullptr;
  pattern->pivots.set_cost(klu_refactor_cost_ratio(*pattern->symbolic));
  const klu_symbolic& symbolic = *pattern->symbolic;
  // COLAMD, natural and given orderings leave the estimates negative.
  if (symbolic.lnz >= 0.0 && symbolic.unz >= 0.0) {
    // One estimate for both factors: 40 entries in L and 50 in U give 90. If either is negative,
    // no estimate is set.
    pattern->pivots.set_estimate(symbolic.lnz + symbolic.unz);
  }
  return pattern;
}

}  // namespace quorlan
