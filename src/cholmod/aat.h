// src/cholmod/aat.h: Cholesky factorizations of A A' + beta I from a rectangular A.
//
// A is m x k, given by triplets (every triplet counts; rows < m, columns <
// k). CHOLMOD analyses and factors A A' from A itself (an unsymmetric
// matrix, stype 0), so A A' is never formed. These patterns have their own
// cache, apart from the symmetric patterns of the same triplets, keyed by
// the triplets and m. A A' does not depend on trailing empty columns, so a
// pattern is analysed with as many columns as its largest column index
// needs and serves every k above that. Factorizations are filed in the
// pattern's numeric cache under (values, beta) (cholmod/shifted.h); held
// ones live in the CHOLMOD registry, so the CHOLMOD token targets solve with
// them and take their ln det.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cholmod/pattern.h"
#include "ffi/buffers.h"
#include "shared/solver.h"

namespace quorlan {

struct CholAatPattern : CholPattern {
  int64_t ncols = 0;  // largest column index + 1: the columns CHOLMOD is given
};

// The pattern of A (m x k) by its triplets, analysed for A A' on first
// sight. Empty on failure, with the message in `error` (code 3).
std::shared_ptr<CholAatPattern> aat_pattern_lookup(const int32_t* rows, const int32_t* cols,
                                                   int64_t count, int64_t m, int64_t k,
                                                   std::string& error);

// Drops every A A' pattern and its cached factorizations (clear_cache).
void clear_aat_patterns();

// Applies CHOLMOD's numeric-cache bounds to the A A' patterns' caches now, as
// set_num_cache_size and set_cache_bytes do to the symmetric ones (new
// entries are bounded on filing either way).
void trim_aat_patterns(uint64_t capacity);
void bound_aat_bytes(uint64_t max_bytes);

// The A A' patterns' share of CHOLMOD's figures: analyses, cached factorizations
// and their bytes, and the bytes of those not also held.
SolverInfo aat_info();

// Targets on A A' + beta I (attribute "ncols": k, A's column count):
//   aat_solve:  (Ai, Aj, Ax, beta, b) -> x, attributes "mode" (0..8), "ncols"
//   aat_logdet: (Ai, Aj, Ax, beta) -> logdet, attributes "n" (m), "ncols"
//   aat_factor: (Ai, Aj, Ax, beta) -> token, attributes "n" (m), "ncols"
ffi::Error aat_solve_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer beta, F64Buffer b,
                            F64Result x, int64_t mode, int64_t ncols) noexcept;
ffi::Error aat_logdet_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer beta,
                             F64Result logdet, int64_t n, int64_t ncols) noexcept;
ffi::Error aat_factor_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer beta,
                             I64Result token, int64_t n, int64_t ncols) noexcept;

}  // namespace quorlan
