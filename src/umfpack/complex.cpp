// src/umfpack/complex.cpp: complex UMFPACK analysis, factorization, solves and ln det.
#include "umfpack/complex.h"

#include <cmath>
#include <vector>

#include "shared/complex_pattern.h"
#include "shared/library_threads.h"
#include "umfpack/status.h"
#include "umfpack/strategy.h"

namespace quorlan {
namespace {

// ln 10, which turns the power of ten in UMFPACK's determinant into a natural logarithm.
constexpr double kLn10 = 2.302585092994046;

// Work arrays kept between calls so that repeated factorizations and solves need not allocate;
// factor uses `values`, solve the other four.
struct ComplexScratch {
  std::vector<Complex> values;
  std::vector<Complex> rhs;       // one column of b
  std::vector<Complex> solution;  // its solution
  std::vector<double> W;
  std::vector<UmfIndex> Wi;
};

// One instance per thread, because batch items factor and solve in parallel. The contents last
// only until the same thread's next call.
ComplexScratch& scratch() {
  thread_local ComplexScratch s;
  return s;
}

// For complex matrices UMFPACK_At is the conjugate transpose and UMFPACK_Aat the plain one, so
// swapping them would give wrong answers without an error. Any other `trans` solves with A itself.
UmfIndex system_of(int64_t trans) {
  if (trans == kLuTranspose) return UMFPACK_Aat;
  if (trans == kLuConjugateTranspose) return UMFPACK_At;
  return UMFPACK_A;
}

}  // namespace

template struct Solver<UmfComplexTraits>;

void UmfComplexSymbolicDeleter::operator()(void* symbolic) const {
  umfpack_zl_free_symbolic(&symbolic);
}

void UmfComplexNumericDeleter::operator()(void* numeric) const {
  umfpack_zl_free_numeric(&numeric);
}

std::shared_ptr<UmfComplexPattern> UmfComplexTraits::analyse(const int32_t* rows,
                                                             const int32_t* cols, int64_t count,
                                                             int64_t n, std::string& error) {
  auto pattern =
      complex_pattern_over_real<UmfComplexPattern, UmfSolver>(rows, cols, count, n, error);
  if (!pattern) return nullptr;
  // Either case returns a pattern whose `symbolic` is null, so factor must return before it
  // reaches umfpack_zl_numeric.
  if (!pattern->empty_column.empty() || n == 0) return pattern;

  UmfControl control;
  fill_analysis_control(control, pattern->real->col_ptr.data(), pattern->real->row_ind.data(), n);
  void* symbolic = nullptr;
  const UmfIndex order = n;
  // The null value arguments make this analysis depend on structure alone, so it serves every
  // value array with this pattern.
  const UmfIndex status =
      umfpack_zl_symbolic(order, order, pattern->real->col_ptr.data(),
                          pattern->real->row_ind.data(), nullptr, nullptr, &symbolic,
                          control.data(), nullptr);
  // Owned before the status is looked at, so the error return frees whatever was allocated.
  pattern->symbolic.reset(symbolic);
  if (status != UMFPACK_OK || !pattern->symbolic) {
    error = umf_status_message("umfpack_zl_symbolic", status);
    return nullptr;
  }
  return pattern;
}

std::shared_ptr<UmfComplexNumeric> UmfComplexTraits::factor(const UmfComplexPattern& pattern,
                                                            const Complex* values, int64_t count,
                                                            std::string& error) {
  if (!complex_values_factorable<UmfComplexTraits>(pattern, values, count, error)) return nullptr;
  // An order-0 factorization is a holder with a null `numeric`; bytes, solve and logdet each
  // handle it without calling UMFPACK.
  if (pattern.n == 0) return std::make_shared<UmfComplexNumeric>();
  const UmfPattern& real = *pattern.real;
  UmfWorkspace& ws = umf_workspace();
  std::vector<Complex>& csc_values = scratch().values;
  scatter_complex_values(real.csc, values, count, csc_values);
  void* numeric = nullptr;
  LibraryThreads threads;
  // A null imaginary array selects UMFPACK's packed form, real and imaginary parts interleaved,
  // which is how std::complex<double> is laid out.
  const UmfIndex status = umfpack_zl_numeric(
      real.col_ptr.data(), real.row_ind.data(), reinterpret_cast<const double*>(csc_values.data()),
      nullptr, pattern.symbolic.get(), &numeric, ws.control.data(), nullptr);
  UmfComplexNumericPtr owned(numeric);
  // A singular matrix comes back as a warning with a numeric object; it counts as failure here,
  // and `owned` frees the object.
  if (status != UMFPACK_OK || !owned) {
    error = umf_status_message("umfpack_zl_numeric", status);
    return nullptr;
  }
  auto holder = std::make_shared<UmfComplexNumeric>();
  holder->numeric = std::move(owned);
  return holder;
}

uint64_t UmfComplexTraits::bytes(const UmfComplexNumeric& holder) {
  if (!holder.numeric) return 0;
  UmfIndex lnz = 0, unz = 0, n_row = 0, n_col = 0, nz_udiag = 0;
  if (umfpack_zl_get_lunz(&lnz, &unz, &n_row, &n_col, &nz_udiag, holder.numeric.get()) !=
      UMFPACK_OK) {
    return 0;
  }
  const uint64_t entries = static_cast<uint64_t>(lnz) + static_cast<uint64_t>(unz);
  const uint64_t order = static_cast<uint64_t>(n_row) + static_cast<uint64_t>(n_col);
  // With 8-byte indices, n = 2 and lnz = unz = 3 this gives 6 * 24 + 4 * 8 + 2 * 16 = 208 bytes.
  return entries * (sizeof(Complex) + sizeof(UmfIndex)) + order * sizeof(UmfIndex) +
         static_cast<uint64_t>(n_row) * sizeof(Complex);
}

ffi::Error UmfComplexTraits::solve(const UmfComplexPattern& pattern, UmfComplexNumeric& holder,
                                   int64_t trans, const Complex* b, int64_t n, int64_t nrhs,
                                   Complex* x) {
  if (pattern.n == 0 || n * nrhs == 0) return ffi::Error::Success();
  UmfWorkspace& ws = umf_workspace();
  ComplexScratch& s = scratch();
  const size_t rows = static_cast<size_t>(n);
  s.Wi.resize(rows);
  // Refinement would need a larger W and the matrix arrays, which are passed as null below.
  s.W.resize(4 * rows);  // complex, without iterative refinement
  s.rhs.resize(rows);
  s.solution.resize(rows);
  const UmfIndex sys = system_of(trans);
  for (int64_t j = 0; j < nrhs; ++j) {
    // UMFPACK takes one contiguous column, but b is row-major: with n = 2 and nrhs = 3, column 1
    // is b[1] and b[4].
    for (int64_t i = 0; i < n; ++i) s.rhs[i] = b[i * nrhs + j];
    const UmfIndex status = umfpack_zl_wsolve(
        sys, nullptr, nullptr, nullptr, nullptr, reinterpret_cast<double*>(s.solution.data()),
        nullptr, reinterpret_cast<const double*>(s.rhs.data()), nullptr, holder.numeric.get(),
        ws.control.data(), nullptr, s.Wi.data(), s.W.data());
    // Columns already written to x stay there when a later one fails.
    if (status != UMFPACK_OK) {
      return internal_error(umf_status_message("umfpack_zl_wsolve", status));
    }
    for (int64_t i = 0; i < n; ++i) x[i * nrhs + j] = s.solution[i];
  }
  return ffi::Error::Success();
}

ffi::Error UmfComplexTraits::logdet(const UmfComplexPattern& pattern,
                                    const UmfComplexNumeric& holder, Complex* out) {
  if (pattern.n == 0) {
    *out = Complex(0.0, 0.0);
    return ffi::Error::Success();
  }
  double mx = 0.0, mz = 0.0, ex = 0.0;
  const UmfIndex status = umfpack_zl_get_determinant(&mx, &mz, &ex, holder.numeric.get(), nullptr);
  // The two warnings concern the determinant as a single double; mantissa and exponent, returned
  // separately, remain usable.
  const bool usable = status == UMFPACK_OK || status == UMFPACK_WARNING_determinant_underflow ||
                      status == UMFPACK_WARNING_determinant_overflow;
  const Complex mantissa(mx, mz);
  if (!usable || mantissa == Complex(0.0, 0.0) || !std::isfinite(std::abs(mantissa)) ||
      !std::isfinite(ex)) {
    return internal_error(std::string(kPrefix) + "matrix is singular");
  }
  // det = mantissa * 10^ex, so mantissa 2i with ex = 3 gives ln 2 + 3 ln 10 = 7.6009 and imaginary
  // part pi/2. The imaginary part is the principal angle, within [-pi, pi].
  const Complex r = std::log(mantissa) + Complex(ex * kLn10, 0.0);
  *out = r;
  return ffi::Error::Success();
}

}  // namespace quorlan
