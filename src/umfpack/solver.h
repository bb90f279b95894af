// src/umfpack/solver.h: UMFPACK as seen by the shared custom-call implementations.
//
// Matrices are general and square. The solve attribute "trans" selects
// A' x = b when nonzero; any value is accepted. Held factors live in the
// UMFPACK registry; their tokens mean nothing to the other solvers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shared/factor_registry.h"
#include "shared/lu_policy.h"
#include "umfpack/numeric.h"
#include "umfpack/pattern.h"
#include "umfpack/solve.h"

namespace quorlan {

using UmfHeldFactor = HeldFactor<UmfPattern, UmfNumericHolder>;

FactorRegistry<UmfHeldFactor>& umf_registry();

struct UmfSolver : LuSolverPolicy {
  static constexpr const char* kPrefix = "quorlan(umfpack): ";
  static constexpr TokenMessages kTokenMessages{kPrefix, "stale factor token (slot cleared)"};

  using Pattern = UmfPattern;
  using Numeric = UmfNumericHolder;
  using Held = UmfHeldFactor;

  static std::shared_ptr<Pattern> pattern_lookup(const int32_t* rows, const int32_t* cols,
                                                 int64_t count, int64_t n, std::string& error) {
    return umf_pattern_lookup(rows, cols, count, n, error);
  }

  static std::shared_ptr<Numeric> numeric_lookup(const std::shared_ptr<Pattern>& pattern,
                                                 const double* values, int64_t count,
                                                 std::string& error) {
    return umf_numeric_lookup(pattern, values, count, error);
  }

  static ffi::Error numeric_batch(const std::shared_ptr<Pattern>& pattern, const double* values,
                                  int64_t count, int64_t batch, const NumericUse<Numeric>& use) {
    return umf_numeric_batch(pattern, values, count, batch, use);
  }

  static ffi::Error solve(const Pattern&, Numeric& holder, int64_t trans, const double* b,
                          int64_t n, int64_t nrhs, double* x) {
    return umf_solve_into(holder.numeric.get(), trans != 0, b, n, nrhs, x);
  }

  static ffi::Error logdet(const Pattern&, const Numeric& holder, double* out) {
    if (umf_log_abs_det(holder.numeric.get(), *out)) return ffi::Error::Success();
    return internal_error(std::string(kPrefix) + "matrix is singular");
  }

  static FactorRegistry<Held>& registry() { return umf_registry(); }
};

}  // namespace quorlan
