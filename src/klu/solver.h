// src/klu/solver.h: KLU as seen by the shared custom-call implementations.
//
// Matrices are general and square. The solve attribute "trans" selects
// A' x = b when nonzero; any value is accepted. Held factors live in the KLU
// registry; their tokens mean nothing to the other solvers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "klu/numeric.h"
#include "klu/pattern.h"
#include "klu/solve.h"
#include "shared/factor_registry.h"
#include "shared/lu_policy.h"

namespace quorlan {

using KluHeldFactor = HeldFactor<KluPattern, KluNumericHolder>;

FactorRegistry<KluHeldFactor>& klu_registry();

struct KluSolver : LuSolverPolicy {
  static constexpr const char* kPrefix = "quorlan(klu): ";
  static constexpr TokenMessages kTokenMessages{kPrefix, "stale factor token (slot cleared)"};

  using Pattern = KluPattern;
  using Numeric = KluNumericHolder;
  using Held = KluHeldFactor;

  static std::shared_ptr<Pattern> pattern_lookup(const int32_t* rows, const int32_t* cols,
                                                 int64_t count, int64_t n, std::string& error) {
    return klu_pattern_lookup(rows, cols, count, n, error);
  }

  static std::shared_ptr<Numeric> numeric_lookup(const std::shared_ptr<Pattern>& pattern,
                                                 const double* values, int64_t count,
                                                 std::string& error) {
    return klu_numeric_lookup(pattern, values, count, error);
  }

  static ffi::Error numeric_batch(const std::shared_ptr<Pattern>& pattern, const double* values,
                                  int64_t count, int64_t batch, const NumericUse<Numeric>& use) {
    return klu_numeric_batch(pattern, values, count, batch, use);
  }

  static ffi::Error solve(const Pattern& pattern, Numeric& holder, int64_t trans, const double* b,
                          int64_t n, int64_t nrhs, double* x) {
    return klu_solve_into(pattern, holder, trans != 0, b, n, nrhs, x);
  }

  static ffi::Error logdet(const Pattern& pattern, const Numeric& holder, double* out) {
    if (klu_log_abs_det(holder.numeric.get(), pattern.n, *out)) return ffi::Error::Success();
    return internal_error(std::string(kPrefix) + "matrix is singular");
  }

  static FactorRegistry<Held>& registry() { return klu_registry(); }
};

}  // namespace quorlan
