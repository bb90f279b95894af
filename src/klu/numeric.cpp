// src/klu/numeric.cpp: KLU numeric factorization, cache and log|det|.
#include "klu/numeric.h"

#include <cfloat>
#include <cmath>

#include "ffi/errors.h"
#include "klu/settings.h"

namespace quorlan {
namespace {

bool usable(double v) { return v != 0.0 && std::isfinite(v); }

std::shared_ptr<KluNumericHolder> klu_factor_values(const KluPattern& pattern, const double* values,
                                                    int64_t count, std::string& error) {
  if (!may_factor(pattern, error)) return nullptr;
  KluWorkspace& ws = klu_workspace();
  scatter_values(pattern.csc, values, count, ws.values_scratch);
  ws.common.status = KLU_OK;
  KluNumericPtr numeric(klu_factor(const_cast<int32_t*>(pattern.csc.col_ptr.data()),
                                   const_cast<int32_t*>(pattern.csc.row_ind.data()),
                                   ws.values_scratch.data(), pattern.symbolic.get(), &ws.common));
  if (!numeric || ws.common.status != KLU_OK) {
    error = "quorlan(klu): klu_factor failed (status " + std::to_string(ws.common.status) +
            "; matrix may be singular)";
    return nullptr;
  }
  auto holder = std::make_shared<KluNumericHolder>();
  holder->numeric = std::move(numeric);
  return holder;
}

}  // namespace

std::shared_ptr<KluNumericHolder> klu_numeric_lookup(const std::shared_ptr<KluPattern>& pattern,
                                                     const double* values, int64_t count,
                                                     std::string& error) {
  return pattern->numerics.find_or_factor(
      values, count, lu_cache_size, klu_factorizations,
      [&](std::string& e) { return klu_factor_values(*pattern, values, count, e); }, error);
}

ffi::Error klu_numeric_batch(const std::shared_ptr<KluPattern>& pattern, const double* values,
                            int64_t count, int64_t batch, const NumericUse<KluNumericHolder>& use) {
  return pattern->numerics.run_batch(
      "quorlan(klu): ", values, count, batch, lu_cache_size, klu_factorizations,
      [&](const double* row, std::string& e) { return klu_factor_values(*pattern, row, count, e); }, use);
}

bool klu_log_abs_det(const klu_numeric* numeric, int64_t n, double& out) {
  double sum = 0.0;
  if (n > 0) {
    const double* udiag = static_cast<const double*>(numeric->Udiag);
    for (int64_t i = 0; i < n; ++i) {
      if (!usable(udiag[i])) return false;
      sum += std::log(std::fabs(udiag[i]));
    }
    if (const double* rs = numeric->Rs) {
      for (int64_t i = 0; i < n; ++i) {
        if (!usable(rs[i])) return false;
        sum += std::log(std::fabs(rs[i]));
      }
    }
    if (!std::isfinite(sum)) return false;
  }
  out = sum;
  return true;
}

}  // namespace quorlan
