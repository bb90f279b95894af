// src/cholmod/selinv.cpp: selected inversion: the target, the kept answer, reading it off.
#include "cholmod/selinv.h"

#include <algorithm>
#include <vector>

#include "cholmod/selinv_simplicial.h"
#include "cholmod/selinv_supernodal.h"
#include "cholmod/solver.h"
#include "shared/factored.h"

namespace quorlan {
namespace {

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

// Reads the request off `z` (Z on the factor's pattern, in the factor's
// order); positions outside the pattern are listed in `off_pattern`.
template <class Inverse>
void read_off(const Inverse& z, const cholmod_factor* factor, const CholPattern& pattern,
              int64_t count, double* out, std::vector<OffPattern>& off_pattern) {
  const int64_t n = static_cast<int64_t>(factor->n);
  const int32_t* perm = static_cast<const int32_t*>(factor->Perm);
  std::vector<int32_t> inverse_perm(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) inverse_perm[perm[k]] = static_cast<int32_t>(k);
  for (int64_t k = 0; k < count; ++k) {
    const int32_t row = pattern.coo_rows[k], col = pattern.coo_cols[k];
    if (!z.find(inverse_perm[row], inverse_perm[col], out[k])) {
      off_pattern.push_back(OffPattern{std::max(row, col), std::min(row, col), k});
    }
  }
}

// The sum of Z's diagonal, which the factor's pattern always holds.
template <class Inverse>
double trace_of(const Inverse& z, int64_t n) {
  double sum = 0.0;
  for (int64_t k = 0; k < n; ++k) {
    double value = 0.0;
    if (z.find(static_cast<int32_t>(k), static_cast<int32_t>(k), value)) sum += value;
  }
  return sum;
}

// Computes the answer for the pattern's `count` triplets into out, and the
// inverse's trace into *trace unless it is null.
ffi::Error answer(const CholPattern& pattern, CholNumeric& numeric, int64_t count, double* out,
                  double* trace = nullptr) {
  const cholmod_factor* factor = numeric.factor.get();
  const int64_t n = static_cast<int64_t>(factor->n);
  std::vector<OffPattern> off_pattern;
  if (factor->is_super) {
    SupernodalInverse z;
    QUORLAN_RETURN_IF_ERROR(z.compute(factor));
    read_off(z, factor, pattern, count, out, off_pattern);
    if (trace) *trace = trace_of(z, n);
  } else {
    QUORLAN_RETURN_IF_ERROR(ensure_ldl_factor(numeric));
    SimplicialInverse z;
    z.compute(numeric.ldl_factor.get());
    read_off(z, factor, pattern, count, out, off_pattern);
    if (trace) *trace = trace_of(z, n);
  }
  return fill_by_solves(factor, off_pattern, out);
}

}  // namespace

ffi::Error selected_inverse(const CholPattern& pattern, CholNumeric& numeric, int64_t count,
                            double* out) {
  std::shared_ptr<const CholKeptInverse> kept;
  QUORLAN_RETURN_IF_ERROR(numeric.kept_inverse.get(
      [&](CholKeptInverse& first) {
        first.request = &pattern;
        first.entries.resize(static_cast<size_t>(count));
        return answer(pattern, numeric, count, first.entries.data());
      },
      kept));
  if (kept->request != &pattern || static_cast<int64_t>(kept->entries.size()) != count) {
    return answer(pattern, numeric, count, out);
  }
  std::copy(kept->entries.begin(), kept->entries.end(), out);
  return ffi::Error::Success();
}

ffi::Error selected_inverse_and_trace(const CholPattern& pattern, CholNumeric& numeric,
                                     int64_t count, double* out, double& trace) {
  return answer(pattern, numeric, count, out, &trace);
}

ffi::Error selinv_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Result inv_entries,
                         int64_t n) noexcept {
  return guard(CholSolver::kPrefix, [&]() -> ffi::Error {
    const int64_t nnz = element_count(Ai);
    if (element_count(Aj) != nnz || element_count(Ax) != nnz) {
      return invalid_argument("quorlan: Ai, Aj, Ax must have the same length");
    }
    QUORLAN_RETURN_IF_ERROR(check_result_holds(CholSolver::kPrefix, "inv_entries", inv_entries, nnz));

    CholSolver::Held found;
    QUORLAN_RETURN_IF_ERROR(find_factored<CholSolver>(Ai.typed_data(), Aj.typed_data(),
                                                      Ax.typed_data(), nnz, n, found));
    return selected_inverse(*found.pattern, *found.numeric, nnz, inv_entries->typed_data());
  });
}

}  // namespace quorlan
