// src/cholmod/selinv.cpp: selected inversion (Takahashi recurrences).
#include "cholmod/selinv.h"

#include <mutex>
#include <vector>

#include "cholmod/solver.h"

namespace quorlan {
namespace {

// A simplicial LDL' factor as CSC arrays: column j holds its diagonal d_j at
// p[j], then the strictly lower entries of unit L in increasing row order.
struct LdlView {
  int64_t n;
  const int32_t* p;
  const int32_t* i;
  const double* x;
  const int32_t* perm;

  explicit LdlView(const cholmod_factor* f)
      : n(static_cast<int64_t>(f->n)),
        p(static_cast<const int32_t*>(f->p)),
        i(static_cast<const int32_t*>(f->i)),
        x(static_cast<const double*>(f->x)),
        perm(static_cast<const int32_t*>(f->Perm)) {}
};

// Z on the pattern of L (same positions as x): the inverse of the permuted matrix.
std::vector<double> takahashi(const LdlView& L) {
  std::vector<double> z(static_cast<size_t>(L.n > 0 ? L.p[L.n] : 0), 0.0);
  std::vector<double> column(static_cast<size_t>(L.n), 0.0);  // zero between uses
  std::vector<double> g;
  for (int64_t j = L.n - 1; j >= 0; --j) {
    const int64_t start = L.p[j];
    const int64_t m = L.p[j + 1] - start - 1;
    const double inv_d = 1.0 / L.x[start];
    if (m == 0) {
      z[start] = inv_d;
      continue;
    }
    const int32_t* rows = L.i + start + 1;
    const double* l = L.x + start + 1;
    g.assign(static_cast<size_t>(m), 0.0);
    for (int64_t t = 0; t < m; ++t) {
      // Column r_t of Z is complete (r_t > j): scatter it, combine, clear.
      const int32_t rt = rows[t];
      const int64_t begin = L.p[rt], end = L.p[rt + 1];
      column[rt] = z[begin];
      for (int64_t q = begin + 1; q < end; ++q) column[L.i[q]] = z[q];
      for (int64_t s = t; s < m; ++s) {
        const double u = column[rows[s]];  // Z(r_s, r_t)
        g[s] += l[t] * u;
        if (s != t) g[t] += u * l[s];
      }
      column[rt] = 0.0;
      for (int64_t q = begin + 1; q < end; ++q) column[L.i[q]] = 0.0;
    }
    double diagonal = inv_d;
    for (int64_t s = 0; s < m; ++s) {
      z[start + 1 + s] = -g[s];
      diagonal -= l[s] * z[start + 1 + s];
    }
    z[start] = diagonal;
  }
  return z;
}

// Z(a, b) for permuted indices, a != b, or 0.0 outside the pattern of L.
double lookup_off_diagonal(const LdlView& L, const std::vector<double>& z, int32_t a, int32_t b) {
  const int32_t lo = a < b ? a : b;
  const int32_t hi = a < b ? b : a;
  for (int64_t q = L.p[lo] + 1; q < L.p[lo + 1]; ++q) {
    if (L.i[q] == hi) return z[q];
  }
  return 0.0;
}

}  // namespace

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

ffi::Error selected_inverse(const CholPattern& pattern, CholNumeric& numeric, int64_t count,
                            double* out) {
  QUORLAN_RETURN_IF_ERROR(ensure_ldl_factor(numeric));
  const LdlView L(numeric.ldl_factor.get());
  const std::vector<double> z = takahashi(L);

  std::vector<int32_t> inverse_perm(static_cast<size_t>(L.n));
  for (int64_t k = 0; k < L.n; ++k) inverse_perm[L.perm[k]] = static_cast<int32_t>(k);
  for (int64_t k = 0; k < count; ++k) {
    const int32_t a = inverse_perm[pattern.coo_rows[k]];
    const int32_t b = inverse_perm[pattern.coo_cols[k]];
    out[k] = a == b ? z[L.p[a]] : lookup_off_diagonal(L, z, a, b);
  }
  return ffi::Error::Success();
}

ffi::Error selinv_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Result inv_entries,
                         int64_t n) noexcept {
  return guard(CholSolver::kPrefix, [&]() -> ffi::Error {
    const int64_t nnz = element_count(Ai);
    if (element_count(Aj) != nnz || element_count(Ax) != nnz) {
      return invalid_argument("quorlan: Ai, Aj, Ax must have the same length");
    }
    QUORLAN_RETURN_IF_ERROR(check_result_holds(CholSolver::kPrefix, "inv_entries", inv_entries, nnz));

    std::string error;
    auto pattern = chol_pattern_lookup(Ai.typed_data(), Aj.typed_data(), nnz, n, error);
    if (!pattern) return invalid_argument(std::move(error));
    auto numeric = chol_numeric_lookup(pattern, Ax.typed_data(), nnz, error);
    if (!numeric) return internal_error(std::move(error));
    return selected_inverse(*pattern, *numeric, nnz, inv_entries->typed_data());
  });
}

}  // namespace quorlan
