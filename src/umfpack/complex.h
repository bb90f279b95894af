// src/umfpack/complex.h: UMFPACK on general complex matrices.
//
// Values are interleaved complex128 ("packed": UMFPACK's Az is null), one
// per triplet, every triplet an entry. UMFPACK's symbolic object is tied to
// its value type, so a complex pattern record has its own
// umfpack_zl_symbolic analysis (of the pattern only, with the strategy
// setting of the real analyses); it wraps the real solver's record of the
// same triplets for the assembly and its 64-bit indices. Factorizations are
// umfpack_zl_numeric's, in caches and a registry of their own. The solve
// attribute "trans" is 0 (A), 1 (A.', transpose) or 2 (A^H, conjugate
// transpose; UMFPACK's UMFPACK_At). ln det is ln |det A| + i arg det A.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "assembly/complex_values.h"
#include "klu/complex.h"
#include "umfpack/solver.h"

namespace quorlan {

struct UmfComplexSymbolicDeleter {
  void operator()(void* symbolic) const;
};
struct UmfComplexNumericDeleter {
  void operator()(void* numeric) const;
};
using UmfComplexSymbolicPtr = std::unique_ptr<void, UmfComplexSymbolicDeleter>;
using UmfComplexNumericPtr = std::unique_ptr<void, UmfComplexNumericDeleter>;

struct UmfComplexNumeric {
  UmfComplexNumericPtr numeric;  // only read by solves: no lock
};

struct UmfComplexPattern : PatternKey {
  std::shared_ptr<UmfPattern> real;  // assembly and 64-bit indices
  UmfComplexSymbolicPtr symbolic;
  NumericCache<UmfComplexNumeric> numerics;
};

struct UmfComplexTraits : LuSolverPolicy {
  using Value = Complex;
  static constexpr const char* kPrefix = "quorlan(umfpack): ";
  static constexpr const char* kStale = "stale factor token (slot cleared)";
  static constexpr uint64_t kCapacity = 32;

  using Pattern = UmfComplexPattern;
  using Numeric = UmfComplexNumeric;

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

using UmfComplexSolver = Solver<UmfComplexTraits>;
extern template struct Solver<UmfComplexTraits>;  // umfpack/complex.cpp

}  // namespace quorlan
