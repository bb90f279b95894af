// src/cholmod/selinv_simplicial.h: the inverse on the pattern of a simplicial LDL' factor.
//
// The scalar Takahashi recurrences, column by column from the last: for a
// column j with strictly lower rows r_0 < ... < r_{m-1}, entries l_t of unit
// L and pivot d_j,
//
//   Z(r_s, j) = -sum_t Z(r_s, r_t) l_t,   Z(j, j) = 1/d_j - sum_s l_s Z(r_s, j),
//
// where every Z(r_s, r_t) lies in column min(r_s, r_t) of the pattern
// (chordality). The factor must be packed and monotonic with each column's
// diagonal first and its rows increasing, as cholmod_change_factor leaves it.
// Z has the factor's layout (same positions as x).
#pragma once

#include <cstdint>
#include <vector>

#include "cholmod.h"

namespace quorlan {

class SimplicialInverse {
 public:
  // Computes Z for `ldl` (simplicial LDL', real, int32), which must outlive this object.
  void compute(const cholmod_factor* ldl);

  // Z(a, b) for indices a, b of the factor's order; false when (a, b) lies
  // outside the pattern.
  bool find(int32_t a, int32_t b, double& value) const;

 private:
  const int32_t* p_ = nullptr;
  const int32_t* i_ = nullptr;
  std::vector<double> z_;
};

}  // namespace quorlan
