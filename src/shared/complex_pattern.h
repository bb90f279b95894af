// src/shared/complex_pattern.h: complex patterns over their real twins.
//
// A complex matrix with the same triplets as a real one has the same
// analysis (assembly, ordering, symbolic factor where it is value-free), so
// each complex solver's pattern holds the real solver's cached pattern rather
// than a second one; these two steps are the same for all three.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "assembly/complex_values.h"
#include "shared/pattern_cache.h"

namespace quorlan {

// The complex pattern of (rows, cols, count, n) over `RealSolver`'s cached
// pattern of the same triplets; null, with the real analysis's message in
// `error`, when that fails.
template <class ComplexPattern, class RealSolver>
std::shared_ptr<ComplexPattern> complex_pattern_over_real(const int32_t* rows, const int32_t* cols,
                                                          int64_t count, int64_t n,
                                                          std::string& error) {
  auto real = RealSolver::pattern_lookup(rows, cols, count, n, error);
  if (!real) return nullptr;
  auto pattern = std::make_shared<ComplexPattern>();
  pattern->assign_key(rows, cols, count, n);
  pattern->empty_column = real->empty_column;
  pattern->real = std::move(real);
  return pattern;
}

// What every complex factorization asks first: a pattern that values can make
// factorable, and finite values wherever they take part in the assembly.
template <class Traits>
bool complex_values_factorable(const typename Traits::Pattern& pattern, const Complex* values,
                               int64_t count, std::string& error) {
  return may_factor(pattern, error) &&
         complex_values_finite(pattern.coo_rows.data(), pattern.coo_cols.data(), values, count,
                               Traits::kTriangle, Traits::kPrefix, error);
}

}  // namespace quorlan
