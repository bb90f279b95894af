// src/klu/numeric.h: KLU numeric factorizations and log|det|.
//
// A KluNumericHolder (klu/holder.h) owns one klu_factor or klu_refactor result.
#pragma once

#include <cstdint>

#include "klu/holder.h"
#include "klu/pattern.h"

namespace quorlan {

// ln|det A| = sum ln|Udiag[i]| + sum ln|Rs[i]| (row scale factors, when
// present); no sign. False for a zero or non-finite pivot, scale or sum.
bool klu_log_abs_det(const klu_numeric* numeric, int64_t n, double& out);

}  // namespace quorlan
