// src/shared/factor_parts.h: the pieces of a held factorization, copied out as plain arrays.
//
// What the export functions of each solver fill (cholmod/export.h,
// klu/export.h, umfpack/export.h): sparse factors in compressed-column form
// with 64-bit indices, permutations as 0-based int64 vectors and scalings as
// doubles. Everything is a copy; the held factorization is never changed, so
// solves with it may run at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/factor_registry.h"

namespace quorlan {

// One sparse matrix of `rows` x `cols` in CSC form: column j holds the
// entries col_ptr[j] .. col_ptr[j + 1] - 1 of row_ind and values.
// `values` holds `values_per_entry` doubles per entry (2: complex, interleaved).
struct CscParts {
  int64_t rows = 0;
  int64_t cols = 0;
  std::vector<int64_t> col_ptr;
  std::vector<int64_t> row_ind;
  std::vector<double> values;
  int values_per_entry = 1;

  void reset(int64_t nrows, int64_t ncols, int64_t entries, int per_entry) {
    rows = nrows;
    cols = ncols;
    values_per_entry = per_entry;
    col_ptr.assign(static_cast<size_t>(ncols + 1), 0);
    row_ind.assign(static_cast<size_t>(entries), 0);
    values.assign(static_cast<size_t>(entries * per_entry), 0.0);
  }
};

// Copies the registry entry of token id `id` of solver S into `held`;
// false with the solver's own message (empty or stale token) otherwise.
template <class S>
bool resolve_for_export(int64_t id, typename S::Held& held, std::string& error) {
  return S::registry().resolve(id, S::kTokenMessages, held, error);
}

}  // namespace quorlan
