// src/klu/bytes.cpp: the bytes of a KLU factorization, for the cache bounds and cache_info.
#include "klu/solver.h"

namespace quorlan {

uint64_t KluTraits::bytes(const KluNumericHolder& holder) {
  const klu_numeric* k = holder.numeric.get();
  if (k == nullptr) return 0;
  const uint64_t n = static_cast<uint64_t>(k->n);
  // L's and U's entries (diagonals included), each a value and a row index;
  // LUsize is not set for the blocks of one row, so it cannot be summed.
  const uint64_t entries = static_cast<uint64_t>(k->lnz) + static_cast<uint64_t>(k->unz);
  uint64_t bytes = entries * (sizeof(int) + sizeof(double));
  bytes += static_cast<uint64_t>(k->nzoff) * (sizeof(int) + sizeof(double));  // off-diagonal blocks
  bytes += (n + 1) * sizeof(int);                                             // Offp
  bytes += 6 * n * sizeof(int);  // Pnum, Pinv, Lip, Uip, Llen, Ulen
  bytes += (k->Rs ? 2 : 1) * n * sizeof(double);                              // Udiag[, Rs]
  return bytes + k->worksize;
}

}  // namespace quorlan
