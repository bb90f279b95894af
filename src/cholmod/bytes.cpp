// src/cholmod/bytes.cpp: the bytes of a CHOLMOD factorization, for the cache bounds and cache_info.
#include <mutex>

#include "cholmod/complex.h"
#include "cholmod/solver.h"

namespace quorlan {
// A factor's arrays as CHOLMOD sizes them: permutation and column counts,
// then either the simplicial columns or the supernodes.
uint64_t chol_factor_bytes(const cholmod_factor* f) {
  if (f == nullptr) return 0;
  const uint64_t index = f->itype == CHOLMOD_LONG ? 8 : 4;
  const uint64_t entry = (f->xtype == CHOLMOD_COMPLEX || f->xtype == CHOLMOD_ZOMPLEX ? 2 : 1) *
                         (f->dtype == CHOLMOD_SINGLE ? 4 : 8);
  const uint64_t n = f->n;
  uint64_t bytes = (f->IPerm ? 3 : 2) * n * index;  // Perm, ColCount[, IPerm]
  if (f->is_super) {
    bytes += 3 * (f->nsuper + 1) * index + f->ssize * index;  // super, pi, px; s
    bytes += f->xsize * entry;
  } else {
    bytes += (2 * n + 1) * index + 2 * (n + 2) * index;  // p, nz; next, prev
    bytes += f->nzmax * (index + entry);                 // i, x
  }
  return bytes;
}

uint64_t CholTraits::bytes(const CholNumeric& numeric) {
  uint64_t bytes = chol_factor_bytes(numeric.factor.get());
  std::lock_guard<std::mutex> lock(const_cast<CholNumeric&>(numeric).ldl_mutex);
  return bytes + chol_factor_bytes(numeric.ldl_factor.get());
}

}  // namespace quorlan
