// src/cholmod/supernode.h: one supernode of a CHOLMOD supernodal factor.
//
// Supernode s holds columns super[s] .. super[s+1]-1 of L as a column-major
// block of nrows x ncols doubles at x + px[s] (leading dimension nrows). Its
// row indices s[pi[s]] ... increase; the first ncols are its own columns, the
// rest (the "below" rows) belong to later supernodes. int32 factors only.
#pragma once

#include <cstdint>

#include "cholmod.h"

namespace quorlan {

struct Supernode {
  int64_t first;        // first column
  int64_t ncols;        // columns, also the rows of the diagonal block
  int64_t nrows;        // leading dimension of the block
  const int32_t* rows;  // nrows row indices, increasing
  int64_t offset;       // of the block in x

  int64_t below() const { return nrows - ncols; }
};

// Estimated flops of factoring the supernode and of the update it sends.
inline double supernode_flops(const Supernode& sn) {
  const double c = static_cast<double>(sn.ncols), m = static_cast<double>(sn.below());
  return c * c * c / 3.0 + c * c * m + c * m * m;
}

inline Supernode supernode(const cholmod_factor* f, int64_t s) {
  const int32_t* super = static_cast<const int32_t*>(f->super);
  const int32_t* pi = static_cast<const int32_t*>(f->pi);
  const int32_t* px = static_cast<const int32_t*>(f->px);
  const int32_t* rows = static_cast<const int32_t*>(f->s);
  return Supernode{super[s], super[s + 1] - super[s], pi[s + 1] - pi[s], rows + pi[s], px[s]};
}

}  // namespace quorlan
