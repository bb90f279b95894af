// src/cholmod/update.h: a new held factor from a held one by a rank-k update or downdate.
//
// The held factor stays as it was: its simplicial LDL' form (the factor
// itself when it already is one, as the result of an earlier update) is
// copied, cholmod_updown modifies the copy, and the copy is registered as a
// new held factor of the same pattern, with its own token. A chain of
// updates therefore composes, each step paying a copy and the modification.
#pragma once

#include <cstdint>

#include "ffi/buffers.h"

namespace quorlan {

// Target: (token, C (n, k) row-major) -> token of the factor of M + C C'
// (downdate 0) or M - C C' (any other value), M the held factor's matrix.
ffi::Error factor_update_target(I64Buffer token, F64Buffer C, I64Result updated,
                                int64_t downdate) noexcept;

}  // namespace quorlan
