// src/assembly/pairs.cpp: reading BCOO index pairs as triplets.
#include "assembly/pairs.h"

#include <algorithm>

namespace quorlan {

void read_pairs(const int32_t* pairs, int64_t count, int64_t n, bool symmetric, bool lower,
                PairReading& out) {
  const size_t size = static_cast<size_t>(count);
  out.rows.resize(size);
  out.cols.resize(size);
  out.kept.resize(size);
  out.all_kept = true;
  for (int64_t k = 0; k < count; ++k) {
    int32_t row = pairs[2 * k];
    int32_t col = pairs[2 * k + 1];
    bool kept = true;
    if (row == n || col == n) {  // padding: absent, an explicit zero where every matrix has an entry
      row = col = 0;
      kept = false;
    } else if (symmetric) {
      kept = lower ? row >= col : row <= col;
      if (row > col) std::swap(row, col);
    }
    out.rows[k] = row;
    out.cols[k] = col;
    out.kept[k] = kept ? 1 : 0;
    out.all_kept = out.all_kept && kept;
  }
}

}  // namespace quorlan
