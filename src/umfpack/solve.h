// src/umfpack/solve.h: the UMFPACK solve kernel.
//
// Solves A x = b, or A' x = b when `trans` is set, for an n x nrhs row-major
// block b, writing the row-major solution to x. UMFPACK solves one column
// per call: a single right-hand side goes straight from b to x, a block
// column by column through the thread's column arrays. No lock is taken.
// n must be the factor's order (UMFPACK takes no leading dimension).
#pragma once

#include <cstdint>

#include "ffi/errors.h"

namespace quorlan {

// Returns success or code 13 "quorlan(umfpack): umfpack_dl_wsolve failed (status s; ...)"
// (for the transposed solve too). Columns before a failing one stay written.
ffi::Error umf_solve_into(void* numeric, bool trans, const double* b, int64_t n, int64_t nrhs,
                          double* x);

}  // namespace quorlan
