// src/cholmod/pattern.cpp: CHOLMOD symbolic analysis and the thread's remembered pattern.
#include "cholmod/pattern.h"

#include <algorithm>
#include <vector>

#include "cholmod/ordering.h"
#include "cholmod/settings.h"
#include "cholmod/solver.h"
#include "ffi/errors.h"

namespace quorlan {
namespace {

void remember(CholWorkspace& ws, const std::shared_ptr<CholPattern>& pattern, uint64_t generation) {
  ws.last_pattern = pattern;
  ws.last_pattern_generation = generation;
}

// The thread's remembered pattern if it is still alive, from this generation
// and the same (rows, cols, count, n); else empty.
std::shared_ptr<CholPattern> remembered(CholWorkspace& ws, const int32_t* rows, const int32_t* cols,
                                        int64_t count, int64_t n, uint64_t generation) {
  // The generation is compared first, so a pattern from another generation is refused even if some
  // holder still keeps it alive.
  if (ws.last_pattern_generation != generation) return nullptr;
  // Locking the weak pointer yields an owner, so the pattern cannot be freed while its key is
  // compared or after it is returned.
  std::shared_ptr<CholPattern> last = ws.last_pattern.lock();
  if (last && last->matches(rows, cols, count, n)) return last;
  return nullptr;
}

}  // namespace

std::shared_ptr<CholPattern> CholTraits::analyse(const int32_t* rows, const int32_t* cols,
                                                 int64_t count, int64_t n, std::string& error) {
  if (!check_triplets(rows, cols, count, n, kPrefix, error)) return nullptr;
  if (!chol_check_ordering(n, error)) return nullptr;

  auto pattern = std::make_shared<CholPattern>();
  pattern->assign_key(rows, cols, count, n);
  // An empty column is not reported through a null result: the pattern comes back with its key and
  // empty_column set but symbolic still null, so callers must look at empty_column before using
  // the factor.
  if (has_empty_column(rows, cols, count, n, Triangle::kUpper, kPrefix, pattern->empty_column)) {
    return pattern;
  }
  assemble_csc_indices(rows, cols, count, n, Triangle::kUpper, pattern->upper);

  CholWorkspace& ws = chol_workspace();
  apply_supernodal_setting(ws);
  // The analysis reads only the pattern, but the matrix is declared real.
  std::vector<double> zeros(pattern->upper.row_ind.size(), 0.0);
  cholmod_sparse matrix = chol_upper_view(*pattern, zeros.data());
  pattern->symbolic = chol_analyse(matrix, ws, error);
  if (!pattern->symbolic) return nullptr;
  return pattern;
}

cholmod_sparse chol_upper_view(const CholPattern& pattern, double* values) {
  const CscAssembly& csc = pattern.upper;
  cholmod_sparse matrix{};
  matrix.nrow = static_cast<size_t>(pattern.n);
  matrix.ncol = static_cast<size_t>(pattern.n);
  matrix.nzmax = static_cast<size_t>(csc.nnz);
  matrix.p = const_cast<int32_t*>(csc.col_ptr.data());
  matrix.i = const_cast<int32_t*>(csc.row_ind.data());
  matrix.nz = nullptr;
  matrix.x = values;
  matrix.z = nullptr;
  // A positive stype makes CHOLMOD read the matrix as symmetric with the upper triangle stored: an
  // entry at (0, 2) also stands for (2, 0).
  matrix.stype = 1;
  matrix.itype = CHOLMOD_INT;
  matrix.xtype = CHOLMOD_REAL;
  matrix.dtype = CHOLMOD_DOUBLE;
  // This is a promise that row indices ascend within each column; CHOLMOD relies on it, so the
  // assembly must keep that order.
  matrix.sorted = 1;
  matrix.packed = 1;
  return matrix;
}

std::shared_ptr<CholPattern> CholSolver::pattern_lookup(const int32_t* rows, const int32_t* cols,
                                                        int64_t count, int64_t n,
                                                        std::string& error) {
  // Read before the lookup, so a change during it leaves the pattern filed under the old number:
  // read 7, now 8, and the next call misses here and goes to the shared lookup.
  const uint64_t generation = pattern_generation.load();
  CholWorkspace& ws = chol_thread_workspace();
  if (auto last = remembered(ws, rows, cols, count, n, generation)) return last;
  auto pattern = Solver<CholTraits>::pattern_lookup(rows, cols, count, n, error);
  // A failed lookup stores nothing, leaving the previously remembered pattern in place.
  if (pattern) remember(ws, pattern, generation);
  return pattern;
}

}  // namespace quorlan
