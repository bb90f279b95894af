// src/umfpack/solver.h: UMFPACK as seen by the shared custom-call implementations.
//
// Matrices are general and square. The solve attribute "trans" selects
// A' x = b when nonzero; any value is accepted. Held factors live in the
// UMFPACK registry; their tokens mean nothing to the other solvers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shared/lu_policy.h"
#include "shared/solver.h"
#include "umfpack/numeric.h"
#include "umfpack/pattern.h"
#include "umfpack/solve.h"

namespace quorlan {

struct UmfTraits : LuSolverPolicy {
  static constexpr const char* kPrefix = "quorlan(umfpack): ";
  static constexpr const char* kStale = "stale factor token (slot cleared)";
  static constexpr uint64_t kCapacity = 32;

  using Pattern = UmfPattern;
  using Numeric = UmfNumericHolder;

  // umfpack/pattern.cpp: assembly and umfpack_dl_symbolic.
  static std::shared_ptr<Pattern> analyse(const int32_t* rows, const int32_t* cols, int64_t count,
                                          int64_t n, std::string& error);

  // umfpack/numeric.cpp: umfpack_dl_numeric of the values scattered into the pattern.
  static std::shared_ptr<Numeric> factor(const Pattern& pattern, const double* values,
                                         int64_t count, std::string& error);

  // umfpack/bytes.cpp: bytes one factorization holds, from the library's own sizes.
  static uint64_t bytes(const Numeric& numeric);

  static ffi::Error solve(const Pattern& pattern, Numeric& holder, int64_t trans, const double* b,
                          int64_t n, int64_t nrhs, double* x) {
    if (pattern.n == 0) return ffi::Error::Success();
    return umf_solve_into(holder.numeric.get(), trans != 0, b, n, nrhs, x);
  }

  static ffi::Error logdet(const Pattern& pattern, const Numeric& holder, double* out) {
    if (pattern.n == 0) return empty_logdet(out);
    if (umf_log_abs_det(holder.numeric.get(), *out)) return ffi::Error::Success();
    return internal_error(std::string(kPrefix) + "matrix is singular");
  }
};

using UmfSolver = Solver<UmfTraits>;
extern template struct Solver<UmfTraits>;  // umfpack/solver.cpp

}  // namespace quorlan
