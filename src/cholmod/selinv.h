// src/cholmod/selinv.h: selected entries of the inverse of an SPD matrix.
//
// The entries of A^-1 on the pattern of its Cholesky factor follow from the
// Takahashi recurrences on a simplicial LDL' form of the factor, column by
// column from the last, without forming the dense inverse; the requested
// triplet positions are then read off in the input's own numbering.
#pragma once

#include <cstdint>

#include "cholmod/numeric.h"
#include "cholmod/pattern.h"
#include "ffi/errors.h"
#include "shared/solver_calls.h"

namespace quorlan {

// Gives `numeric` its simplicial LDL' copy (real, packed, monotonic), once;
// concurrent callers wait for the first. Code 13 on failure, retried next time.
ffi::Error ensure_ldl_factor(CholNumeric& numeric);

// out[k] = entry (coo_rows[k], coo_cols[k]) of the inverse, for the pattern's
// `count` triplets. Positions outside the factor's pattern come from solves.
ffi::Error selected_inverse(const CholPattern& pattern, CholNumeric& numeric, int64_t count,
                            double* out);

// Target: (Ai, Aj, Ax) -> inv_entries (one per triplet), attribute "n".
ffi::Error selinv_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Result inv_entries,
                         int64_t n) noexcept;

}  // namespace quorlan
