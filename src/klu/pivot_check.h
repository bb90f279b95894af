// src/klu/pivot_check.h: whether remembered pivots still hold for the values klu_refactor used.
//
// klu_factor picks each pivot by threshold partial pivoting: the diagonal
// candidate when it is at least Common.tol times the largest candidate in
// its column, else the largest. Either way every multiplier in L is at most
// 1 / tol in magnitude. klu_refactor keeps the old pivots without looking;
// the pattern is the same, so a column's candidates are its pivot and its
// entries in L, and the refactorization is one klu_factor's rule accepts
// exactly when its multipliers keep that bound. A tiny or zero pivot fails
// it (with any entry below it), as does one that lets entries grow.
#pragma once

#include "klu.h"

namespace quorlan {

// True when every multiplier |L(i, k)| of `numeric` (real) is at most
// `bound`; false for a larger, infinite or NaN one. One pass over L's values.
bool klu_multipliers_within(const klu_numeric& numeric, const klu_symbolic& symbolic, double bound);

}  // namespace quorlan
