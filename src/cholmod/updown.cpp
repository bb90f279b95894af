// src/cholmod/updown.cpp: rank-k update/downdate solve.
#include "cholmod/updown.h"

#include <cmath>
#include <cfloat>
#include <string>
#include <vector>

#include "cholmod/numeric.h"
#include "cholmod/solver.h"
#include "shared/factored.h"

namespace quorlan {
namespace {

// Solves with a matrix changed by a rank-k term, without factoring the changed matrix.
// updown_solve_target checks shapes, obtains A's factorization through find_factored, makes sure
// its LDL' form exists and modifies a copy that lives for this call only. chol_modify_factor does
// the modification and is shared with the target that registers updated factors; it leaves the
// test for positive definiteness to its callers, who check the log-determinant afterwards.
constexpr const char* kPrefix = "quorlan: ";

// P C, column-major n x k: cholmod_updown expects C's rows in the factor's order.
std::vector<double> permuted_columns(const double* c, int64_t n, int64_t k, const int32_t* perm) {
  std::vector<double> pc(static_cast<size_t>(n * k), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    // Row i of the result is row perm[i] of C, and the layout changes from row-major to
    // column-major. With n = 3, k = 2 and perm = {2, 0, 1}, entry (0, 1) is stored at pc[3] and
    // read from c[2 * 2 + 1] = c[5].
    for (int64_t j = 0; j < k; ++j) pc[i + j * n] = c[perm[i] * k + j];
  }
  return pc;
}

}  // namespace

// C's entries are values of the matrix A ± C C' that is factored: refused
// when not finite, as A's are (shared/solver.h), by row-major position.
ffi::Error check_finite_columns(const double* c, int64_t n, int64_t k) {
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < k; ++j) {
      if (std::isfinite(c[i * k + j])) continue;
      return internal_error("quorlan: C has a non-finite value (NaN or Inf) at row " +
                            std::to_string(i) + ", column " + std::to_string(j));
    }
  }
  return ffi::Error::Success();
}

// Changes `factor` in place, so it must not be shared; after an error the callers drop it rather
// than use it.
ffi::Error chol_modify_factor(cholmod_factor* factor, const double* c, int64_t n, int64_t k,
                              bool update, CholWorkspace& ws) {
  std::vector<double> pc = permuted_columns(c, n, k, static_cast<const int32_t*>(factor->Perm));
  cholmod_dense dense{};
  dense.nrow = static_cast<size_t>(n);
  dense.ncol = static_cast<size_t>(k);
  dense.nzmax = static_cast<size_t>(n * k);
  dense.d = static_cast<size_t>(n);
  double no_values = 0.0;  // CHOLMOD refuses a null array, even for k = 0
  dense.x = pc.empty() ? &no_values : pc.data();
  dense.xtype = CHOLMOD_REAL;
  dense.dtype = CHOLMOD_DOUBLE;
  // The sparse matrix has its own copy of the values. Its deleter keeps a pointer to this thread's
  // Common, so it must be released on this thread.
  CholSparsePtr sparse(cholmod_dense_to_sparse(&dense, /*values=*/1, &ws.common),
                       CholSparseDeleter{&ws.common});
  if (!sparse) return internal_error("quorlan: cholmod_dense_to_sparse failed");
  const int ok = cholmod_updown(update ? 1 : 0, sparse.get(), factor, &ws.common);
  sparse.reset();
  // Negative statuses are CHOLMOD's errors and positive ones its warnings, so a warning passes
  // here.
  if (!ok || ws.common.status < 0) {
    return internal_error(status_message(kPrefix, "cholmod_updown", ws.common.status));
  }
  return ffi::Error::Success();
}

ffi::Error updown_solve_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer C, F64Buffer b,
                               F64Result x, F64Result logdet, int64_t mode,
                               int64_t downdate) noexcept {
  return guard(kPrefix, [&]() -> ffi::Error {
    const int64_t rank = rank_of(b);
    if (rank != 1 && rank != 2) return invalid_argument("quorlan: b must be 1D or 2D");
    const int64_t n = dim(b, 0);
    const int64_t nrhs = rank == 2 ? dim(b, 1) : 1;
    const int64_t nnz = element_count(Ai);
    if (element_count(Aj) != nnz || element_count(Ax) != nnz) {
      return invalid_argument("quorlan: Ai, Aj, Ax must have the same length");
    }
    if (rank_of(C) != 2 || dim(C, 0) != n) {
      return invalid_argument("quorlan: C must have shape (n, k) matching b's dimension n");
    }
    const int64_t k = dim(C, 1);
    // Checked before any factorization work, and before `mode` is narrowed to int for the solve.
    QUORLAN_RETURN_IF_ERROR(CholSolver::check_solve_attribute(mode));
    QUORLAN_RETURN_IF_ERROR(check_result_holds(kPrefix, "x", x, n * nrhs));
    QUORLAN_RETURN_IF_ERROR(check_result_holds(kPrefix, "logdet", logdet, 1));

    // Holds a reference to the cached factorization, so it stays alive until the call ends even if
    // the cache drops it.
    CholSolver::Held found;
    QUORLAN_RETURN_IF_ERROR(find_factored<CholSolver>(Ai.typed_data(), Aj.typed_data(),
                                                      Ax.typed_data(), nnz, n, found));
    QUORLAN_RETURN_IF_ERROR(check_finite_columns(C.typed_data(), n, k));
    CholNumeric& numeric = *found.numeric;
    // Must come before the copy below, which reads numeric.ldl_factor.
    QUORLAN_RETURN_IF_ERROR(ensure_ldl_factor(numeric));

    CholWorkspace& ws = chol_workspace();
    apply_supernodal_setting(ws);
    // The owning pointer frees the copy on every return path, errors included.
    CholFactorPtr modified(cholmod_copy_factor(numeric.ldl_factor.get(), &ws.common));
    if (!modified) return internal_error("quorlan: cholmod_copy_factor failed");
    QUORLAN_RETURN_IF_ERROR(
        chol_modify_factor(modified.get(), C.typed_data(), n, k, downdate == 0, ws));

    const double value = chol_logdet(modified.get());
    // NaN and infinities both fail this test, before either result is written.
    if (!(std::fabs(value) <= DBL_MAX)) {
      return internal_error("quorlan: updated matrix A \xC2\xB1 C C' is not positive definite");
    }
    logdet->typed_data()[0] = value;
    return chol_solve_into(modified.get(), static_cast<int>(mode), b.typed_data(), n, nrhs,
                           x->typed_data());
  });
}

}  // namespace quorlan
