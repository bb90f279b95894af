// src/cholmod/numeric.h: CHOLMOD numeric factorizations.
//
// A CholNumeric is the numeric Cholesky factor of one value array of a
// pattern, with its log-determinant computed once when it is made. `factor`
// and `logdet` never change afterwards, so any number of threads may solve
// with it at once. `ldl_factor` is a simplicial LDL' copy made on first need
// (simplicial selected inversion, rank-k modification) under `ldl_mutex`;
// `kept_inverse` is the answer of the first selected inversion (selinv.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "cholmod/pattern.h"
#include "cholmod/workspace.h"
#include "ffi/errors.h"
#include "shared/compute_once.h"

namespace quorlan {

struct CholKeptInverse;

struct CholNumeric {
  CholFactorPtr factor;
  double logdet = 0.0;
  std::mutex ldl_mutex;
  CholFactorPtr ldl_factor;
  ComputeOnce<CholKeptInverse> kept_inverse;
};

// Gives `numeric` its simplicial LDL' copy (real, packed, monotonic), once;
// concurrent callers wait for the first. Code 13 on failure, retried next time.
ffi::Error ensure_ldl_factor(CholNumeric& numeric);

// ln det(A) from a numeric factor, real or complex (a Hermitian factor's
// diagonal is real): the sum of the logarithms of D, or twice those of L's
// diagonal. A zero pivot gives -inf, a negative one NaN.
double chol_logdet(const cholmod_factor* factor);

}  // namespace quorlan
