// src/cholmod/shifted.h: factorizations of A + beta I, A A' and A A' + beta I.
//
// The factorization adds the shift itself (cholmod_factorize_p, or the
// parallel kernel for a large A + beta I), so the shifted matrix is never
// assembled and a pattern keeps one analysis for every beta. A shifted
// factorization is filed in its pattern's numeric cache under the
// values followed by beta: count + 1 doubles, which never equal the count
// doubles of an unshifted entry, so beta = 0 given here and the plain call
// are different entries of one cache. Held shifted factors are ordinary
// CHOLMOD held factors: the token targets solve with them and take their
// ln det.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cholmod/numeric.h"
#include "cholmod/pattern.h"
#include "ffi/buffers.h"

namespace quorlan {

// How the pattern's CSC arrays (CholPattern::upper) are handed to CHOLMOD.
struct CholForm {
  int64_t nrow;   // the pattern's order
  int64_t ncol;   // nrow for a symmetric matrix, A's columns for A A'
  int stype;      // 1: symmetric, upper triangle stored; 0: A of A A'
};

// The factorization of the form's matrix with `values` (one per triplet of
// the pattern) plus beta I: from the pattern's numeric cache, or factored now
// and filed. Empty on failure, with the message in `error` (code 13).
std::shared_ptr<CholNumeric> chol_shifted_lookup(const std::shared_ptr<CholPattern>& pattern,
                                                 const CholForm& form, const double* values,
                                                 int64_t count, double beta, std::string& error);

// beta as the shifted targets take it: a buffer of one finite double.
ffi::Error read_beta(const F64Buffer& beta, double& out);

// Targets on A + beta I, A symmetric by its upper triangle, beta a one-element operand:
//   shifted_solve:  (Ai, Aj, Ax, beta, b) -> x, attribute "mode" (0..8)
//   shifted_logdet: (Ai, Aj, Ax, beta) -> logdet, attribute "n"
//   shifted_factor: (Ai, Aj, Ax, beta) -> token, attribute "n"
//   shifted_selinv: (Ai, Aj, Ax, beta) -> (inverse entries at the triplets, trace of the
//                   inverse), attribute "n"
ffi::Error shifted_solve_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer beta,
                                F64Buffer b, F64Result x, int64_t mode) noexcept;
ffi::Error shifted_logdet_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer beta,
                                 F64Result logdet, int64_t n) noexcept;
ffi::Error shifted_factor_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer beta,
                                 I64Result token, int64_t n) noexcept;
// Batched, one shifted matrix per item on one pattern (Ax (nnz) shared by all items or
// (batch, nnz), beta (batch)); items run in parallel and the lowest failing one is reported:
//   shifted_solve_batched:  (Ai, Aj, Ax, beta, b (batch, n[, nrhs])) -> x, attribute "mode"
//   shifted_logdet_batched: (Ai, Aj, Ax, beta) -> logdet (batch), attribute "n"
ffi::Error shifted_solve_batched_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer beta,
                                        F64Buffer b, F64Result x, int64_t mode) noexcept;
ffi::Error shifted_logdet_batched_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer beta,
                                         F64Result logdet, int64_t n) noexcept;
ffi::Error shifted_selinv_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer beta,
                                 F64Result inv_entries, F64Result trace, int64_t n) noexcept;

}  // namespace quorlan
