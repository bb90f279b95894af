// src/cholmod/selinv_simplicial.cpp: scalar Takahashi recurrences on a simplicial LDL' factor.
#include "cholmod/selinv_simplicial.h"

#include <algorithm>

namespace quorlan {

// Fills z_ with inverse entries column by column from the last, so that column j combines columns
// already finished, then lets find look single entries up. p_ and i_ borrow the factor's index
// arrays while z_ is owned, and find reads all three, so compute must run first.
void SimplicialInverse::compute(const cholmod_factor* ldl) {
  const int64_t n = static_cast<int64_t>(ldl->n);
  p_ = static_cast<const int32_t*>(ldl->p);
  i_ = static_cast<const int32_t*>(ldl->i);
  const double* x = static_cast<const double*>(ldl->x);
  z_.assign(static_cast<size_t>(n > 0 ? p_[n] : 0), 0.0);
  std::vector<double> column(static_cast<size_t>(n), 0.0);  // zero between uses
  std::vector<double> g;
  for (int64_t j = n - 1; j >= 0; --j) {
    const int64_t start = p_[j];
    const int64_t m = p_[j + 1] - start - 1;
    const double inv_d = 1.0 / x[start];
    const int32_t* rows = i_ + start + 1;
    const double* l = x + start + 1;
    g.assign(static_cast<size_t>(m), 0.0);
    for (int64_t t = 0; t < m; ++t) {
      // Column r_t of Z is complete (r_t > j): scatter it, combine, clear.
      const int32_t rt = rows[t];
      const int64_t begin = p_[rt], end = p_[rt + 1];
      column[rt] = z_[begin];
      for (int64_t q = begin + 1; q < end; ++q) column[i_[q]] = z_[q];
      for (int64_t s = t; s < m; ++s) {
        const double u = column[rows[s]];  // Z(r_s, r_t)
        g[s] += l[t] * u;
        // The stored half serves both triangles. With m = 2, t = 0 adds l0 Z00 and l1 Z10 to g[0]
        // and l0 Z10 to g[1]; t = 1 adds l1 Z11 to g[1]. Without the test, diagonal terms would
        // count twice.
        if (s != t) g[t] += u * l[s];
      }
      column[rt] = 0.0;
      for (int64_t q = begin + 1; q < end; ++q) column[i_[q]] = 0.0;
    }
    double diagonal = inv_d;
    for (int64_t s = 0; s < m; ++s) {
      z_[start + 1 + s] = -g[s];
      diagonal -= l[s] * z_[start + 1 + s];
    }
    z_[start] = diagonal;
  }
}

bool SimplicialInverse::find(int32_t a, int32_t b, double& value) const {
  const int32_t lo = std::min(a, b), hi = std::max(a, b);
  if (lo == hi) {
    value = z_[p_[lo]];
    return true;
  }
  const int32_t* end = i_ + p_[lo + 1];
  // Z is symmetric, so the larger index is sought as a row of the smaller one's column, past its
  // diagonal.
  const int32_t* it = std::lower_bound(i_ + p_[lo] + 1, end, hi);
  if (it == end || *it != hi) return false;
  value = z_[it - i_];
  return true;
}

}  // namespace quorlan
