// src/umfpack/pattern.cpp: UMFPACK assembly and symbolic analysis of a new pattern.
#include "umfpack/pattern.h"

#include "ffi/errors.h"
#include "umfpack/ordering.h"
#include "umfpack/solver.h"
#include "umfpack/status.h"
#include "umfpack/strategy.h"

namespace quorlan {

// Triplets and ordering request are checked before any allocation. A null result comes with
// `error` set, while a pattern without a symbolic object is still a valid result.
std::shared_ptr<UmfPattern> UmfTraits::analyse(const int32_t* rows, const int32_t* cols,
                                               int64_t count, int64_t n, std::string& error) {
  if (!check_triplets(rows, cols, count, n, kPrefix, error)) return nullptr;
  if (!umf_check_ordering(n, error)) return nullptr;
  auto pattern = std::make_shared<UmfPattern>();
  // The key is set before the early returns below, so the patterns returned without an analysis
  // carry it too.
  pattern->assign_key(rows, cols, count, n);
  // A column without entries makes the matrix singular whatever its values, so the analysis is
  // skipped. UmfTraits::factor calls may_factor before it uses the symbolic object.
  if (has_empty_column(rows, cols, count, n, Triangle::kFull, kPrefix, pattern->empty_column)) {
    return pattern;
  }
  if (n == 0) return pattern;  // nothing to analyse (shared/lu_policy.h)
  assemble_csc_indices(rows, cols, count, n, Triangle::kFull, pattern->csc);

  pattern->col_ptr.assign(pattern->csc.col_ptr.begin(), pattern->csc.col_ptr.end());
  pattern->row_ind.assign(pattern->csc.row_ind.begin(), pattern->csc.row_ind.end());

  UmfControl control;
  // The settings are derived from the pattern itself, so the 64-bit index arrays must be filled
  // first.
  fill_analysis_control(control, pattern->col_ptr.data(), pattern->row_ind.data(), n);
  pattern->symbolic = umf_analyse(n, pattern->col_ptr.data(), pattern->row_ind.data(), control,
                                  error);
  if (!pattern->symbolic) return nullptr;
  return pattern;
}

}  // namespace quorlan
