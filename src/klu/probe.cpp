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

// max_i sum_j |A(i, j)| of a CSC matrix, with `row_sums` (n) as workspace.
double inf_norm(const CscAssembly& csc, const double* values, int32_t n, double* row_sums) {
  std::fill(row_sums, row_sums + n, 0.0);
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t p = csc.col_ptr[j]; p < csc.col_ptr[j + 1]; ++p) {
      row_sums[csc.row_ind[p]] += std::fabs(values[p]);
    }
  }
  return *std::max_element(row_sums, row_sums + n);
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
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t p = csc.col_ptr[j]; p < csc.col_ptr[j + 1]; ++p) {
      r[csc.row_ind[p]] += values[p] * x[j];
    }
  }
  const double a_norm = inf_norm(csc, values, n, r + n);
  const double error = max_abs(r, n) / (a_norm * max_abs(x, n) + b_norm);
  return std::isfinite(error) ? error : -1.0;
}

}  // namespace quorlan
