// src/cholmod/shifted.cpp: shifted factorizations in the numeric cache, and the A + beta I targets.
#include "cholmod/shifted.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "cholmod/factorize.h"
#include "cholmod/found_targets.h"
#include "cholmod/selinv.h"
#include "cholmod/solver.h"
#include "shared/batch.h"
#include "shared/factored.h"
#include "shared/library_threads.h"

namespace quorlan {
namespace {

// Answers solve, log-determinant, token and selected-inverse requests on a symmetric matrix plus a
// multiple of the identity. The targets pass through find_shifted for one matrix or each_shifted
// for a batch; both find the pattern first, then call chol_shifted_lookup, which asks the
// pattern's numeric cache and supplies factor_shifted to make a missing entry. Items of a batch
// share that pattern and its cache, while the key buffer belongs to each thread. Failures below
// the lookup travel as a null pointer with a message and become error values in the two finders.
constexpr const char* kPrefix = "quorlan: ";

// The pattern's arrays as the form's matrix: the upper triangle of a
// symmetric one, or A itself (stype 0) for A A'.
cholmod_sparse form_view(const CholPattern& pattern, const CholForm& form, double* values) {
  // Only the shape and stype differ between forms. A 3 x 5 A with stype 0 gets nrow 3 and ncol 5,
  // and CHOLMOD then factors the 3 x 3 product A A'.
  cholmod_sparse matrix = chol_upper_view(pattern, values);
  matrix.nrow = static_cast<size_t>(form.nrow);
  matrix.ncol = static_cast<size_t>(form.ncol);
  matrix.stype = form.stype;
  return matrix;
}

// One factorization of the form's matrix plus beta I into a copy of the
// pattern's symbolic factor; the checks and messages of the plain one.
std::shared_ptr<CholNumeric> factor_shifted(const CholPattern& pattern, const CholForm& form,
                                            const double* values, int64_t count, double beta,
                                            std::string& error) {
  if (!may_factor(pattern, error)) return nullptr;
  // The product A A' depends on every entry of A, so the finiteness check is told to treat the
  // values as a full matrix there and as an upper triangle otherwise.
  const Triangle triangle = form.stype == 0 ? Triangle::kFull : Triangle::kUpper;
  if (!values_finite(pattern.coo_rows.data(), pattern.coo_cols.data(), values, count, triangle,
                     kPrefix, error)) {
    return nullptr;
  }
  CholWorkspace& ws = chol_workspace();
  apply_supernodal_setting(ws);
  // The matrix view built below points into this scratch array, so nothing may refill it before
  // the factorization returns.
  scatter_values(pattern.upper, values, count, ws.values_scratch);

  auto numeric = std::make_shared<CholNumeric>();
  // Numeric factorization writes into the factor it is given. Working on a copy leaves the
  // pattern's symbolic factor reusable for other values and shifts.
  numeric->factor.reset(cholmod_copy_factor(pattern.symbolic.get(), &ws.common));
  if (!numeric->factor) {
    error = status_message(kPrefix, "cholmod_copy_factor", ws.common.status);
    return nullptr;
  }
  cholmod_sparse matrix = form_view(pattern, form, ws.values_scratch.data());
  // This object lives until the function returns, so it spans the factorization that uses its
  // count.
  LibraryThreads threads;
  apply_thread_count(ws, threads.count());
  // The status field outlasts a single CHOLMOD call, and the success check below reads it, so a
  // result left by earlier work must not carry over.
  ws.common.status = CHOLMOD_OK;
  // A symmetric form is the pattern's own upper triangle and analysis, whose
  // parallel tree the plain factorizations keep; A A' has neither.
  chol_factorize(&matrix, numeric->factor.get(), ws, beta,
                 form.stype > 0 ? &pattern.parallel_tree : nullptr);
  if (!factorization_succeeded(*numeric->factor, ws.common.status, "cholmod_factorize_p", error)) {
    return nullptr;
  }
  // The log-determinant is stored beside the factor, so later requests can read it without
  // touching the factor. A non-finite one makes the whole factorization fail.
  numeric->logdet = chol_logdet(numeric->factor.get());
  if (!logdet_is_finite(numeric->logdet, error)) return nullptr;
  return numeric;
}

// The cache key of (values, beta): the values, then beta.
const std::vector<double>& shifted_key(const double* values, int64_t count, double beta) {
  // The returned reference stays valid until this thread's next call, which overwrites the buffer.
  // Values 4, 1, 3 with beta 0.5 give the key 4, 1, 3, 0.5.
  thread_local std::vector<double> key;
  key.assign(values, values + count);
  key.push_back(beta);
  return key;
}

CholForm symmetric_form(int64_t n) { return CholForm{n, n, 1}; }

// The pattern and the shifted factorization of symmetric triplets.
ffi::Error find_shifted(const I32Buffer& Ai, const I32Buffer& Aj, const F64Buffer& Ax,
                        const F64Buffer& beta, int64_t n, CholSolver::Held& found) {
  const int64_t nnz = element_count(Ai);
  // The pattern lookup receives one length for both index arrays, so unequal lengths must be
  // refused before it.
  if (element_count(Aj) != nnz || element_count(Ax) != nnz) {
    return invalid_argument("quorlan: Ai, Aj, Ax must have the same length");
  }
  double shift = 0.0;
  // Reading the shift first means a bad beta is reported before any analysis of the pattern.
  QUORLAN_RETURN_IF_ERROR(read_beta(beta, shift));
  QUORLAN_RETURN_IF_ERROR(
      find_pattern<CholSolver>(Ai.typed_data(), Aj.typed_data(), nnz, n, found.pattern));
  std::string error;
  found.numeric =
      chol_shifted_lookup(found.pattern, symmetric_form(n), Ax.typed_data(), nnz, shift, error);
  if (!found.numeric) return internal_error(std::move(error));
  return ffi::Error::Success();
}

// The shapes of a batched shifted call: Ax (nnz) shared or (batch, nnz), beta (batch).
ffi::Error check_batched_values(const I32Buffer& Ai, const I32Buffer& Aj, const F64Buffer& Ax,
                                const F64Buffer& beta, int64_t batch) {
  const int64_t nnz = element_count(Ai);
  if (element_count(Aj) != nnz) {
    return invalid_argument("quorlan: Ai, Aj must have the same length");
  }
  // With nnz = 5 and batch = 3, the shapes (5) and (3, 5) pass, while a flat (15) is refused
  // although it holds enough values.
  const bool shared = rank_of(Ax) == 1 && dim(Ax, 0) == nnz;
  const bool per_item = rank_of(Ax) == 2 && dim(Ax, 0) == batch && dim(Ax, 1) == nnz;
  if (!shared && !per_item) {
    return invalid_argument(
        "quorlan: batched Ax must have shape (nnz) or (batch, nnz) matching beta");
  }
  if (rank_of(beta) != 1 || dim(beta, 0) != batch) {
    return invalid_argument("quorlan: batched beta must have shape (batch), got " +
                            std::to_string(element_count(beta)) + " values for " +
                            std::to_string(batch) + " items");
  }
  return ffi::Error::Success();
}

// use(i, numeric) for the factorization of each item, found or made in parallel.
template <class Use>
ffi::Error each_shifted(const I32Buffer& Ai, const I32Buffer& Aj, const F64Buffer& Ax,
                        const F64Buffer& beta, int64_t batch, int64_t n, Use&& use) {
  const int64_t nnz = element_count(Ai);
  // One analysis for the whole batch, looked up even for an empty batch.
  std::shared_ptr<CholPattern> pattern;
  QUORLAN_RETURN_IF_ERROR(
      find_pattern<CholSolver>(Ai.typed_data(), Aj.typed_data(), nnz, n, pattern));
  // A zero stride makes all items read the same values. With nnz = 5, item 2 starts at value 10
  // when Ax is per item and at 0 when it is shared.
  const int64_t stride = rank_of(Ax) == 2 ? nnz : 0;
  FirstFailure failure(batch);
  run_items(kPrefix, batch, failure, [&](int64_t i) -> ffi::Error {
    const double shift = beta.typed_data()[i];
    // Checked per item, because read_beta accepts just a single value; the error then belongs to
    // the item that holds the bad shift.
    if (!std::isfinite(shift)) return invalid_argument("quorlan: beta must be finite");
    std::string error;
    std::shared_ptr<CholNumeric> numeric = chol_shifted_lookup(
        pattern, symmetric_form(n), Ax.typed_data() + i * stride, nnz, shift, error);
    if (!numeric) return internal_error(std::move(error));
    // The local shared pointer keeps the factorization alive while use runs, whatever happens to
    // the cache entry meanwhile.
    return use(i, *numeric);
  });
  // An index equal to batch means that no item failed.
  if (failure.index() < batch) return failure.take();
  return ffi::Error::Success();
}

}  // namespace

std::shared_ptr<CholNumeric> chol_shifted_lookup(const std::shared_ptr<CholPattern>& pattern,
                                                 const CholForm& form, const double* values,
                                                 int64_t count, double beta, std::string& error) {
  // The key holds neither the indices, which the pattern stands for, nor the form. One pattern
  // must therefore be used with one form, or a hit could return the factor of a different matrix.
  const std::vector<double>& key = shifted_key(values, count, beta);
  return pattern->numerics.find_or_factor(
      key.data(), static_cast<int64_t>(key.size()), CholSolver::bounds(),
      CholSolver::state().factorizations,
      [&](std::string& e) { return factor_shifted(*pattern, form, values, count, beta, e); },
      error);
}

ffi::Error read_beta(const F64Buffer& beta, double& out) {
  // The element count is tested before the first element is read, so an empty buffer gives an
  // error instead of a read past its end.
  if (element_count(beta) != 1) {
    return invalid_argument("quorlan: beta must hold one value (got " +
                            std::to_string(element_count(beta)) + ")");
  }
  out = beta.typed_data()[0];
  if (!std::isfinite(out)) return invalid_argument("quorlan: beta must be finite");
  return ffi::Error::Success();
}

ffi::Error shifted_solve_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer beta,
                                F64Buffer b, F64Result x, int64_t mode) noexcept {
  // There is no order attribute here: solve_found supplies n to the callback, which fills in the
  // pattern and factorization to solve with.
  return solve_found(kPrefix, b, x, mode, [&](int64_t n, CholSolver::Held& found) {
    return find_shifted(Ai, Aj, Ax, beta, n, found);
  });
}

