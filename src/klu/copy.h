// src/klu/copy.h: storage for klu_refactor, made from a factorization of the same pattern.
//
// KLU offers no copy of a numeric object. klu_refactor needs one that holds
// the pivots, block layout and patterns of L, U and the off-diagonal blocks
// of an earlier factorization; it overwrites every value (the entries of L
// and U, the diagonal of U, the off-diagonal blocks and the row scales)
// before reading it. So only the integer parts are copied: the values are
// allocated and left for klu_refactor to fill, which saves reading and
// writing two thirds of the factorization's bytes. The copy reads only what a
// factorization fixed (never Work, which solves write), so its source may be
// solved with by other threads meanwhile. Storage that a factorization with
// other pivots leaves behind can be reshaped the same way.
#pragma once

#include "klu/workspace.h"

namespace quorlan {

// Storage shaped as `source` (factored with `symbolic`): its integer arrays
// and the row indices inside its LU blocks copied, every value and Work
// uninitialised, allocated with KLU's allocator so that klu_free_numeric
// releases it; null when out of memory. Not a factorization until
// klu_refactor succeeds on it.
KluNumericPtr klu_refactor_storage(const klu_numeric& source, const klu_symbolic& symbolic,
                                   klu_common& common);

// Turns `storage`, a numeric object of the same analysis that nothing else
// holds, into storage shaped as `source`: its arrays and blocks are reused
// where large enough (their pages are mapped already), a block reallocated
// where it is too small, and source's integer parts and indices copied in.
// False when out of memory or the two do not share the analysis's sizes; the
// object is then fit only for klu_free_numeric.
bool klu_reshape_storage(klu_numeric& storage, const klu_numeric& source,
                         const klu_symbolic& symbolic, klu_common& common);

}  // namespace quorlan
