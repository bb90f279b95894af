// src/assembly/csc.h: coordinate triplets to compressed-column form.
//
// In:  int32 row and column indices of `count` triplets and the order n.
// Out: a CscAssembly whose row indices are sorted and duplicate-free within
//      each column, plus a scatter map from every input triplet to its CSC
//      slot (-1 for a triplet left out), so that a new value array is
//      assembled in one linear pass (`scatter_values`) without sorting again.
// The caller owns the CscAssembly; nothing here keeps state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorlan {

struct CscAssembly {
  std::vector<int32_t> col_ptr;      // n + 1 column pointers; col_ptr[n] == nnz
  std::vector<int32_t> row_ind;      // max(nnz, 1) row indices, increasing per column
  std::vector<int64_t> scatter_map;  // per input triplet: its slot in row_ind, or -1
  int64_t nnz = 0;                   // distinct (row, column) positions kept
  bool one_to_one = false;           // nnz > 0 and every slot takes exactly one triplet
};

// Which triplets take part in the assembly.
enum class Triangle {
  kFull,   // all triplets (general matrices: KLU, UMFPACK)
  kUpper,  // only row <= column (symmetric matrices given by their upper triangle: CHOLMOD)
};

// Checks that the triplets can be assembled for order n. `prefix` starts every
// message ("quorlan: ", "quorlan(klu): "). Index ranges are tested first, in
// triplet order; then the sizes that the libraries' int32 interfaces cannot carry.
bool check_triplets(const int32_t* rows, const int32_t* cols, int64_t count, int64_t n,
                    std::string_view prefix, std::string& error);

// For triplets that passed `check_triplets`: true when fewer of them take
// part in the assembly than the order n, so that a column is empty and no
// solver can factor the matrix (for the upper triangle: a zero diagonal
// entry, never positive definite). `message` then says so after `prefix`.
// Costs at most one pass over the triplets and allocates nothing of size n,
// so a huge order given with a few triplets is refused before any such allocation.
bool has_empty_column(const int32_t* rows, const int32_t* cols, int64_t count, int64_t n,
                      Triangle triangle, std::string_view prefix, std::string& message);

// For the values of triplets that passed `check_triplets`: true when every
// value taking part in the assembly is finite; otherwise `message` names the
// first NaN or Inf in triplet order after `prefix`. A solver would turn such a
// value into NaN solutions, a misleading failure or, where no pivot reaches
// it, a finite answer.
bool values_finite(const int32_t* rows, const int32_t* cols, const double* values, int64_t count,
                   Triangle triangle, std::string_view prefix, std::string& message);

// The same test without the message: the index of the first value that
// values_finite would name, or -1. Ranges of one array may be tested at once
// from several threads.
int64_t first_non_finite(const int32_t* rows, const int32_t* cols, const double* values, int64_t count,
                         Triangle triangle);

// Builds the CSC index arrays of triplets that passed `check_triplets`.
void assemble_csc_indices(const int32_t* rows, const int32_t* cols, int64_t count, int64_t n,
                          Triangle triangle, CscAssembly& out);

// The CSC value array of `values` (one per triplet): `out` becomes
// max(nnz, 1) zeros plus each mapped value, duplicates summed in input order.
void scatter_values(const CscAssembly& csc, const double* values, int64_t count,
                    std::vector<double>& out);

// For a one_to_one assembly: the slots of triplets [begin, end) of `out`
// (max(nnz, 1) doubles) get their values as scatter_values gives them. The
// triplets of the whole array cover every slot once, so disjoint ranges may
// be filled at once from several threads and in any order, with the same bits.
void scatter_distinct_values(const CscAssembly& csc, const double* values, int64_t begin,
                             int64_t end, double* out);

}  // namespace quorlan
