// src/umfpack/fill.h: the fill UMFPACK produces for one CSC matrix, for measurement.
//
// Analyses and factors the matrix outside every cache, with the Control an
// analysis of the pattern caches would get under the current strategy
// setting (umfpack/strategy.h), and reports what it chose and made.
#pragma once

#include <cstdint>
#include <string>

#include "umfpack/workspace.h"

namespace quorlan {

struct UmfFill {
  int64_t lnz = 0;      // entries of L, its unit diagonal included
  int64_t unz = 0;      // entries of U, its diagonal included
  bool symmetric = false;  // the strategy UMFPACK used
};

// col_ptr has n + 1 entries, row_ind and values col_ptr[n]; rows sorted per
// column. False with `error` set when UMFPACK fails or warns.
bool umf_measure_fill(const UmfIndex* col_ptr, const UmfIndex* row_ind, const double* values,
                      int64_t n, UmfFill& out, std::string& error);

}  // namespace quorlan
