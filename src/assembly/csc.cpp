// src/assembly/csc.cpp: triplet validation, CSC assembly and value scatter.
#include "assembly/csc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace quorlan {
namespace {

// Turns coordinate triplets into sorted compressed columns once, then moves each new value array
// into that layout through a stored map. check_triplets has to pass first, because
// assemble_csc_indices uses the column as an index without testing it; has_empty_column can then
// refuse a matrix before anything of size n is allocated. The assembly fills scatter_map, which
// both scatter functions read. The finite checks apply the same triangle rule as the assembly, so
// a value that is left out causes no refusal.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

struct TripletRecord {
  int32_t row;
  int32_t col;
  // Index in the input arrays, needed after sorting to write the slot back to the right
  // scatter_map entry.
  int64_t position;
};

// Duplicates compare equal, so the sort may leave them in either order. That is harmless: they
// share one slot, and their values are summed later in input order.
bool column_major_less(const TripletRecord& a, const TripletRecord& b) {
  return a.col != b.col ? a.col < b.col : a.row < b.row;
}

bool in_range(int32_t index, int64_t n) {
  return static_cast<int64_t>(index) >= 0 && static_cast<int64_t>(index) < n;
}

}  // namespace

bool check_triplets(const int32_t* rows, const int32_t* cols, int64_t count, int64_t n,
                    std::string_view prefix, std::string& error) {
  for (int64_t k = 0; k < count; ++k) {
    if (!in_range(rows[k], n) || !in_range(cols[k], n)) {
      error = std::string(prefix) + "COO index out of range for matrix dimension " +
              std::to_string(n);
      return false;
    }
  }
  // With no triplet to test, a negative order would still reach the
  // allocation of n + 1 column pointers.
  if (n < 0) {
    error = std::string(prefix) + "matrix order " + std::to_string(n) + " is negative";
    return false;
  }
  if (n > kInt32Max) {
    error = std::string(prefix) + "matrix order " + std::to_string(n) +
            " exceeds the int32 index range";
    return false;
  }
  // The distinct entries cannot outnumber the triplets, so this bound also keeps the int32 column
  // pointers from overflowing.
  if (count > kInt32Max) {
    error = std::string(prefix) + "triplet count " + std::to_string(count) +
            " exceeds the int32 index range";
    return false;
  }
  return true;
}

bool has_empty_column(const int32_t* rows, const int32_t* cols, int64_t count, int64_t n,
                      Triangle triangle, std::string_view prefix, std::string& message) {
  int64_t taking_part = count;
  if (triangle == Triangle::kUpper) {
    taking_part = 0;
    for (int64_t k = 0; k < count; ++k) taking_part += rows[k] <= cols[k] ? 1 : 0;
  }
  // A triplet fills at most one column, so fewer triplets than columns must leave one empty. The
  // reverse is not detected: three triplets all in column 0 of a matrix of order 3 return false
  // here.
  if (n <= taking_part) return false;
  const std::string order = std::to_string(n);
  const std::string triplets = std::to_string(taking_part);
  message = std::string(prefix) + "matrix of order " + order;
  if (triangle == Triangle::kUpper) {
    message += " has an empty column in its upper triangle (" + order + " exceeds the " + triplets +
               " triplets on or above the diagonal)";
  } else {
    message += " has an empty column (" + order + " exceeds the " + triplets + " triplets)";
  }
  return true;
}

namespace {

// Values per block of the finite check: a block with no NaN or Inf, the
// usual case, is passed by one branch-free pass over its values alone.
constexpr int64_t kFiniteBlock = 4096;

// Whether any of the values is NaN or Inf (every exponent bit set); an
// integer reduction, which the compiler may vectorize.
bool any_non_finite(const double* values, int64_t count) {
  constexpr uint64_t kExponent = 0x7ff0000000000000ULL;
  uint64_t found = 0;
  for (int64_t k = 0; k < count; ++k) {
    uint64_t bits;
    std::memcpy(&bits, values + k, sizeof bits);
    found |= static_cast<uint64_t>((bits & kExponent) == kExponent);
  }
  return found != 0;
}

// Triplets [begin, end) in order: the first non-finite value taking part, or -1.
int64_t first_in_range(const int32_t* rows, const int32_t* cols, const double* values, int64_t begin,
                       int64_t end, Triangle triangle) {
  for (int64_t k = begin; k < end; ++k) {
    if (std::isfinite(values[k]) || (triangle == Triangle::kUpper && rows[k] > cols[k])) continue;
    return k;
  }
  return -1;
}

}  // namespace

