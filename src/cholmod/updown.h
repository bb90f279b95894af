// src/cholmod/updown.h: solves with A + C C' or A - C C' from A's cached factor.
//
// The cached factorization of A stays untouched: each call copies A's
// simplicial LDL' form, applies the rank-k modification to the copy with
// cholmod_updown, takes its log-determinant and solves with it.
#pragma once

#include <cstdint>

#include "cholmod/workspace.h"
#include "ffi/buffers.h"

namespace quorlan {

// Code 13 naming the first entry of C (row-major n x k) that is NaN or Inf.
ffi::Error check_finite_columns(const double* c, int64_t n, int64_t k);

// Applies + C C' (`update`) or - C C' to `factor`, a private simplicial LDL'
// factor, with the thread's workspace; C is row-major n x k in the matrix's
// own numbering. Code 13 when CHOLMOD fails.
ffi::Error chol_modify_factor(cholmod_factor* factor, const double* c, int64_t n, int64_t k,
                              bool update, CholWorkspace& ws);

// Target: (Ai, Aj, Ax, C (n, k), b (n) or (n, nrhs)) -> (x like b, logdet),
// attributes "mode" (0..8) and "downdate" (0: A + C C', else A - C C').
ffi::Error updown_solve_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer C, F64Buffer b,
                               F64Result x, F64Result logdet, int64_t mode,
                               int64_t downdate) noexcept;

}  // namespace quorlan
