// src/klu/solve.h: the KLU solve kernel.
//
// Solves A x = b, or A' x = b when `trans` is set, for an n x nrhs row-major
// block b, writing the row-major solution to x. The block is copied into the
// thread's column-major scratch, solved there in place under the holder's
// solve mutex, and copied out.
#pragma once

#include <cstdint>

#include "ffi/errors.h"
#include "klu/numeric.h"
#include "klu/pattern.h"

namespace quorlan {

// Returns success or code 13 "quorlan(klu): klu_solve failed (status s)"
// (for the transposed solve too); x is written only on success.
ffi::Error klu_solve_into(const KluPattern& pattern, KluNumericHolder& holder, bool trans,
                          const double* b, int64_t n, int64_t nrhs, double* x);

}  // namespace quorlan