int64_t first_non_finite(const int32_t* rows, const int32_t* cols, const double* values, int64_t count,
                         Triangle triangle) {
  for (int64_t begin = 0; begin < count; begin += kFiniteBlock) {
    const int64_t end = std::min(count, begin + kFiniteBlock);
    // A hit may be a value below the diagonal that the upper triangle leaves out, so the ordered
    // scan decides; when it finds nothing, the search goes on with the next block.
    if (!any_non_finite(values + begin, end - begin)) continue;
    const int64_t found = first_in_range(rows, cols, values, begin, end, triangle);
    if (found >= 0) return found;
  }
  return -1;
}

bool values_finite(const int32_t* rows, const int32_t* cols, const double* values, int64_t count,
                   Triangle triangle, std::string_view prefix, std::string& message) {
  const int64_t k = first_non_finite(rows, cols, values, count, triangle);
  if (k < 0) return true;
  message = std::string(prefix) + "matrix has a non-finite value (NaN or Inf) at row " +
            std::to_string(rows[k]) + ", column " + std::to_string(cols[k]);
  return false;
}

void assemble_csc_indices(const int32_t* rows, const int32_t* cols, int64_t count, int64_t n,
                          Triangle triangle, CscAssembly& out) {
  // Triplets skipped below keep this -1, which the scatter functions test for.
  out.scatter_map.assign(static_cast<size_t>(count), -1);

  std::vector<TripletRecord> records;
  records.reserve(static_cast<size_t>(count));
  for (int64_t k = 0; k < count; ++k) {
    if (triangle == Triangle::kUpper && rows[k] > cols[k]) continue;
    records.push_back({rows[k], cols[k], k});
  }
  std::sort(records.begin(), records.end(), column_major_less);

  int64_t nnz = 0;
  for (size_t r = 0; r < records.size(); ++r) {
    if (r == 0 || records[r].row != records[r - 1].row || records[r].col != records[r - 1].col) {
      ++nnz;
    }
  }

  out.col_ptr.assign(static_cast<size_t>(n) + 1, 0);
  out.row_ind.assign(static_cast<size_t>(std::max<int64_t>(nnz, 1)), 0);
  int64_t slot = -1;
  for (size_t r = 0; r < records.size(); ++r) {
    const TripletRecord& rec = records[r];
    if (r == 0 || rec.row != records[r - 1].row || rec.col != records[r - 1].col) {
      ++slot;
      out.row_ind[static_cast<size_t>(slot)] = rec.row;
      ++out.col_ptr[static_cast<size_t>(rec.col) + 1];
    }
    // A duplicate gets the slot opened by its predecessor: (0, 0), (1, 0), (0, 0) in input order
    // give the map {0, 1, 0}.
    out.scatter_map[static_cast<size_t>(rec.position)] = slot;
  }
  // Counts were stored one place to the right, so the running sum yields column starts: columns
  // with 2, 0 and 1 entries turn {0, 2, 0, 1} into {0, 2, 2, 3}.
  for (int64_t j = 1; j <= n; ++j) out.col_ptr[j] += out.col_ptr[j - 1];
  out.nnz = nnz;
  // Compared with the kept records, not with count, so triplets left out by the triangle do not
  // clear the flag.
  out.one_to_one = nnz > 0 && nnz == static_cast<int64_t>(records.size());
}

void scatter_values(const CscAssembly& csc, const double* values, int64_t count,
                    std::vector<double>& out) {
  // Clearing comes first because the loop accumulates; values from an earlier call would otherwise
  // be added in.
  out.assign(csc.row_ind.size(), 0.0);
  const int64_t* map = csc.scatter_map.data();
  for (int64_t k = 0; k < count; ++k) {
    if (map[k] >= 0) out[static_cast<size_t>(map[k])] += values[k];
  }
}

void scatter_distinct_values(const CscAssembly& csc, const double* values, int64_t begin,
                             int64_t end, double* out) {
  const int64_t* map = csc.scatter_map.data();
  for (int64_t k = begin; k < end; ++k) {
    // 0.0 + v, as scatter_values sums into a zero: -0.0 arrives as +0.0 there too.
    if (map[k] >= 0) out[map[k]] = 0.0 + values[k];
  }
}

}  // namespace quorlan
