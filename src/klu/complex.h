// src/klu/complex.h: KLU on general complex matrices.
//
// Values are interleaved complex128, one per triplet, every triplet an
// entry. A complex pattern record wraps the real solver's record of the same
// triplets: its assembly and klu_analyze's symbolic object (which reads the
// pattern only) serve real and complex values alike. Factorizations are
// klu_z_factor's, in caches and a registry of their own; refactorization with
// remembered pivots is a real-only setting. The solve attribute "trans" is
// 0 (A x = b), 1 (A.' x = b, transpose) or 2 (A^H x = b, conjugate
// transpose). ln det is complex: ln |det A| + i arg det A, arg in (-pi, pi].
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "assembly/complex_values.h"
#include "klu/solver.h"

namespace quorlan {

struct KluComplexNumeric {
  KluNumericPtr numeric;   // klu_free_numeric frees real and complex objects alike
  std::mutex solve_mutex;  // KLU's solves write into the numeric object
};

struct KluComplexPattern : PatternKey {
  std::shared_ptr<KluPattern> real;  // assembly and symbolic object, shared with real values
  NumericCache<KluComplexNumeric> numerics;
};

// "trans" of the complex LU solvers.
enum LuComplexSystem : int64_t { kLuPlain = 0, kLuTranspose = 1, kLuConjugateTranspose = 2 };

// Systems 0, 1 and 2 only; `prefix` starts the message.
ffi::Error check_complex_system(const char* prefix, int64_t trans);

struct KluComplexTraits : LuSolverPolicy {
  using Value = Complex;
  static constexpr const char* kPrefix = "quorlan(klu): ";
  static constexpr const char* kStale = "stale factor token (slot cleared)";
  static constexpr uint64_t kCapacity = 32;

  using Pattern = KluComplexPattern;
  using Numeric = KluComplexNumeric;

  static std::shared_ptr<Pattern> analyse(const int32_t* rows, const int32_t* cols, int64_t count,
                                          int64_t n, std::string& error);
  static std::shared_ptr<Numeric> factor(const Pattern& pattern, const Complex* values,
                                         int64_t count, std::string& error);
  static uint64_t bytes(const Numeric& numeric);

  static ffi::Error check_solve_attribute(int64_t trans) {
    return check_complex_system(kPrefix, trans);
  }
  static ffi::Error solve(const Pattern& pattern, Numeric& numeric, int64_t trans,
                          const Complex* b, int64_t n, int64_t nrhs, Complex* x);
  static ffi::Error logdet(const Pattern& pattern, const Numeric& numeric, Complex* out);
};

using KluComplexSolver = Solver<KluComplexTraits>;
extern template struct Solver<KluComplexTraits>;  // klu/complex.cpp

}  // namespace quorlan
