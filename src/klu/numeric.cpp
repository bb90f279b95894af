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

// The values scattered into `ws` refactored with the pattern's remembered
// pivots, when the setting is on and they still hold; otherwise null.
// `search` tells that the array is to be factored afresh in search of better pivots.
std::shared_ptr<KluNumericHolder> try_refactor(const KluPattern& pattern, KluWorkspace& ws,
                                               SpareStorage<KluNumericHolder>* spare,
                                               bool& search) {
  search = false;
  if (!klu_refactor_enabled()) return nullptr;
  std::shared_ptr<const KluPivots> pivots = pattern.pivots.next(search);
  if (!pivots) return nullptr;
  auto kept = refactor_with(*pivots, pattern.pivots, pattern.csc, ws.values_scratch.data(),
                            pattern.symbolic.get(), ws, spare);
  pattern.pivots.record(*pivots, kept != nullptr);
  return kept;
}

}  // namespace

std::shared_ptr<KluNumericHolder> KluTraits::factor(const KluPattern& pattern, const double* values,
                                                    int64_t count, std::string& error,
                                                    SpareStorage<KluNumericHolder>* spare) {
  if (!may_factor(pattern, error)) return nullptr;
  if (pattern.n == 0) return std::make_shared<KluNumericHolder>();
  KluWorkspace& ws = klu_workspace();
  scatter_values(pattern.csc, values, count, ws.values_scratch);
  bool search = false;
  if (auto kept = try_refactor(pattern, ws, spare, search)) return kept;

  ws.common.status = KLU_OK;
  KluNumericPtr numeric(klu_factor(const_cast<int32_t*>(pattern.csc.col_ptr.data()),
                                   const_cast<int32_t*>(pattern.csc.row_ind.data()),
                                   ws.values_scratch.data(), pattern.symbolic.get(), &ws.common));
  if (!numeric || ws.common.status != KLU_OK) {
    error = std::string(kPrefix) + "klu_factor failed (status " + std::to_string(ws.common.status) +
            "; matrix may be singular)";
    return nullptr;
  }
  auto holder = std::make_shared<KluNumericHolder>();
  holder->numeric = std::move(numeric);
  // A fresh klu_factor's pivots replace unproven ones, or ones with more entries.
  if (klu_refactor_enabled() && pattern.pivots.may_refactor()) {
    remember_pivots(holder, pattern.csc, ws.values_scratch.data(), pattern.symbolic.get(), ws,
                    pattern.pivots, search);
  }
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
