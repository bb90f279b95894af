// src/cholmod/complex.h: CHOLMOD on Hermitian positive definite complex matrices.
//
// A complex matrix is given like a real one, by its entries on and above the
// diagonal (the rest is ignored, as is the imaginary part of the diagonal,
// which CHOLMOD does not read); values are interleaved complex128. Its
// pattern record wraps the real solver's record of the same triplets, so one
// analysis (the symbolic factor, which does not depend on the value type)
// serves real and complex values alike; each complex factorization is its
// own copy of that symbolic factor, factored with xtype CHOLMOD_COMPLEX.
// The complex factorizations have their own numeric caches and registry
// (tokens of one registry are stale in the other). ln det is real (A is
// Hermitian positive definite) and is returned as a complex value with a
// zero imaginary part. The solve attribute "mode" is CHOLMOD's system, 0 to 8.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <string>

#include "assembly/complex_values.h"
#include "cholmod/solver.h"

namespace quorlan {

struct CholComplexNumeric {
  CholFactorPtr factor;  // xtype CHOLMOD_COMPLEX; never changed once made
  double logdet = 0.0;
};

struct CholComplexPattern : PatternKey {
  std::shared_ptr<CholPattern> real;  // the analysis, shared with real values
  NumericCache<CholComplexNumeric> numerics;
};

struct CholComplexTraits {
  using Value = Complex;
  static constexpr const char* kPrefix = "quorlan: ";
  static constexpr const char* kStale = "stale factor token (factor cleared)";
  static constexpr uint64_t kCapacity = 8;
  static constexpr bool kResolveSharedTokenOnce = true;
  static constexpr Triangle kTriangle = Triangle::kUpper;

  using Pattern = CholComplexPattern;
  using Numeric = CholComplexNumeric;

  static std::shared_ptr<Pattern> analyse(const int32_t* rows, const int32_t* cols, int64_t count,
                                          int64_t n, std::string& error);
  static std::shared_ptr<Numeric> factor(const Pattern& pattern, const Complex* values,
                                         int64_t count, std::string& error);
  static uint64_t bytes(const Numeric& numeric);

  static ffi::Error check_solve_attribute(int64_t mode) {
    return CholTraits::check_solve_attribute(mode);
  }
  static ffi::Error solve(const Pattern& pattern, const Numeric& numeric, int64_t mode,
                          const Complex* b, int64_t n, int64_t nrhs, Complex* x);
  static ffi::Error logdet(const Pattern&, const Numeric& numeric, Complex* out) {
    *out = Complex(numeric.logdet, 0.0);
    return ffi::Error::Success();
  }
};

// Bytes of a factor's arrays as CHOLMOD sizes them, real or complex (cholmod/bytes.cpp).
uint64_t chol_factor_bytes(const cholmod_factor* factor);

using CholComplexSolver = Solver<CholComplexTraits>;
extern template struct Solver<CholComplexTraits>;  // cholmod/complex.cpp

}  // namespace quorlan
