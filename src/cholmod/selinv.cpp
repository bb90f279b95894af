// src/cholmod/selinv.cpp: selected inversion (Takahashi recurrences).
#include "cholmod/selinv.h"

#include <algorithm>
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

// Finds Z(a, b) for permuted indices a != b; false outside the pattern of L.
bool lookup_off_diagonal(const LdlView& L, const std::vector<double>& z, int32_t a, int32_t b,
                         double& value) {
  const int32_t lo = a < b ? a : b;
  const int32_t hi = a < b ? b : a;
  for (int64_t q = L.p[lo] + 1; q < L.p[lo + 1]; ++q) {
    if (L.i[q] == hi) {
      value = z[q];
      return true;
    }
  }
  return false;
}

// A requested position outside the factor's pattern, in the input's numbering.
struct OffPattern {
  int32_t row;
  int32_t col;  // the smaller index, so that mirrored requests share one column
  int64_t k;    // position in the output
};

// Right-hand sides per solve when filling positions off the pattern.
constexpr int64_t kSolveBlock = 32;

// out[k] for positions the recurrences do not reach: column c of A^-1 is the
// solution of A x = e_c, one per distinct column, kSolveBlock at a time.
ffi::Error fill_by_solves(const cholmod_factor* factor, std::vector<OffPattern>& wanted,
                          double* out) {
  if (wanted.empty()) return ffi::Error::Success();
  std::sort(wanted.begin(), wanted.end(),
            [](const OffPattern& x, const OffPattern& y) { return x.col < y.col; });
  const int64_t n = static_cast<int64_t>(factor->n);
  std::vector<double> rhs, x;
  size_t first = 0;
  while (first < wanted.size()) {
    // The next kSolveBlock distinct columns, and the requests that use them.
    std::vector<int32_t> columns;
    size_t last = first;
    for (; last < wanted.size(); ++last) {
      if (columns.empty() || columns.back() != wanted[last].col) {
        if (static_cast<int64_t>(columns.size()) == kSolveBlock) break;
        columns.push_back(wanted[last].col);
      }
    }
    const int64_t width = static_cast<int64_t>(columns.size());
    rhs.assign(static_cast<size_t>(n * width), 0.0);  // row-major n x width
    for (int64_t j = 0; j < width; ++j) rhs[static_cast<size_t>(columns[j] * width + j)] = 1.0;
    x.resize(rhs.size());
    QUORLAN_RETURN_IF_ERROR(chol_solve_into(factor, CHOLMOD_A, rhs.data(), n, width, x.data()));
    int64_t j = 0;
    for (size_t q = first; q < last; ++q) {
      if (wanted[q].col != columns[j]) ++j;
      out[wanted[q].k] = x[static_cast<size_t>(wanted[q].row * width + j)];
    }
    first = last;
  }
  return ffi::Error::Success();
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
  std::vector<OffPattern> off_pattern;
  for (int64_t k = 0; k < count; ++k) {
    const int32_t row = pattern.coo_rows[k], col = pattern.coo_cols[k];
    const int32_t a = inverse_perm[row], b = inverse_perm[col];
    if (a == b) {
      out[k] = z[L.p[a]];
    } else if (!lookup_off_diagonal(L, z, a, b, out[k])) {
      off_pattern.push_back(OffPattern{std::max(row, col), std::min(row, col), k});
    }
  }
  return fill_by_solves(numeric.factor.get(), off_pattern, out);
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
