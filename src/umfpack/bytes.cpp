// src/umfpack/bytes.cpp: the bytes of an UMFPACK factorization, for the cache bounds and cache_info.
#include "umfpack/solver.h"

namespace quorlan {

// L's and U's entries as umfpack_*_get_lunz counts them, each a value and a
// row or column index, plus the permutations and U's diagonal.
uint64_t UmfTraits::bytes(const UmfNumericHolder& holder) {
  if (!holder.numeric) return 0;
  UmfIndex lnz = 0, unz = 0, n_row = 0, n_col = 0, nz_udiag = 0;
  if (umfpack_dl_get_lunz(&lnz, &unz, &n_row, &n_col, &nz_udiag, holder.numeric.get()) != UMFPACK_OK) {
    return 0;
  }
  const uint64_t entries = static_cast<uint64_t>(lnz) + static_cast<uint64_t>(unz);
  const uint64_t order = static_cast<uint64_t>(n_row) + static_cast<uint64_t>(n_col);
  return entries * (sizeof(double) + sizeof(UmfIndex)) + order * sizeof(UmfIndex) +
         static_cast<uint64_t>(n_row) * sizeof(double);
}

}  // namespace quorlan
