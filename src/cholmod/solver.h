// src/cholmod/solver.h: CHOLMOD as seen by the shared custom-call implementations.
//
// Matrices are symmetric positive definite, defined by their entries on and
// above the diagonal. The solve attribute "mode" is CHOLMOD's system code,
// 0 to 8. Held factors live in the CHOLMOD registry; their tokens mean
// nothing to the other solvers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cholmod/numeric.h"
#include "cholmod/pattern.h"
#include "cholmod/solve.h"
#include "shared/solver.h"

namespace quorlan {

struct CholTraits {
  static constexpr const char* kPrefix = "quorlan: ";
  static constexpr const char* kStale = "stale factor token (factor cleared)";
  static constexpr uint64_t kCapacity = 8;
  // A batch that shares one token solves every item with the factor resolved first.
  static constexpr bool kResolveSharedTokenOnce = true;
  static constexpr Triangle kTriangle = Triangle::kUpper;  // triplets below the diagonal are ignored

  using Pattern = CholPattern;
  using Numeric = CholNumeric;

  // cholmod/pattern.cpp: assembly of the upper triangle and cholmod_analyze.
  static std::shared_ptr<Pattern> analyse(const int32_t* rows, const int32_t* cols, int64_t count,
                                          int64_t n, std::string& error);

  // cholmod/numeric.cpp: cholmod_factorize of the values scattered into the
  // pattern, into the storage of the spare's factor when one is handed over
  // (CHOLMOD refactors a numeric factor of the same analysis in place, with
  // the same results), else into a copy of the symbolic factor.
  static constexpr bool kReusesStorage = true;
  // The values' finite check is its first step, on the factorization's threads.
  static constexpr bool kChecksValues = true;
  static std::shared_ptr<Numeric> factor(const Pattern& pattern, const double* values,
                                         int64_t count, std::string& error,
                                         SpareStorage<Numeric>* spare = nullptr);

  // cholmod/bytes.cpp: bytes one factorization holds, from the library's own sizes.
  static uint64_t bytes(const Numeric& numeric);

  // Modes 0..8, compared unsigned so that every negative value fails.
  static ffi::Error check_solve_attribute(int64_t mode) {
    if (static_cast<uint64_t>(mode) <= 8) return ffi::Error::Success();
    return invalid_argument(std::string(kPrefix) + "invalid solve mode");
  }

  static ffi::Error solve(const Pattern&, const Numeric& numeric, int64_t mode, const double* b,
                          int64_t n, int64_t nrhs, double* x) {
    return chol_solve_into(numeric.factor.get(), static_cast<int>(mode), b, n, nrhs, x);
  }

  static ffi::Error logdet(const Pattern&, const Numeric& numeric, double* out) {
    *out = numeric.logdet;
    return ffi::Error::Success();
  }
};

extern template struct Solver<CholTraits>;  // cholmod/solver.cpp

struct CholSolver : Solver<CholTraits> {
  // The thread's remembered pattern (cholmod/pattern.h) when it matches, else
  // the shared cache's, which the thread then remembers.
  static std::shared_ptr<CholPattern> pattern_lookup(const int32_t* rows, const int32_t* cols,
                                                     int64_t count, int64_t n, std::string& error);
};

}  // namespace quorlan
