// src/klu/numeric.h: KLU numeric factorizations and log|det|.
//
// A KluNumericHolder owns one klu_factor result. KLU's solve writes into
// workspace inside the numeric object, so solves on one holder are
// serialised by its `solve_mutex`; solves on different holders run in parallel.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "klu/pattern.h"
#include "klu/workspace.h"

namespace quorlan {

struct KluNumericHolder {
  KluNumericPtr numeric;
  std::mutex solve_mutex;
};

// ln|det A| = sum ln|Udiag[i]| + sum ln|Rs[i]| (row scale factors, when
// present); no sign. False for a zero or non-finite pivot, scale or sum.
bool klu_log_abs_det(const klu_numeric* numeric, int64_t n, double& out);

}  // namespace quorlan
