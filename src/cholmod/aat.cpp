// src/cholmod/aat.cpp: the A A' pattern cache, its analysis and the A A' + beta I targets.
#include "cholmod/aat.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <vector>

#include "cholmod/found_targets.h"
#include "cholmod/shifted.h"
#include "cholmod/solver.h"
#include "shared/pattern_cache.h"

namespace quorlan {
namespace {

constexpr const char* kPrefix = "quorlan: ";

// Built on first use and shared by every call below, so the targets, the trims and the figures act
// on the same patterns.
PatternCache<CholAatPattern>& aat_patterns() {
  static PatternCache<CholAatPattern> cache;
  return cache;
}

std::string shape_text(int64_t m, int64_t k) {
  return "(" + std::to_string(m) + ", " + std::to_string(k) + ")";
}

std::string range_message(int64_t m, int64_t k) {
  return std::string(kPrefix) + "COO index out of range for A of shape " + shape_text(m, k);
}

// Zero sizes pass: an empty A is a legal shape, and with m or k at 0 any triplet then fails the
// range check.
bool check_shape(int64_t m, int64_t k, std::string& error) {
  if (m >= 0 && k >= 0) return true;
  error = std::string(kPrefix) + "A's shape must not be negative, got " + shape_text(m, k);
  return false;
}

// Rows in [0, m), columns in [0, k), and sizes CHOLMOD's int32 interface carries.
bool check_rectangular(const int32_t* rows, const int32_t* cols, int64_t count, int64_t m,
                       int64_t k, std::string& error) {
  // Must precede assembly, which uses these indices to address its arrays. An empty triplet list
  // passes.
  for (int64_t i = 0; i < count; ++i) {
    if (rows[i] < 0 || rows[i] >= m || cols[i] < 0 || cols[i] >= k) {
      error = range_message(m, k);
      return false;
    }
  }
  if (count > std::numeric_limits<int32_t>::max()) {
    error = std::string(kPrefix) + "A has more triplets than CHOLMOD's int32 indices can hold";
    return false;
  }
  return true;
}

// Runs only on a cache miss. The key takes m but not k, so nothing stored in the pattern may
// depend on k; k serves the range check alone.
std::shared_ptr<CholAatPattern> analyse_aat(const int32_t* rows, const int32_t* cols,
                                            int64_t count, int64_t m, int64_t k,
                                            std::string& error) {
  if (!check_rectangular(rows, cols, count, m, k, error)) return nullptr;
  auto pattern = std::make_shared<CholAatPattern>();
  pattern->assign_key(rows, cols, count, m);
  // Columns 0, 4, 2 give ncols = 5, and no triplets give 0. Widening before the + 1 keeps the
  // largest int32 index from overflowing.
  for (int64_t i = 0; i < count; ++i) {
    pattern->ncols = std::max<int64_t>(pattern->ncols, int64_t{cols[i]} + 1);
  }
  // Column pointers for max(m, ncols) columns: CHOLMOD reads the first ncols + 1.
  assemble_csc_indices(rows, cols, count, std::max(m, pattern->ncols), Triangle::kFull,
                       pattern->upper);

  CholWorkspace& ws = chol_workspace();
  // Has to come before cholmod_analyze, which settles the supernodal or simplicial choice while
  // analysing.
  apply_supernodal_setting(ws);
  // The analysis depends on the pattern alone, but a matrix declared CHOLMOD_REAL must carry a
  // value array, so zeros stand in.
  std::vector<double> zeros(pattern->upper.row_ind.size(), 0.0);
  cholmod_sparse matrix{};
  matrix.nrow = static_cast<size_t>(m);
  matrix.ncol = static_cast<size_t>(pattern->ncols);
  matrix.nzmax = static_cast<size_t>(pattern->upper.nnz);
  matrix.p = pattern->upper.col_ptr.data();
  matrix.i = pattern->upper.row_ind.data();
  matrix.x = zeros.data();
  matrix.stype = 0;  // A itself: CHOLMOD analyses A A'
  matrix.itype = CHOLMOD_INT;
  matrix.xtype = CHOLMOD_REAL;
  matrix.dtype = CHOLMOD_DOUBLE;
  // CHOLMOD relies on both flags: row indices ascend within each column, and column j ends at p[j
  // + 1], so no separate count array is given.
  matrix.sorted = 1;
  matrix.packed = 1;
  ws.common.status = CHOLMOD_OK;
  pattern->symbolic.reset(cholmod_analyze(&matrix, &ws.common));
  // CHOLMOD's errors are negative; positive statuses are warnings and do not reject the analysis.
  if (!pattern->symbolic || ws.common.status < 0) {
    error = status_message(kPrefix, "cholmod_analyze", ws.common.status);
    return nullptr;
  }
  return pattern;
}

// The pattern and factorization of A A' + beta I.
ffi::Error find_aat(const I32Buffer& Ai, const I32Buffer& Aj, const F64Buffer& Ax,
                    const F64Buffer& beta, int64_t m, int64_t k, CholSolver::Held& found) {
  // Ai's length is the reference: the lookups read nnz entries from all three arrays, so a shorter
  // one would be read past its end.
  const int64_t nnz = element_count(Ai);
  if (element_count(Aj) != nnz || element_count(Ax) != nnz) {
    return invalid_argument("quorlan: Ai, Aj, Ax must have the same length");
  }
  double shift = 0.0;
  QUORLAN_RETURN_IF_ERROR(read_beta(beta, shift));
  std::string error;
  std::shared_ptr<CholAatPattern> pattern =
      aat_pattern_lookup(Ai.typed_data(), Aj.typed_data(), nnz, m, k, error);
  if (!pattern) return invalid_argument(std::move(error));
  // Uses the pattern's ncols, not k, so the numeric step sees the same matrix shape as the
  // analysis, whichever k this call came with.
  const CholForm form{m, pattern->ncols, 0};
  found.numeric = chol_shifted_lookup(pattern, form, Ax.typed_data(), nnz, shift, error);
  if (!found.numeric) return internal_error(std::move(error));
  // Moved last, since the form and the numeric lookup still need it; found gets its pattern only
  // on success.
  found.pattern = std::move(pattern);
  return ffi::Error::Success();
}

}  // namespace

std::shared_ptr<CholAatPattern> aat_pattern_lookup(const int32_t* rows, const int32_t* cols,
                                                   int64_t count, int64_t m, int64_t k,
                                                   std::string& error) {
  // Checked ahead of the cache, because a hit skips analyse_aat and its checks.
  if (!check_shape(m, k, error)) return nullptr;
  std::shared_ptr<CholAatPattern> pattern = aat_patterns().lookup(
      rows, cols, count, m,
      [&](std::string& build_error) { return analyse_aat(rows, cols, count, m, k, build_error); },
      error);
  // A pattern analysed under a larger k is checked against this one's.
  if (pattern && pattern->ncols > k) {
    // Largest column index 4 gives ncols = 5: cached under k = 8, the pattern serves k = 6 but is
    // refused here for k = 3. Rows need no such recheck, as m is part of the key.
    error = range_message(m, k);
    return nullptr;
  }
  return pattern;
}

void clear_aat_patterns() {
  aat_patterns().clear([] {});
}

void trim_aat_patterns(uint64_t capacity) {
  // The capacity bounds each pattern's cache separately, not their sum: 4 over three patterns
  // allows 12 factorizations.
  aat_patterns().for_each([capacity](CholAatPattern& p) { p.numerics.trim(capacity); });
}

void bound_aat_bytes(uint64_t max_bytes) {
  aat_patterns().for_each([max_bytes](CholAatPattern& p) { p.numerics.bound_bytes(max_bytes); });
}

SolverInfo aat_info() {
  // Collected before the walk over the caches and compared by address, so a factorization both
  // cached and held is recognised as one object.
  std::unordered_set<const CholNumeric*> held;
  CholSolver::registry().for_each([&](const CholSolver::Held& h) { held.insert(h.numeric.get()); });
  SolverInfo out;
  aat_patterns().for_each([&](CholAatPattern& p) {
    ++out.analyses;
    p.numerics.for_each([&](const CholNumeric& numeric) {
      const uint64_t bytes = CholTraits::bytes(numeric);
      ++out.cached;
      out.cached_bytes += bytes;
      // With cached factorizations of 100 and 200 bytes, the second also held, cached_bytes is 300
      // and factorization_bytes 100.
      if (held.count(&numeric) == 0) out.factorization_bytes += bytes;
    });
  });
  return out;
}

ffi::Error aat_solve_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer beta, F64Buffer b,
                            F64Result x, int64_t mode, int64_t ncols) noexcept {
  return solve_found(kPrefix, b, x, mode, [&](int64_t n, CholSolver::Held& found) {
    // The order n of the system is A's row count m, and ncols is its k.
    return find_aat(Ai, Aj, Ax, beta, n, ncols, found);
  });
}

ffi::Error aat_logdet_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer beta,
                             F64Result logdet, int64_t n, int64_t ncols) noexcept {
  // There is no right-hand side here to give the order, so it comes as the attribute n.
  return logdet_found(kPrefix, logdet, n, [&](int64_t m, CholSolver::Held& found) {
    return find_aat(Ai, Aj, Ax, beta, m, ncols, found);
  });
}

ffi::Error aat_factor_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer beta,
                             I64Result token, int64_t n, int64_t ncols) noexcept {
  return token_found(kPrefix, token, n, [&](int64_t m, CholSolver::Held& held) {
    return find_aat(Ai, Aj, Ax, beta, m, ncols, held);
  });
}

}  // namespace quorlan
