// src/cholmod/selinv_supernodal.h: the inverse on the pattern of a supernodal factor.
//
// For P A P' = L L' with L in CHOLMOD's supernodal form, computes Z, the
// entries of (P A P')^-1 on L's supernodal pattern, block by block from the
// last supernode to the first. For a supernode with diagonal block L_DD (its
// c columns) and below-diagonal rows R (block L_RD, m rows), with
// Y = L_RD inv(L_DD):
//
//   Z_RD = -Z_RR Y                       (Z_RR gathered from the ancestors)
//   Z_DD = inv(L_DD L_DD') - Y' Z_RD
//
// Z_RR lies on the ancestors' patterns (a supernode's rows below any of its
// rows r are rows of the supernode holding column r), and those are final
// before the supernode is reached. Dense kernels: dpotri, dtrsm, dsymm,
// dgemm, or plain loops for small supernodes (small_dense.h). Disjoint
// subtrees of the supernodal elimination tree run in parallel on the shared
// worker pool (shared/parallel.h); small inversions stay on the caller's
// thread. Z has L's layout: supernode s is the column-major nrows x ncols
// block at px[s] (leading dimension nrows), its rows s[pi[s]] ... in order;
// only the lower triangle of each diagonal block is meaningful.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cholmod.h"
#include "ffi/errors.h"

namespace quorlan {

class SupernodalInverse {
 public:
  // Computes Z for `factor` (supernodal, real, int32), which must outlive
  // this object. Code 13 if a diagonal block is singular.
  ffi::Error compute(const cholmod_factor* factor);

  // Z(a, b) for indices a, b of the factor's order; false when (a, b) lies
  // outside the pattern.
  bool find(int32_t a, int32_t b, double& value) const;

 private:
  const cholmod_factor* factor_ = nullptr;
  std::unique_ptr<double[]> z_;
  std::vector<int32_t> owner_;  // owner_[j]: the supernode holding column j
};

}  // namespace quorlan
