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
#include "shared/lu_policy.h"
#include "shared/solver.h"

namespace quorlan {

struct KluTraits : LuSolverPolicy {
  static constexpr const char* kPrefix = "quorlan(klu): ";
  static constexpr const char* kStale = "stale factor token (slot cleared)";
  static constexpr uint64_t kCapacity = 32;

  using Pattern = KluPattern;
  using Numeric = KluNumericHolder;

  // klu/pattern.cpp: assembly and klu_analyze.
  static std::shared_ptr<Pattern> analyse(const int32_t* rows, const int32_t* cols, int64_t count,
                                          int64_t n, std::string& error);

  // klu/numeric.cpp: klu_factor of the values scattered into the pattern, or
  // with set_klu_refactor on, klu_refactor with the pattern's remembered
  // pivots, into the spare's storage when it carries them (klu/refactor.h).
  static constexpr bool kReusesStorage = true;
  static std::shared_ptr<Numeric> factor(const Pattern& pattern, const double* values,
                                         int64_t count, std::string& error,
                                         SpareStorage<Numeric>* spare = nullptr);

  // klu/bytes.cpp: bytes one factorization holds, from the library's own sizes.
  static uint64_t bytes(const Numeric& numeric);

  static ffi::Error solve(const Pattern& pattern, Numeric& holder, int64_t trans, const double* b,
                          int64_t n, int64_t nrhs, double* x) {
    if (pattern.n == 0) return ffi::Error::Success();
    return klu_solve_into(pattern, holder, trans != 0, b, n, nrhs, x);
  }

  static ffi::Error logdet(const Pattern& pattern, const Numeric& holder, double* out) {
    if (pattern.n == 0) return empty_logdet(out);
    if (klu_log_abs_det(holder.numeric.get(), pattern.n, *out)) return ffi::Error::Success();
    return internal_error(std::string(kPrefix) + "matrix is singular");
  }
};

using KluSolver = Solver<KluTraits>;
extern template struct Solver<KluTraits>;  // klu/solver.cpp

}  // namespace quorlan
