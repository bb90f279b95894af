// src/cholmod/export.cpp: a simplicial copy of a held CHOLMOD factor, read out column by column.
#include "cholmod/export.h"

#include <algorithm>
#include <numeric>

#include "cholmod/complex.h"
#include "cholmod/solver.h"
#include "cholmod/workspace.h"
#include "ffi/errors.h"

namespace quorlan {
namespace {

// The held factor of token `id` in the registry of S, kept alive by `keep`.
template <class S>
const cholmod_factor* held_factor(int64_t id, typename S::Held& keep, std::string& error) {
  if (!resolve_for_export<S>(id, keep, error)) return nullptr;
  return keep.numeric->factor.get();
}

// Column j of the simplicial factor F into L (rows ascending) and, for LDL',
// its diagonal into d with a unit diagonal left in L.
void copy_column(const cholmod_factor& F, int per_entry, bool ldl, size_t j, CholFactorExport& out,
                 std::vector<size_t>& order) {
  const int32_t* p = static_cast<const int32_t*>(F.p);
  const int32_t* i = static_cast<const int32_t*>(F.i);
  const int32_t* nz = static_cast<const int32_t*>(F.nz);
  const double* x = static_cast<const double*>(F.x);
  const size_t start = static_cast<size_t>(p[j]);
  const size_t count = static_cast<size_t>(nz[j]);
  order.resize(count);
  std::iota(order.begin(), order.end(), start);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return i[a] < i[b]; });

  int64_t slot = out.L.col_ptr[j];
  for (size_t k : order) {
    const bool diagonal = static_cast<size_t>(i[k]) == j;
    out.L.row_ind[slot] = i[k];
    for (int c = 0; c < per_entry; ++c) {
      const double v = x[k * per_entry + c];
      out.L.values[slot * per_entry + c] = (ldl && diagonal) ? (c == 0 ? 1.0 : 0.0) : v;
    }
    if (ldl && diagonal) out.d[j] = x[k * per_entry];  // D is real, also for complex factors
    ++slot;
  }
}

bool export_from(const cholmod_factor* held, bool ldl, CholFactorExport& out, std::string& error) {
  out = CholFactorExport{};
  if (!held || held->n == 0) {
    out.L.reset(0, 0, 0, 1);
    return true;
  }
  out.n = static_cast<int64_t>(held->n);
  out.held_ll = held->is_ll != 0;
  out.held_super = held->is_super != 0;
  out.ordering = held->ordering;
  const int32_t* perm = static_cast<const int32_t*>(held->Perm);
  out.perm.assign(perm, perm + held->n);

  // ---- a simplicial copy in the asked form; the held factor stays as it is
  CholWorkspace& ws = chol_workspace();
  ws.common.status = CHOLMOD_OK;
  CholFactorPtr copy(cholmod_copy_factor(const_cast<cholmod_factor*>(held), &ws.common));
  if (!copy) {
    error = status_message("quorlan: ", "cholmod_copy_factor", ws.common.status);
    return false;
  }
  if (!cholmod_change_factor(held->xtype, /*to_ll=*/!ldl, /*to_super=*/0, /*to_packed=*/1,
                             /*to_monotonic=*/1, copy.get(), &ws.common)) {
    error = status_message("quorlan: ", "cholmod_change_factor", ws.common.status);
    return false;
  }

  // ---- read it out
  const cholmod_factor& F = *copy;
  const int per_entry = F.xtype == CHOLMOD_COMPLEX ? 2 : 1;
  const int32_t* nz = static_cast<const int32_t*>(F.nz);
  const int64_t entries = std::accumulate(nz, nz + F.n, int64_t{0});
  out.L.reset(out.n, out.n, entries, per_entry);
  for (size_t j = 0; j < F.n; ++j) out.L.col_ptr[j + 1] = out.L.col_ptr[j] + nz[j];
  if (ldl) out.d.assign(F.n, 0.0);
  std::vector<size_t> order;
  for (size_t j = 0; j < F.n; ++j) copy_column(F, per_entry, ldl, j, out, order);
  return true;
}

}  // namespace

bool chol_export_factor(int64_t id, bool complex, bool ldl, CholFactorExport& out,
                        std::string& error) {
  if (complex) {
    CholComplexSolver::Held keep;
    const cholmod_factor* held = held_factor<CholComplexSolver>(id, keep, error);
    return error.empty() && export_from(held, ldl, out, error);
  }
  CholSolver::Held keep;
  const cholmod_factor* held = held_factor<CholSolver>(id, keep, error);
  return error.empty() && export_from(held, ldl, out, error);
}

}  // namespace quorlan
