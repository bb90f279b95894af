// src/umfpack/numeric.cpp: UMFPACK numeric factorization, cache and log|det|.
#include "umfpack/numeric.h"

#include <cfloat>
#include <cmath>

#include "shared/library_threads.h"
#include "umfpack/settings.h"

namespace quorlan {
namespace {

constexpr double kLn10 = 2.302585092994046;

bool finite(double v) { return std::fabs(v) <= DBL_MAX; }

std::shared_ptr<UmfNumericHolder> umf_factor_values(const UmfPattern& pattern, const double* values,
                                                    int64_t count, std::string& error) {
  if (!may_factor(pattern, error)) return nullptr;
  UmfWorkspace& ws = umf_workspace();
  scatter_values(pattern.csc, values, count, ws.values_scratch);
  void* numeric = nullptr;
  LibraryThreads threads;  // UMFPACK's frontal matrices go through BLAS
  const int status = umfpack_di_numeric(pattern.csc.col_ptr.data(), pattern.csc.row_ind.data(),
                                        ws.values_scratch.data(), pattern.symbolic.get(), &numeric,
                                        ws.control.data(), nullptr);
  UmfNumericPtr owned(numeric);
  // A singular matrix comes back as a warning with a usable object: refuse it all the same.
  if (status != UMFPACK_OK || !owned) {
    error = "quorlan(umfpack): umfpack_di_numeric failed (status " + std::to_string(status) +
            "; matrix may be singular)";
    return nullptr;
  }
  auto holder = std::make_shared<UmfNumericHolder>();
  holder->numeric = std::move(owned);
  return holder;
}

}  // namespace

std::shared_ptr<UmfNumericHolder> umf_numeric_lookup(const std::shared_ptr<UmfPattern>& pattern,
                                                     const double* values, int64_t count,
                                                     std::string& error) {
  return pattern->numerics.find_or_factor(
      values, count, umf_cache_size, umf_factorizations,
      [&](std::string& e) { return umf_factor_values(*pattern, values, count, e); }, error);
}

ffi::Error umf_numeric_batch(const std::shared_ptr<UmfPattern>& pattern, const double* values,
                            int64_t count, int64_t batch, const NumericUse<UmfNumericHolder>& use) {
  return pattern->numerics.run_batch(
      "quorlan(umfpack): ", values, count, batch, umf_cache_size, umf_factorizations,
      [&](const double* row, std::string& e) { return umf_factor_values(*pattern, row, count, e); }, use);
}

bool umf_log_abs_det(void* numeric, double& out) {
  double mx = 0.0;
  double ex = 0.0;
  const int status = umfpack_di_get_determinant(&mx, &ex, numeric, nullptr);
  if (status != UMFPACK_OK && status != UMFPACK_WARNING_determinant_underflow &&
      status != UMFPACK_WARNING_determinant_overflow) {
    return false;
  }
  if (mx == 0.0 || !finite(mx) || !finite(ex)) return false;
  const double r = ex * kLn10 + std::log(std::fabs(mx));
  if (!finite(r)) return false;
  out = r;
  return true;
}

}  // namespace quorlan
