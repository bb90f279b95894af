// src/umfpack/fill.cpp: one uncached UMFPACK analysis and factorization, reporting its fill.
#include "umfpack/fill.h"

#include "shared/library_threads.h"
#include "umfpack/status.h"
#include "umfpack/strategy.h"

namespace quorlan {

bool umf_measure_fill(const UmfIndex* col_ptr, const UmfIndex* row_ind, const double* values,
                      int64_t n, UmfFill& out, std::string& error) {
  // The same Control array serves the analysis and the factorization, so both run under one set of
  // settings.
  UmfControl control;
  fill_analysis_control(control, col_ptr, row_ind, n);
  std::array<double, UMFPACK_INFO> info{};
  void* symbolic = nullptr;
  UmfIndex status = umfpack_dl_symbolic(n, n, col_ptr, row_ind, nullptr, &symbolic,
                                        control.data(), info.data());
  // Ownership is taken before the status is looked at, so every return below frees the object. A
  // null pointer is fine here, as unique_ptr does not call its deleter on null.
  UmfSymbolicPtr owned_symbolic(symbolic);
  if (status != UMFPACK_OK) {
    error = umf_status_message("umfpack_dl_symbolic", status);
    return false;
  }
  // The strategy is read from what the analysis reports in Info, since Control may only ask for an
  // automatic choice.
  out.symmetric = info[UMFPACK_STRATEGY_USED] == UMFPACK_STRATEGY_SYMMETRIC;
  void* numeric = nullptr;
  LibraryThreads threads;
  status = umfpack_dl_numeric(col_ptr, row_ind, values, symbolic, &numeric, control.data(), nullptr);
  UmfNumericPtr owned_numeric(numeric);
  if (status != UMFPACK_OK) {
    error = umf_status_message("umfpack_dl_numeric", status);
    return false;
  }
  // The entry counts come from the finished numeric object, so they include the effect of
  // pivoting. `lnz` and `unz` in `out` are set only when every call has succeeded.
  UmfIndex lnz = 0, unz = 0, rows = 0, cols = 0, udiag = 0;
  status = umfpack_dl_get_lunz(&lnz, &unz, &rows, &cols, &udiag, numeric);
  if (status != UMFPACK_OK) {
    error = umf_status_message("umfpack_dl_get_lunz", status);
    return false;
  }
  out.lnz = lnz;
  out.unz = unz;
  return true;
}

}  // namespace quorlan
