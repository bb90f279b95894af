// src/cholmod/factorize.cpp: choosing between CHOLMOD and the parallel supernodal kernel.
#include "cholmod/factorize.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "cholmod/parallel_factor.h"
#include "cholmod/settings.h"
#include "ffi/errors.h"
#include "shared/library_threads.h"
#include "shared/parallel.h"

namespace quorlan {

// Decides for each factorization whether CHOLMOD or the parallel kernel fills the factor, and
// turns the outcome into error text. The choice travels as a thread count, where 1 means CHOLMOD:
// chol_kernel_threads makes it and chol_factorize_on follows it. The atomics are shared by the
// whole process: two settings read at decision time and a count of kernel runs.
std::atomic<int32_t> parallel_factor_threads{0};
std::atomic<double> parallel_factor_min_flops{2e8};
std::atomic<uint64_t> parallel_factorizations{0};

int parallel_factor_thread_count() {
  const int setting = parallel_factor_threads.load();
  if (setting == 0) return 1;
  if (setting < 0) return thread_share();
  // A setting of 12 with a budget of 8 and 3 calls in flight gives 8 / 3 = 2; more calls than
  // threads would give 0, hence the floor of 1.
  return std::max(1, std::min(setting, cpu_budget()) / library_calls_in_flight());
}

int chol_kernel_threads(const cholmod_sparse& matrix, const cholmod_factor* factor) {
  const int threads = parallel_factor_thread_count();
  if (threads > 1 && parallel_factor_accepts(matrix, factor) &&
      supernodal_flops(factor) >= parallel_factor_min_flops.load()) {
    return threads;
  }
  return 1;
}

bool chol_factorize_on(cholmod_sparse* matrix, cholmod_factor* factor, CholWorkspace& ws,
                       double beta, PlanTreeSlot* tree, int threads, double* logdet) {
  if (threads > 1) {
    ws.common.status = parallel_supernodal_factor(*matrix, beta, factor, threads, ws.common, tree, logdet);
    if (ws.common.status != CHOLMOD_OUT_OF_MEMORY) parallel_factorizations.fetch_add(1);
    // False tells the caller that logdet was not filled, not that factoring failed; failure is
    // read from the status.
    return logdet != nullptr && ws.common.status == CHOLMOD_OK;
  }
  if (beta == 0.0) {
    cholmod_factorize(matrix, factor, &ws.common);
    return false;
  }
  double shift[2] = {beta, 0.0};
  cholmod_factorize_p(matrix, shift, /*fset=*/nullptr, /*fsize=*/0, factor, &ws.common);
  return false;
}

void chol_factorize(cholmod_sparse* matrix, cholmod_factor* factor, CholWorkspace& ws, double beta,
                    PlanTreeSlot* tree) {
  chol_factorize_on(matrix, factor, ws, beta, tree, chol_kernel_threads(*matrix, factor), nullptr);
}

bool factorization_succeeded(const cholmod_factor& factor, int status, const char* routine,
                             std::string& error) {
  // CHOLMOD_NOT_POSDEF is a positive warning code, so the status < 0 test below would miss it.
  if (status == CHOLMOD_NOT_POSDEF) {
    error = "quorlan: matrix is not positive definite (failure at column " +
            std::to_string(static_cast<unsigned long long>(factor.minor)) + ")";
    return false;
  }
  if (status < 0) {
    error = status_message("quorlan: ", routine, status);
    return false;
  }
  return true;
}

bool logdet_is_finite(double logdet, std::string& error) {
  // NaN fails this comparison too, so it is refused along with both infinities.
  if (std::fabs(logdet) <= DBL_MAX) return true;
  error = "quorlan: matrix is not positive definite";
  return false;
}

}  // namespace quorlan
