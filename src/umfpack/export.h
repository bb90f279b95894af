// src/umfpack/export.h: the factors, permutations and scaling of a held UMFPACK factorization.
//
// umfpack_dl_get_numeric (umfpack_zl_ for complex) gives, with P and Q as
// vectors (row i of the permuted matrix is row P[i] of A, column j is column
// Q[j]) and Rs the row scale factors,
//     (R A)[P, :][:, Q] = L U,
// where R = diag(Rs) when `do_recip` is set (UMFPACK multiplies row i by
// Rs[i]) and diag(1 / Rs) otherwise (it divides). L is unit lower and U upper
// triangular, U with its diagonal. UMFPACK hands L over by rows; it is
// returned by columns like U. Nothing of the held factorization changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/factor_parts.h"

namespace quorlan {

struct UmfFactorExport {
  int64_t n = 0;
  CscParts L, U;
  std::vector<int64_t> P, Q;
  std::vector<double> Rs;
  bool do_recip = false;
};

// Fills `out` from the held factor `id` of the real (complex with `complex`)
// UMFPACK registry. False with the message in `error` on an empty or stale
// token or a failed UMFPACK call.
bool umf_export_factor(int64_t id, bool complex, UmfFactorExport& out, std::string& error);

}  // namespace quorlan
