// src/assembly/complex_values.cpp: finiteness, scatter and permutation sign of complex values.
#include "assembly/complex_values.h"

#include <cmath>

namespace quorlan {

// Rejects NaN or Inf in complex triplet values, sums such values into the slots of a CscAssembly
// built beforehand, and reduces a permutation to the logarithm of its sign, in three functions
// that share no state.
bool complex_values_finite(const int32_t* rows, const int32_t* cols, const Complex* values,
                           int64_t count, Triangle triangle, std::string_view prefix,
                           std::string& message) {
  for (int64_t k = 0; k < count; ++k) {
    const bool finite = std::isfinite(values[k].real()) && std::isfinite(values[k].imag());
    if (finite || (triangle == Triangle::kUpper && rows[k] > cols[k])) continue;
    message = std::string(prefix) + "matrix has a non-finite value (NaN or Inf) at row " +
              std::to_string(rows[k]) + ", column " + std::to_string(cols[k]);
    return false;
  }
  return true;
}

void scatter_complex_values(const CscAssembly& csc, const Complex* values, int64_t count,
                            std::vector<Complex>& out) {
  out.assign(csc.row_ind.size(), Complex(0.0, 0.0));
  const int64_t* map = csc.scatter_map.data();
  for (int64_t k = 0; k < count; ++k) {
    if (map[k] >= 0) out[static_cast<size_t>(map[k])] += values[k];
  }
}

Complex log_permutation_sign(const int32_t* perm, int64_t n) {
  std::vector<bool> seen(static_cast<size_t>(n), false);
  int64_t even_cycles = 0;  // a cycle of even length flips the sign
  for (int64_t start = 0; start < n; ++start) {
    if (seen[start]) continue;
    int64_t length = 0;
    // The walk stops at the first index already seen, which is the start of the cycle only when
    // perm is a bijection on 0 to n - 1. For perm = {1, 0, 2} the cycle lengths are 2 and 1, so
    // one is even and the result is i pi.
    for (int64_t i = start; !seen[i]; i = perm[i]) {
      seen[i] = true;
      ++length;
    }
    if (length % 2 == 0) ++even_cycles;
  }
  return Complex(0.0, even_cycles % 2 == 0 ? 0.0 : M_PI);
}

}  // namespace quorlan
