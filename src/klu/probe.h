// src/klu/probe.h: the backward error of a KLU factorization on one fixed right-hand side.
//
// Large multipliers in L do not always mean a poor factorization: on
// circuit matrices, pivots that cancel nearly to nothing give multipliers
// far above KLU's tolerance while the solves stay as accurate as a fresh
// factorization's. The probe measures what matters, once: x = A \ b with the
// factorization, for a b fixed by the order alone, and the normwise backward
// error ||A x - b||_inf / (||A||_inf ||x||_inf + ||b||_inf). It costs one
// solve and one product with A, a fraction of a refactorization.
#pragma once

#include <vector>

#include "assembly/csc.h"
#include "klu.h"

namespace quorlan {

// The probe's backward error for `numeric` (owned by the caller, or locked
// against solves: KLU's solve writes into it), factored from `values` (CSC
// order of `csc`). -1 when the solve fails or the error is not finite.
// `scratch` is reused between calls.
double klu_probe_error(const CscAssembly& csc, const double* values, klu_symbolic* symbolic,
                       klu_numeric* numeric, klu_common& common, std::vector<double>& scratch);

}  // namespace quorlan
