// src/klu/numeric.cpp: KLU numeric factorization and log|det|.
#include "klu/numeric.h"

#include <cfloat>
#include <cmath>

#include "ffi/errors.h"
#include "klu/refactor.h"
#include "klu/solver.h"

namespace quorlan {
namespace {

bool usable(double v) { return v != 0.0 && std::isfinite(v); }

// The pattern's template pivots applied to the scattered values, when the
// setting is on and they still hold; otherwise null.
KluNumericPtr try_refactor(const KluPattern& pattern, KluWorkspace& ws) {
  if (!klu_refactor_enabled()) return nullptr;
  std::shared_ptr<const KluPivotTemplate> pivots = pattern.pivots.get();
  if (!pivots) return nullptr;
  return refactor_with(*pivots, pattern.csc, ws.values_scratch.data(), pattern.symbolic.get(),
                       ws.common);
}

// After a full factorization with the setting on, its pivots become the
// pattern's template (the newest that a fresh klu_factor chose).
void remember_pivots(const KluPattern& pattern, const klu_numeric& numeric, KluWorkspace& ws) {
  if (!klu_refactor_enabled()) return;
  const int saved = ws.common.status;
  auto pivots = make_pivot_template(pattern.csc, ws.values_scratch.data(), pattern.symbolic.get(),
                                    numeric, ws.common);
  ws.common.status = saved;
  if (pivots) pattern.pivots.put(std::move(pivots));
}

}  // namespace

std::shared_ptr<KluNumericHolder> KluTraits::factor(const KluPattern& pattern, const double* values,
                                                    int64_t count, std::string& error) {
  if (!may_factor(pattern, error)) return nullptr;
  if (pattern.n == 0) return std::make_shared<KluNumericHolder>();
  KluWorkspace& ws = klu_workspace();
  scatter_values(pattern.csc, values, count, ws.values_scratch);
  KluNumericPtr numeric = try_refactor(pattern, ws);
  if (!numeric) {
    ws.common.status = KLU_OK;
    numeric.reset(klu_factor(const_cast<int32_t*>(pattern.csc.col_ptr.data()),
                             const_cast<int32_t*>(pattern.csc.row_ind.data()),
                             ws.values_scratch.data(), pattern.symbolic.get(), &ws.common));
    if (!numeric || ws.common.status != KLU_OK) {
      error = std::string(kPrefix) + "klu_factor failed (status " +
              std::to_string(ws.common.status) + "; matrix may be singular)";
      return nullptr;
    }
    remember_pivots(pattern, *numeric, ws);
  }
  auto holder = std::make_shared<KluNumericHolder>();
  holder->numeric = std::move(numeric);
  return holder;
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
