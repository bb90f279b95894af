// src/cholmod/export.h: the permutation and factors of a held CHOLMOD factorization.
//
// For the factor held under a token: P (as the permutation vector p, so that
// row i of P A P' is row p[i] of A) and either L of P A P' = L L' or the unit
// lower triangular L and diagonal D of P A P' = L D L'. Both come from a
// simplicial copy made with cholmod_change_factor; the held factor (simplicial
// or supernodal, LL' or LDL', as the supernodal setting chose at analysis)
// is never touched. Real and complex (Hermitian: P A P' = L D L^H) factors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/factor_parts.h"

namespace quorlan {

struct CholFactorExport {
  int64_t n = 0;
  bool held_ll = true;      // the held factor is LL' (else LDL')
  bool held_super = false;  // the held factor is supernodal (else simplicial)
  int ordering = 0;         // CHOLMOD's ordering method (L->ordering: CHOLMOD_NATURAL, ...)
  std::vector<int64_t> perm;
  CscParts L;                // lower triangular, rows sorted within each column
  std::vector<double> d;     // D's diagonal (LDL' only), real for complex factors too
};

// Fills `out` from the held factor `id` of the real (complex with `complex`)
// CHOLMOD registry; `ldl` asks for L D L' instead of L L'. False with the
// message in `error` for an empty or stale token or a failed conversion.
bool chol_export_factor(int64_t id, bool complex, bool ldl, CholFactorExport& out,
                        std::string& error);

}  // namespace quorlan