ffi::Error shifted_logdet_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer beta,
                                 F64Result logdet, int64_t n) noexcept {
  return logdet_found(kPrefix, logdet, n, [&](int64_t order, CholSolver::Held& found) {
    return find_shifted(Ai, Aj, Ax, beta, order, found);
  });
}

ffi::Error shifted_factor_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer beta,
                                 I64Result token, int64_t n) noexcept {
  // The callback fills held with shared pointers to both pattern and factorization, the pair a
  // token has to stand for.
  return token_found(kPrefix, token, n, [&](int64_t order, CholSolver::Held& held) {
    return find_shifted(Ai, Aj, Ax, beta, order, held);
  });
}

ffi::Error shifted_solve_batched_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer beta,
                                        F64Buffer b, F64Result x, int64_t mode) noexcept {
  // The function is noexcept, so an exception leaving it would end the process; the whole body,
  // shape reads included, runs inside guard.
  return guard(kPrefix, [&]() -> ffi::Error {
    const int64_t rank = rank_of(b);
    if (rank != 2 && rank != 3) return invalid_argument("quorlan: batched b must be 2D or 3D");
    const int64_t batch = dim(b, 0);
    const int64_t n = dim(b, 1);
    const int64_t nrhs = rank == 3 ? dim(b, 2) : 1;
    QUORLAN_RETURN_IF_ERROR(check_batched_values(Ai, Aj, Ax, beta, batch));
    QUORLAN_RETURN_IF_ERROR(CholSolver::check_solve_attribute(mode));
    // The result size is settled before any item runs, since the items write straight into the
    // buffer.
    QUORLAN_RETURN_IF_ERROR(check_result_holds(kPrefix, "x", x, batch * n * nrhs));
    const double* rhs = b.typed_data();
    double* out = x->typed_data();
    return each_shifted(Ai, Aj, Ax, beta, batch, n, [&](int64_t i, const CholNumeric& numeric) {
      // Items own disjoint slices, so parallel writes need no lock. For b of shape (4, 10, 3),
      // item 2 starts at 2 * 10 * 3 = 60 in both b and x.
      const int64_t offset = i * n * nrhs;
      return chol_solve_into(numeric.factor.get(), static_cast<int>(mode), rhs + offset, n, nrhs,
                             out + offset);
    });
  });
}

