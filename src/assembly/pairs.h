// src/assembly/pairs.h: a BCOO index array read as the triplets the solvers take.
//
// In:  `count` index pairs (row, column), interleaved int32 as JAX's BCOO
//      stores them ((nnz, 2), row-major), the order n, whether the solver
//      reads one triangle of a symmetric matrix, and for that solver whether
//      the matrix is given by its lower triangle.
// Out: a PairReading: one triplet per pair, and which pairs' values enter
//      the matrix. A pair with an index equal to n is padding (BCOO's
//      fromdense and sum_duplicates write it) and becomes an absent entry at
//      (0, 0). For a symmetric solver every pair moves to its upper mirror
//      (row <= column) and the pairs of the triangle not read keep their
//      place with no value, so that every position and its mirror image name
//      the same entry and the pattern is the one other calls see for the
//      same matrix. Other out-of-range indices pass through unchanged, for
//      the solvers' own range check to refuse.
// Nothing here keeps state.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace quorlan {

struct PairReading {
  std::vector<int32_t> rows;   // per pair: the row of its triplet
  std::vector<int32_t> cols;   // per pair: the column of its triplet
  std::vector<uint8_t> kept;   // per pair: 1 when its value is an entry of the matrix
  bool all_kept = true;        // every pair's value counts (no padding, no unread triangle)
};

void read_pairs(const int32_t* pairs, int64_t count, int64_t n, bool symmetric, bool lower,
                PairReading& out);

// `out` = the values of the triplets: the kept ones as given (conjugated with
// `conjugate`: a Hermitian matrix read from its lower triangle), zero elsewhere.
// `rows` value arrays of `count` each, one after the other.
template <class Value>
void kept_values(const PairReading& reading, const Value* values, int64_t count, int64_t rows,
                 bool conjugate, std::vector<Value>& out) {
  out.resize(static_cast<size_t>(count * rows));
  const uint8_t* kept = reading.kept.data();
  for (int64_t r = 0; r < rows; ++r) {
    const Value* in = values + r * count;
    Value* dst = out.data() + r * count;
    for (int64_t k = 0; k < count; ++k) {
      const Value v = kept[k] ? in[k] : Value(0);
      if constexpr (std::is_same_v<Value, std::complex<double>>) {
        dst[k] = conjugate ? std::conj(v) : v;
      } else {
        dst[k] = v;
      }
    }
  }
}

}  // namespace quorlan
