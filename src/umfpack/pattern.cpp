// src/umfpack/pattern.cpp: UMFPACK assembly and symbolic analysis of a new pattern.
#include "umfpack/pattern.h"

#include "ffi/errors.h"
#include "umfpack/solver.h"

namespace quorlan {

std::shared_ptr<UmfPattern> UmfTraits::analyse(const int32_t* rows, const int32_t* cols,
                                               int64_t count, int64_t n, std::string& error) {
  if (!check_triplets(rows, cols, count, n, kPrefix, error)) return nullptr;
  auto pattern = std::make_shared<UmfPattern>();
  pattern->assign_key(rows, cols, count, n);
  if (has_empty_column(rows, cols, count, n, Triangle::kFull, kPrefix, pattern->empty_column)) {
    return pattern;
  }
  if (n == 0) return pattern;  // nothing to analyse (shared/lu_policy.h)
  assemble_csc_indices(rows, cols, count, n, Triangle::kFull, pattern->csc);

  UmfControl control;
  umf_fill_control(control);
  void* symbolic = nullptr;
  const int32_t order = static_cast<int32_t>(n);
  const int status = umfpack_di_symbolic(order, order, pattern->csc.col_ptr.data(),
                                         pattern->csc.row_ind.data(), nullptr, &symbolic,
                                         control.data(), nullptr);
  pattern->symbolic.reset(symbolic);
  // Warnings (positive statuses) count as failures too.
  if (status != UMFPACK_OK || !pattern->symbolic) {
    error = status_message(kPrefix, "umfpack_di_symbolic", status);
    return nullptr;
  }
  return pattern;
}

}  // namespace quorlan
