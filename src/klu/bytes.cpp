// src/klu/bytes.cpp: the bytes of a KLU factorization, for the cache bounds and cache_info.
#include <cstddef>

#include "klu/solver.h"

namespace quorlan {

uint64_t KluTraits::bytes(const KluNumericHolder& holder) {
  const klu_numeric* k = holder.numeric.get();
  if (k == nullptr) return 0;
  const uint64_t n = static_cast<uint64_t>(k->n);
  uint64_t lu_units = 0;  // the blocks' L and U, in KLU's units of one double
  for (int b = 0; b < k->nblocks; ++b) lu_units += k->LUsize ? k->LUsize[b] : 0;
  uint64_t bytes = lu_units * sizeof(double);
  bytes += static_cast<uint64_t>(k->nzoff) * (sizeof(int) + sizeof(double));  // off-diagonal blocks
  bytes += (n + 1) * sizeof(int);                                             // Offp
  bytes += 6 * n * sizeof(int);  // Pnum, Pinv, Lip, Uip, Llen, Ulen
  bytes += (k->Rs ? 2 : 1) * n * sizeof(double);                              // Udiag[, Rs]
  return bytes + k->worksize;
}

}  // namespace quorlan
