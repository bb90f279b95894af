// src/umfpack/numeric.cpp: UMFPACK numeric factorization and log|det|.
#include "umfpack/numeric.h"

#include <cfloat>
#include <cmath>

#include "shared/library_threads.h"
#include "umfpack/solver.h"
#include "umfpack/status.h"

namespace quorlan {
namespace {

constexpr double kLn10 = 2.302585092994046;

// A comparison with NaN is false, so this rejects NaN as well as both infinities.
bool finite(double v) { return std::fabs(v) <= DBL_MAX; }

}  // namespace

std::shared_ptr<UmfNumericHolder> UmfTraits::factor(const UmfPattern& pattern, const double* values,
                                                    int64_t count, std::string& error) {
  if (!may_factor(pattern, error)) return nullptr;
  // The holder for order 0 has a null numeric pointer. UmfTraits::solve and UmfTraits::logdet test
  // pattern.n before they use it.
  if (pattern.n == 0) return std::make_shared<UmfNumericHolder>();
  UmfWorkspace& ws = umf_workspace();
  // The triplet values are put into CSC order in the workspace's scratch array, matching the
  // col_ptr and row_ind that were analysed.
  scatter_values(pattern.csc, values, count, ws.values_scratch);
  void* numeric = nullptr;
  LibraryThreads threads;  // UMFPACK's frontal matrices go through BLAS
  const UmfIndex status = umfpack_dl_numeric(pattern.col_ptr.data(), pattern.row_ind.data(),
                                             ws.values_scratch.data(), pattern.symbolic.get(),
                                             &numeric, ws.control.data(), nullptr);
  UmfNumericPtr owned(numeric);
  // A singular matrix comes back as a warning with a usable object: refuse it all the same.
  if (status != UMFPACK_OK || !owned) {
    error = umf_status_message("umfpack_dl_numeric", status);
    return nullptr;
  }
  auto holder = std::make_shared<UmfNumericHolder>();
  holder->numeric = std::move(owned);
  return holder;
}

// Working with the mantissa and the decimal exponent apart avoids forming the determinant. For mx
// = -2.5 and ex = 3 the result is 3 * 2.302585 + ln 2.5 = 7.824046, which is ln 2500.
bool umf_log_abs_det(void* numeric, double& out) {
  double mx = 0.0;
  double ex = 0.0;
  const UmfIndex status = umfpack_dl_get_determinant(&mx, &ex, numeric, nullptr);
  // The two range warnings only say that the determinant does not fit a double. The mantissa and
  // exponent are still usable, so they are let through.
  if (status != UMFPACK_OK && status != UMFPACK_WARNING_determinant_underflow &&
      status != UMFPACK_WARNING_determinant_overflow) {
    return false;
  }
  // A zero mantissa means a singular matrix and would make the logarithm minus infinity. `out` is
  // left untouched on every false return.
  if (mx == 0.0 || !finite(mx) || !finite(ex)) return false;
  const double r = ex * kLn10 + std::log(std::fabs(mx));
  if (!finite(r)) return false;
  out = r;
  return true;
}

}  // namespace quorlan
