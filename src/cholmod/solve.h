// src/cholmod/solve.h: the CHOLMOD solve kernel.
//
// Solves system `mode` (CHOLMOD's sys codes 0..8: A, LDL', LD, DL', L, L', D,
// P, P') with a numeric factor for an n x nrhs row-major block b, writing the
// row-major solution to x. The factor is only read. A single right-hand side
// is handed to CHOLMOD in place; a wider block is transposed into the
// thread's scratch. Callers check the mode range and shapes, an n equal to
// the factor's order included (CHOLMOD would only return a bare status).
#pragma once

#include <cstdint>

#include "cholmod.h"
#include "ffi/errors.h"

namespace quorlan {

// A column-major n x nrhs block of doubles (CHOLMOD_REAL) or complex doubles
// (CHOLMOD_COMPLEX) as a CHOLMOD dense matrix, in place: CHOLMOD reads or
// writes `values` and never frees them.
cholmod_dense chol_dense_view(void* values, int64_t n, int64_t nrhs, int xtype);

// Returns success or code 13 "quorlan: cholmod_solve failed (status s)"; x is
// written only on success.
ffi::Error chol_solve_into(const cholmod_factor* factor, int mode, const double* b, int64_t n,
                           int64_t nrhs, double* x);

}  // namespace quorlan
