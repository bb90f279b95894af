// src/klu/probe.cpp: one solve and one product, for the backward error of a factorization.
#include "klu/probe.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quorlan {
namespace {

// Entries in [-1, 1] that depend on the index alone, with no pattern that
// could line up with a matrix's structure (a multiplicative hash).
double probe_entry(int32_t i) {
  const uint32_t h = static_cast<uint32_t>(i + 1) * 2654435761u;
  return static_cast<double>(h >> 8) / static_cast<double>(1u << 23) - 1.0;
}

// r += A x and row_sums = |A| 1 in one pass over the CSC matrix: the product
// and the norm ||A||_inf = max_i row_sums[i] read A once.
void residual_and_row_sums(const CscAssembly& csc, const double* values, int32_t n,
                           const double* x, double* r, double* row_sums) {
  std::fill(row_sums, row_sums + n, 0.0);
  for (int32_t j = 0; j < n; ++j) {
    const double xj = x[j];
    for (int32_t p = csc.col_ptr[j]; p < csc.col_ptr[j + 1]; ++p) {
      const int32_t i = csc.row_ind[p];
      r[i] += values[p] * xj;
      row_sums[i] += std::fabs(values[p]);
    }
  }
}

double max_abs(const double* v, int32_t n) {
  double m = 0.0;
  for (int32_t i = 0; i < n; ++i) m = std::max(m, std::fabs(v[i]));
  return m;
}

}  // namespace

double klu_probe_error(const CscAssembly& csc, const double* values, klu_symbolic* symbolic,
                       klu_numeric* numeric, klu_common& common, std::vector<double>& scratch) {
  const int32_t n = symbolic->n;
  if (n == 0) return 0.0;
  // scratch = [x | b, then the residual | row sums], n each
  scratch.resize(3 * static_cast<size_t>(n));
  double* x = scratch.data();
  double* r = x + n;
  for (int32_t i = 0; i < n; ++i) r[i] = x[i] = probe_entry(i);
  const double b_norm = max_abs(r, n);
  common.status = KLU_OK;
  if (!klu_solve(symbolic, numeric, n, 1, x, &common) || common.status != KLU_OK) {
    common.status = KLU_OK;
    return -1.0;
  }
  for (int32_t i = 0; i < n; ++i) r[i] = -r[i];
  double* row_sums = r + n;
  residual_and_row_sums(csc, values, n, x, r, row_sums);
  const double a_norm = *std::max_element(row_sums, row_sums + n);
  const double error = max_abs(r, n) / (a_norm * max_abs(x, n) + b_norm);
  return std::isfinite(error) ? error : -1.0;
}

}  // namespace quorlan
