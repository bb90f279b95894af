// src/cholmod/chain.h: factor once, then run a chain of solve modes per right-hand side.
//
// Right-hand side r gets the modes mode_chain[o_r .. o_r + chain_lens[r] - 1]
// (o_r: the lengths of the chains before it), each step's output feeding the
// next; a chain of length 0 copies r unchanged. Intermediate steps live in
// the thread's two chain scratch arrays; only the last step writes the result.
#pragma once

#include <cstdint>

#include "ffi/buffers.h"

namespace quorlan {

// Target: (Ai, Aj, Ax, rhs...) -> (x... [, logdet]); attributes "mode_chain",
// "chain_lens", "want_logdet", "n".
ffi::Error factor_solve_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, ffi::RemainingArgs rhs,
                               ffi::RemainingRets results, I64Span mode_chain, I64Span chain_lens,
                               int64_t want_logdet, int64_t n) noexcept;

// The same for a batch of matrices of one pattern: Ax (batch, nnz), every
// rhs (batch, n[, nrhs]), logdet (batch).
ffi::Error factor_solve_batched_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax,
                                       ffi::RemainingArgs rhs, ffi::RemainingRets results,
                                       I64Span mode_chain, I64Span chain_lens, int64_t want_logdet,
                                       int64_t n) noexcept;

}  // namespace quorlan
