// src/cholmod/complex.cpp: complex CHOLMOD analysis (shared), factorization, ln det and solve.
#include "cholmod/complex.h"

#include <cfloat>
#include <cmath>
#include <vector>

#include "cholmod/factorize.h"
#include "cholmod/numeric.h"
#include "cholmod/solve.h"
#include "cholmod/workspace.h"
#include "shared/complex_pattern.h"
#include "shared/library_threads.h"

namespace quorlan {
namespace {

// The calling thread's scratch for complex values and right-hand sides.
struct ComplexScratch {
  std::vector<Complex> values;
  std::vector<Complex> rhs;
};

// The arrays keep their capacity between calls, so a thread that repeats problems of one size
// stops allocating. A reference obtained here must stay on its own thread.
ComplexScratch& scratch() {
  thread_local ComplexScratch s;
  return s;
}

// Drops the imaginary parts of the diagonal: a Hermitian matrix has none, and
// CHOLMOD's supernodal factorization ignores them while its simplicial one
// fails on them; one rule for both.
void real_diagonal(const CscAssembly& upper, int64_t n, std::vector<Complex>& values) {
  for (int64_t j = 0; j < n; ++j) {
    const int32_t last = upper.col_ptr[j + 1] - 1;  // rows increase: the diagonal comes last
    // In an empty column last falls before the column's start, so the first test must come first:
    // it keeps the lookup out of the previous column, or off index -1 for column 0.
    if (last >= upper.col_ptr[j] && upper.row_ind[last] == j) values[last].imag(0.0);
  }
}

// Carries the cholmod_common because cholmod_free_dense needs it along with the matrix; it must
// outlive the pointer that uses this deleter.
struct CholDenseFree {
  cholmod_common* common;
  void operator()(cholmod_dense* dense) const { cholmod_free_dense(&dense, common); }
};

}  // namespace

// The one instantiation behind the extern template in the header; without it, users of
// CholComplexSolver would not link.
template struct Solver<CholComplexTraits>;

std::shared_ptr<CholComplexPattern> CholComplexTraits::analyse(const int32_t* rows,
                                                               const int32_t* cols, int64_t count,
                                                               int64_t n, std::string& error) {
  return complex_pattern_over_real<CholComplexPattern, CholSolver>(rows, cols, count, n, error);
}

std::shared_ptr<CholComplexNumeric> CholComplexTraits::factor(const CholComplexPattern& pattern,
                                                              const Complex* values, int64_t count,
                                                              std::string& error) {
  if (!complex_values_factorable<CholComplexTraits>(pattern, values, count, error)) return nullptr;
  const CholPattern& real = *pattern.real;
  CholWorkspace& ws = chol_workspace();
  apply_supernodal_setting(ws);
  std::vector<Complex>& csc_values = scratch().values;
  scatter_complex_values(real.upper, values, count, csc_values);
  real_diagonal(real.upper, real.n, csc_values);

  auto numeric = std::make_shared<CholComplexNumeric>();
  // Factoring fills the factor in place, so it works on a copy and leaves the shared symbolic
  // factor ready for other values.
  numeric->factor.reset(cholmod_copy_factor(real.symbolic.get(), &ws.common));
  if (!numeric->factor) {
    error = status_message(kPrefix, "cholmod_copy_factor", ws.common.status);
    return nullptr;
  }
  // std::complex stores real and imaginary parts side by side, which is CHOLMOD's complex layout.
  // The view is built from a double pointer, so xtype must be set before factoring, or the parts
  // would be read as separate real entries.
  cholmod_sparse matrix = chol_upper_view(real, reinterpret_cast<double*>(csc_values.data()));
  matrix.xtype = CHOLMOD_COMPLEX;
  LibraryThreads threads;
  apply_thread_count(ws, threads.count());
  // Cleared so that the status tested below can only come from this factorization.
  ws.common.status = CHOLMOD_OK;
  cholmod_factorize(&matrix, numeric->factor.get(), &ws.common);
  if (!factorization_succeeded(*numeric->factor, ws.common.status, "cholmod_factorize", error)) {
    return nullptr;
  }
  numeric->logdet = chol_logdet(numeric->factor.get());
  if (!logdet_is_finite(numeric->logdet, error)) return nullptr;
  return numeric;
}

// Takes no lock, unlike the real version: the factor never changes once made and there is no
// second LDL' factor to add.
uint64_t CholComplexTraits::bytes(const CholComplexNumeric& numeric) {
  return chol_factor_bytes(numeric.factor.get());
}

ffi::Error CholComplexTraits::solve(const CholComplexPattern&, const CholComplexNumeric& numeric,
                                    int64_t mode, const Complex* b, int64_t n, int64_t nrhs,
                                    Complex* x) {
  // Empty systems return before CHOLMOD is called or any scratch is touched.
  if (n * nrhs == 0) return ffi::Error::Success();
  CholWorkspace& ws = chol_workspace();
  apply_supernodal_setting(ws);
  std::vector<Complex>& rhs = scratch().rhs;
  rhs.resize(static_cast<size_t>(n * nrhs));
  // CHOLMOD wants columns stored one after another, while b holds rows: for a 2 by 2 b, {b00, b01,
  // b10, b11} becomes {b00, b10, b01, b11}.
  rows_to_columns(b, n, nrhs, rhs.data());
  cholmod_dense dense = chol_dense_view(rhs.data(), n, nrhs, CHOLMOD_COMPLEX);

  LibraryThreads threads;
  apply_thread_count(ws, threads.count());
  ws.common.status = CHOLMOD_OK;
  // cholmod_solve allocates its result, so the pointer owns it and frees it on the error return
  // too.
  std::unique_ptr<cholmod_dense, CholDenseFree> solution(
      cholmod_solve(static_cast<int>(mode), numeric.factor.get(), &dense, &ws.common),
      CholDenseFree{&ws.common});
  if (!solution || ws.common.status < 0) {
    return internal_error(status_message(kPrefix, "cholmod_solve", ws.common.status));
  }
  // The leading dimension d is passed along because columns may be spaced further apart than n.
  columns_to_rows(static_cast<const Complex*>(solution->x), static_cast<int64_t>(solution->d), n,
                  nrhs, x);
  return ffi::Error::Success();
}

}  // namespace quorlan
