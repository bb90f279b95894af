// src/klu/pivot_check.cpp: the multiplier bound of a KLU factorization.
#include "klu/pivot_check.h"

#include <cmath>
#include <cstddef>

namespace quorlan {
namespace {

// KLU packs column k of a block's L at Lip[k] doubles into that block's
// LUbx: Llen[k] int row indices, padded to whole doubles, then the values.
const double* column_values(const double* block, const klu_numeric& numeric, int k) {
  const size_t length = static_cast<size_t>(numeric.Llen[k]);
  const size_t index_units = (length * sizeof(int) + sizeof(double) - 1) / sizeof(double);
  return block + numeric.Lip[k] + index_units;
}

// No branch per entry, so the compiler can vectorise the pass.
bool column_within(const double* values, int length, double bound) {
  bool outside = false;
  for (int p = 0; p < length; ++p) outside |= !(std::fabs(values[p]) <= bound);
  return !outside;
}

}  // namespace

bool klu_multipliers_within(const klu_numeric& numeric, const klu_symbolic& symbolic,
                            double bound) {
  for (int b = 0; b < numeric.nblocks; ++b) {
    const int first = symbolic.R[b];
    const int end = symbolic.R[b + 1];
    if (end - first == 1) continue;  // a block of one row has no L
    const auto* block = static_cast<const double*>(numeric.LUbx[b]);
    for (int k = first; k < end; ++k) {
      if (!column_within(column_values(block, numeric, k), numeric.Llen[k], bound)) return false;
    }
  }
  return true;
}

}  // namespace quorlan