ffi::Error shifted_logdet_batched_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer beta,
                                         F64Result logdet, int64_t n) noexcept {
  return guard(kPrefix, [&]() -> ffi::Error {
    // A beta that is not one-dimensional gives -1, clamped to 0 for the shape check, which then
    // fails on its rank test at the latest. The -1 never reaches the result check.
    const int64_t batch = rank_of(beta) == 1 ? dim(beta, 0) : -1;
    QUORLAN_RETURN_IF_ERROR(check_batched_values(Ai, Aj, Ax, beta, std::max<int64_t>(batch, 0)));
    QUORLAN_RETURN_IF_ERROR(check_result_holds(kPrefix, "logdet", logdet, batch));
    double* out = logdet->typed_data();
    return each_shifted(Ai, Aj, Ax, beta, batch, n, [&](int64_t i, const CholNumeric& numeric) {
      out[i] = numeric.logdet;
      return ffi::Error::Success();
    });
  });
}

ffi::Error shifted_selinv_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer beta,
                                 F64Result inv_entries, F64Result trace, int64_t n) noexcept {
  return guard(kPrefix, [&]() -> ffi::Error {
    const int64_t nnz = element_count(Ai);
    // Both result sizes are checked before the factorization, the costly step. There is one
    // inverse entry per input triplet, duplicates included, and a single trace.
    QUORLAN_RETURN_IF_ERROR(check_result_holds(kPrefix, "inv_entries", inv_entries, nnz));
    QUORLAN_RETURN_IF_ERROR(check_result_holds(kPrefix, "trace", trace, 1));
    CholSolver::Held found;
    QUORLAN_RETURN_IF_ERROR(find_shifted(Ai, Aj, Ax, beta, n, found));
    return selected_inverse_and_trace(*found.pattern, *found.numeric, nnz,
                                      inv_entries->typed_data(), trace->typed_data()[0]);
  });
}

}  // namespace quorlan
