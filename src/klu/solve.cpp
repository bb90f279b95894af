// src/klu/solve.cpp: the KLU solve kernel.
#include "klu/solve.h"

#include <cstring>
#include <mutex>

#include "klu/solver.h"

namespace quorlan {

// Converts between the caller's row-major blocks and the column-major layout that KLU solves in
// place. Input is copied in before the lock is taken and output copied out after it is released,
// so only the KLU call itself is serialised per holder.
ffi::Error klu_solve_into(const KluPattern& pattern, KluNumericHolder& holder, bool trans,
                          const double* b, int64_t n, int64_t nrhs, double* x) {
  KluWorkspace& ws = klu_workspace();
  std::vector<double>& scratch = ws.rhs_scratch;
  // Never empty, so that KLU always receives storage, even for an empty block.
  scratch.resize(std::max<size_t>(static_cast<size_t>(n * nrhs), 1));
  // With one column both layouts coincide, so a plain copy does.
  if (nrhs == 1) {
    if (n > 0) std::memcpy(scratch.data(), b, static_cast<size_t>(n) * sizeof(double));
  } else {
    for (int64_t i = 0; i < n; ++i) {
      // With n = 3 and nrhs = 2, row 1, column 0 moves from b[2] to scratch[1].
      for (int64_t j = 0; j < nrhs; ++j) scratch[i + j * n] = b[i * nrhs + j];
    }
  }

  ws.common.status = KLU_OK;
  int ok;
  {
    // KLU solves use work arrays inside the numeric object, so two threads sharing a holder would
    // overwrite each other's.
    std::lock_guard<std::mutex> lock(holder.solve_mutex);
    klu_symbolic* symbolic = pattern.symbolic.get();
    klu_numeric* numeric = holder.numeric.get();
    const int32_t ld = static_cast<int32_t>(n);
    const int32_t columns = static_cast<int32_t>(nrhs);
    ok = trans ? klu_tsolve(symbolic, numeric, ld, columns, scratch.data(), &ws.common)
               : klu_solve(symbolic, numeric, ld, columns, scratch.data(), &ws.common);
  }
  if (!ok || ws.common.status != KLU_OK) {
    return internal_error(status_message(KluTraits::kPrefix, "klu_solve", ws.common.status));
  }

  if (nrhs == 1) {
    if (n > 0) std::memcpy(x, scratch.data(), static_cast<size_t>(n) * sizeof(double));
  } else {
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < nrhs; ++j) x[i * nrhs + j] = scratch[i + j * n];
    }
  }
  return ffi::Error::Success();
}

}  // namespace quorlan
