// src/umfpack/solve.cpp: the UMFPACK solve kernel.
#include "umfpack/solve.h"

#include "umfpack/solver.h"
#include "umfpack/status.h"
#include "umfpack/workspace.h"

namespace quorlan {
namespace {

ffi::Error solve_failed(UmfIndex status) {
  return internal_error(umf_status_message("umfpack_dl_wsolve", status));
}

}  // namespace

// Entry (i, j) of a row-major block sits at i * nrhs + j, while UMFPACK wants each column
// contiguous. With nrhs = 0 the loop does not run and the call succeeds.
ffi::Error umf_solve_into(void* numeric, bool trans, const double* b, int64_t n, int64_t nrhs,
                          double* x) {
  UmfWorkspace& ws = umf_workspace();
  const size_t rows = static_cast<size_t>(n);
  ws.Wi.resize(rows);
  ws.W.resize(rows);
  const UmfIndex sys = trans ? UMFPACK_At : UMFPACK_A;

  // With one right-hand side the row-major block is already a contiguous column, so no copying is
  // needed.
  if (nrhs == 1) {
    const UmfIndex status = umfpack_dl_wsolve(sys, nullptr, nullptr, nullptr, x, b, numeric,
                                              ws.control.data(), nullptr, ws.Wi.data(), ws.W.data());
    return status == UMFPACK_OK ? ffi::Error::Success() : solve_failed(status);
  }

  ws.rhs_column.resize(rows);
  ws.solution_column.resize(rows);
  for (int64_t j = 0; j < nrhs; ++j) {
    // Column j is gathered with stride nrhs. For n = 2, nrhs = 3 and j = 1 this reads b[1] and
    // b[4], and the solution goes back to x[1] and x[4].
    for (int64_t i = 0; i < n; ++i) ws.rhs_column[i] = b[i * nrhs + j];
    const UmfIndex status = umfpack_dl_wsolve(
        sys, nullptr, nullptr, nullptr, ws.solution_column.data(), ws.rhs_column.data(), numeric,
        ws.control.data(), nullptr, ws.Wi.data(), ws.W.data());
    // The solution column is copied to x only after this test, so a failing column leaves its part
    // of x unwritten.
    if (status != UMFPACK_OK) return solve_failed(status);
    for (int64_t i = 0; i < n; ++i) x[i * nrhs + j] = ws.solution_column[i];
  }
  return ffi::Error::Success();
}

}  // namespace quorlan
