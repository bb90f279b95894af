// src/cholmod/numeric.cpp: CHOLMOD numeric factorization, its LDL' copy and log-determinant.
#include "cholmod/numeric.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>

#include "cholmod/factorize.h"
#include "cholmod/solver.h"
#include "ffi/errors.h"
#include "shared/library_threads.h"
#include "shared/parallel.h"

namespace quorlan {

namespace {

// A factor made from `symbolic` by an earlier successful factorization, which
// cholmod_factorize overwrites in place: supernodal (every supernode is
// cleared before it is assembled) or simplicial with every column at its
// full count (each is restarted), real, of the same order and size.
bool refactorable(const cholmod_factor* factor, const cholmod_factor* symbolic) {
  if (!factor || factor->xtype != CHOLMOD_REAL || factor->n != symbolic->n ||
      factor->minor != factor->n || factor->is_super != symbolic->is_super) {
    return false;
  }
  if (factor->is_super) return factor->nsuper == symbolic->nsuper && factor->xsize == symbolic->xsize;
  return factor->is_ll == 1;  // the module factors simplicial LL' (final_ll)
}

// The factor to factorize into: the spare's, when it is one of this
// pattern's (its pages are already mapped, and nothing is copied), else a
// copy of the symbolic factor. Null with the message in `error` when the copy fails.
CholFactorPtr factor_storage(const CholPattern& pattern, SpareStorage<CholNumeric>* spare,
                             CholWorkspace& ws, std::string& error) {
  if (spare) {
    std::shared_ptr<CholNumeric> old = spare->take();
    if (old && refactorable(old->factor.get(), pattern.symbolic.get())) {
      spare->mark_used();
      return std::move(old->factor);  // the rest of the old record goes with it
    }
  }
  CholFactorPtr copy(cholmod_copy_factor(pattern.symbolic.get(), &ws.common));
  if (!copy) error = status_message(CholTraits::kPrefix, "cholmod_copy_factor", ws.common.status);
  return copy;
}

// body(i, begin, end) on `threads` contiguous ranges i of [0, count) at once.
template <class Body>
void for_each_range(int64_t count, int threads, const Body& body) {
  const int64_t size = (count + threads - 1) / threads;
  parallel_for(threads, [&](int64_t i) {
    const int64_t begin = std::min(count, i * size);
    body(i, begin, std::min(count, begin + size));
  });
}

// The pattern's CSC values of `values` into `out`; a one-to-one assembly
// (no duplicate entries) is filled in `threads` ranges of triplets at once,
// with the same bits as scatter_values.
void scatter_on(const CscAssembly& csc, const double* values, int64_t count, int threads,
                std::vector<double>& out) {
  if (threads <= 1 || !csc.one_to_one) {
    scatter_values(csc, values, count, out);
    return;
  }
  out.resize(csc.row_ind.size());  // every slot is written once: nothing to clear
  for_each_range(count, threads, [&](int64_t, int64_t begin, int64_t end) {
    scatter_distinct_values(csc, values, begin, end, out.data());
  });
}

// values_finite of the pattern's triplets, in `threads` ranges at once when
// there are several: the message names the first bad value in triplet order,
// the one a single pass names.
bool values_finite_on(const CholPattern& pattern, const double* values, int64_t count, int threads,
                      std::string& error) {
  const int32_t* rows = pattern.coo_rows.data();
  const int32_t* cols = pattern.coo_cols.data();
  constexpr Triangle kUpper = CholTraits::kTriangle;
  int64_t from = 0;  // where a single pass would find the first bad value
  if (threads > 1) {
    std::vector<int64_t> first(static_cast<size_t>(threads), -1);
    for_each_range(count, threads, [&](int64_t i, int64_t begin, int64_t end) {
      const int64_t k = first_non_finite(rows + begin, cols + begin, values + begin, end - begin, kUpper);
      first[static_cast<size_t>(i)] = k < 0 ? -1 : begin + k;
    });
    const auto bad = std::find_if(first.begin(), first.end(), [](int64_t k) { return k >= 0; });
    if (bad == first.end()) return true;
    from = *bad;
  }
  return values_finite(rows + from, cols + from, values + from, count - from, kUpper,
                       CholTraits::kPrefix, error);
}

}  // namespace

// On failure writes exactly one message. The work around a parallel
// factorization (the finite check, the scatter of the values, ln det) uses
// the same threads.
std::shared_ptr<CholNumeric> CholTraits::factor(const CholPattern& pattern, const double* values,
                                                int64_t count, std::string& error,
                                                SpareStorage<CholNumeric>* spare) {
  LibraryThreads threads;
  cholmod_sparse matrix = chol_upper_view(pattern, nullptr);
  // Every factor of the pattern's values has the symbolic factor's shape.
  const int kernel_threads = pattern.symbolic ? chol_kernel_threads(matrix, pattern.symbolic.get()) : 1;
  if (!values_finite_on(pattern, values, count, kernel_threads, error)) return nullptr;
  if (!may_factor(pattern, error)) return nullptr;
  CholWorkspace& ws = chol_workspace();
  apply_supernodal_setting(ws);

  auto numeric = std::make_shared<CholNumeric>();
  numeric->factor = factor_storage(pattern, spare, ws, error);
  if (!numeric->factor) return nullptr;

  apply_thread_count(ws, threads.count());
  scatter_on(pattern.upper, values, count, kernel_threads, ws.values_scratch);
  matrix.x = ws.values_scratch.data();
  ws.common.status = CHOLMOD_OK;
  const bool summed = chol_factorize_on(&matrix, numeric->factor.get(), ws, 0.0, &pattern.parallel_tree,
                                        kernel_threads, &numeric->logdet);
  if (!factorization_succeeded(*numeric->factor, ws.common.status, "cholmod_factorize", error)) {
    return nullptr;
  }
  if (!summed) numeric->logdet = chol_logdet(numeric->factor.get());
  if (!logdet_is_finite(numeric->logdet, error)) return nullptr;
  return numeric;
}

ffi::Error ensure_ldl_factor(CholNumeric& numeric) {
  std::lock_guard<std::mutex> lock(numeric.ldl_mutex);
  if (numeric.ldl_factor) return ffi::Error::Success();
  CholWorkspace& ws = chol_workspace();
  apply_supernodal_setting(ws);
  CholFactorPtr copy(cholmod_copy_factor(numeric.factor.get(), &ws.common));
  if (!copy) return internal_error("quorlan: cholmod_copy_factor failed");
  if (!cholmod_change_factor(CHOLMOD_REAL, /*to_ll=*/0, /*to_super=*/0, /*to_packed=*/1,
                             /*to_monotonic=*/1, copy.get(), &ws.common)) {
    return internal_error("quorlan: cholmod_change_factor failed");
  }
  numeric.ldl_factor = std::move(copy);
  return ffi::Error::Success();
}

namespace {

double real_part(double v) { return v; }
double real_part(const std::complex<double>& v) { return v.real(); }

// Sums the logarithms of the factor's diagonal (real: a Hermitian factor's
// diagonal is), twice for LL'.
template <class Entry>
double logdet_of(const cholmod_factor* factor) {
  const Entry* x = static_cast<const Entry*>(factor->x);
  double sum = 0.0;
  if (factor->is_super) {
    const int32_t* super = static_cast<const int32_t*>(factor->super);
    const int32_t* pi = static_cast<const int32_t*>(factor->pi);
    const int32_t* px = static_cast<const int32_t*>(factor->px);
    for (size_t s = 0; s < factor->nsuper; ++s) {
      const int64_t ncols = super[s + 1] - super[s];
      const int64_t nrows = pi[s + 1] - pi[s];
      const int64_t base = px[s];
      for (int64_t j = 0; j < ncols; ++j) {
        const double l = std::log(real_part(x[base + j * nrows + j]));  // once: errno keeps the compiler from it
        sum = (l + l) + sum;
      }
    }
    return sum;
  }
  const int32_t* p = static_cast<const int32_t*>(factor->p);
  const bool ll = factor->is_ll;
  for (size_t j = 0; j < factor->n; ++j) {
    const double l = std::log(real_part(x[p[j]]));
    sum = (ll ? l + l : l) + sum;
  }
  return sum;
}

}  // namespace

double chol_logdet(const cholmod_factor* factor) {
  return factor->xtype == CHOLMOD_COMPLEX ? logdet_of<std::complex<double>>(factor)
                                          : logdet_of<double>(factor);
}

}  // namespace quorlan
