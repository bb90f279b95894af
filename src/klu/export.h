// src/klu/export.h: the factors, permutations and scaling of a held KLU factorization.
//
// KLU factors the block triangular form of the scaled matrix: with P and Q
// the row and column permutations (as vectors: row k of the permuted matrix
// is row P[k], column j is column Q[j]) and Rs the row scale factors in pivot
// order (row P[k] is divided by Rs[k]),
//     (A[P, :] / Rs[:, None])[:, Q] = L U + F,
// where L U holds the diagonal blocks (L unit lower, U upper triangular, both
// block diagonal) and F the entries above the diagonal blocks (strictly
// block upper triangular). `blocks` are the block boundaries. Rs is all ones
// when KLU did not scale. Real and complex factorizations; nothing of the
// held one changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/factor_parts.h"

namespace quorlan {

struct KluFactorExport {
  int64_t n = 0;
  CscParts L, U, F;
  std::vector<int64_t> P, Q, blocks;
  std::vector<double> Rs;
};

// Fills `out` from the held factor `id` of the real (complex with `complex`)
// KLU registry. False with the message in `error` on an empty or stale token
// or a failed klu_extract.
bool klu_export_factor(int64_t id, bool complex, KluFactorExport& out, std::string& error);

}  // namespace quorlan
