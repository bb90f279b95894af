// src/klu/complex.cpp: complex KLU factorization, solves and ln det on the real analysis.
#include "klu/complex.h"

#include <cmath>
#include <vector>

#include "shared/complex_pattern.h"

namespace quorlan {
namespace {

// Working memory kept between calls: `values` carries the matrix into a factorization and `rhs`
// carries right-hand sides through a solve. Each use overwrites what the last one left, so nothing
// may be kept here from one call to the next.
struct ComplexScratch {
  std::vector<Complex> values;
  std::vector<Complex> rhs;
};

// One instance per thread, so two threads can factor or solve at once without sharing these
// buffers.
ComplexScratch& scratch() {
  thread_local ComplexScratch s;
  return s;
}

// A NaN in either part fails too, as does a modulus that overflows: 1.5e308 in both parts gives
// about 2.1e308, which is infinite as a double.
bool usable(Complex v) { return v != Complex(0.0, 0.0) && std::isfinite(std::abs(v)); }

}  // namespace

template struct Solver<KluComplexTraits>;

ffi::Error check_complex_system(const char* prefix, int64_t trans) {
  // The cast turns negatives into huge values, so one comparison bounds both sides: -1 becomes
  // 2^64 - 1 and is refused.
  if (static_cast<uint64_t>(trans) <= kLuConjugateTranspose) return ffi::Error::Success();
  return invalid_argument(std::string(prefix) +
                          "trans must be 0 (A), 1 (transpose) or 2 (conjugate transpose), got " +
                          std::to_string(trans));
}

std::shared_ptr<KluComplexPattern> KluComplexTraits::analyse(const int32_t* rows,
                                                             const int32_t* cols, int64_t count,
                                                             int64_t n, std::string& error) {
  return complex_pattern_over_real<KluComplexPattern, KluSolver>(rows, cols, count, n, error);
}

std::shared_ptr<KluComplexNumeric> KluComplexTraits::factor(const KluComplexPattern& pattern,
                                                            const Complex* values, int64_t count,
                                                            std::string& error) {
  if (!complex_values_factorable<KluComplexTraits>(pattern, values, count, error)) return nullptr;
  // An order-0 matrix gets a holder with a null `numeric`; `bytes`, `solve` and `logdet` each
  // return before dereferencing it.
  if (pattern.n == 0) return std::make_shared<KluComplexNumeric>();
  const KluPattern& real = *pattern.real;
  KluWorkspace& ws = klu_workspace();
  std::vector<Complex>& csc_values = scratch().values;
  scatter_complex_values(real.csc, values, count, csc_values);
  // The workspace outlives this call, so an old status must not be taken for this one's.
  ws.common.status = KLU_OK;
  // KLU takes non-const pointers but only reads these arrays. std::complex<double> is laid out as
  // two adjacent doubles, which permits the reinterpret_cast.
  KluNumericPtr numeric(klu_z_factor(const_cast<int32_t*>(real.csc.col_ptr.data()),
                                     const_cast<int32_t*>(real.csc.row_ind.data()),
                                     reinterpret_cast<double*>(csc_values.data()),
                                     real.symbolic.get(), &ws.common));
  // Both tests are needed: KLU can return an object and still report a singular matrix through the
  // status.
  if (!numeric || ws.common.status != KLU_OK) {
    error = std::string(kPrefix) + "klu_z_factor failed (status " +
            std::to_string(ws.common.status) + "; matrix may be singular)";
    return nullptr;
  }
  auto holder = std::make_shared<KluComplexNumeric>();
  holder->numeric = std::move(numeric);
  return holder;
}

uint64_t KluComplexTraits::bytes(const KluComplexNumeric& holder) {
  const klu_numeric* k = holder.numeric.get();
  if (k == nullptr) return 0;
  const uint64_t n = static_cast<uint64_t>(k->n);
  // As the real count (klu/bytes.cpp), with values of two doubles.
  const uint64_t entries = static_cast<uint64_t>(k->lnz) + static_cast<uint64_t>(k->unz) +
                           static_cast<uint64_t>(k->nzoff);
  // For n = 3, lnz = 4, unz = 5, nzoff = 1 and 4-byte ints: 10 entries of 20 bytes make 200, the
  // index arrays 88, Udiag and Rs 72, so 360 plus worksize.
  uint64_t bytes = entries * (sizeof(int) + sizeof(Complex));
  bytes += (n + 1) * sizeof(int) + 6 * n * sizeof(int);
  bytes += n * sizeof(Complex) + (k->Rs ? n * sizeof(double) : 0);
  return bytes + k->worksize;
}

ffi::Error KluComplexTraits::solve(const KluComplexPattern& pattern, KluComplexNumeric& holder,
                                   int64_t trans, const Complex* b, int64_t n, int64_t nrhs,
                                   Complex* x) {
  if (pattern.n == 0 || n * nrhs == 0) return ffi::Error::Success();
  KluWorkspace& ws = klu_workspace();
  // KLU solves in place on column-major data, so this block is both input and output; `x` is
  // written only after success.
  std::vector<Complex>& block = scratch().rhs;
  block.resize(static_cast<size_t>(n * nrhs));
  rows_to_columns(b, n, nrhs, block.data());

  ws.common.status = KLU_OK;
  int ok;
  {
    // Held for the KLU call alone: the layout conversions touch only this thread's block and the
    // caller's arrays.
    std::lock_guard<std::mutex> lock(holder.solve_mutex);
    klu_symbolic* symbolic = pattern.real->symbolic.get();
    klu_numeric* numeric = holder.numeric.get();
    const int32_t ld = static_cast<int32_t>(n);
    const int32_t columns = static_cast<int32_t>(nrhs);
    double* data = reinterpret_cast<double*>(block.data());
    ok = trans == kLuPlain
             ? klu_z_solve(symbolic, numeric, ld, columns, data, &ws.common)
             : klu_z_tsolve(symbolic, numeric, ld, columns, data,
                            trans == kLuConjugateTranspose ? 1 : 0, &ws.common);
  }
  if (!ok || ws.common.status != KLU_OK) {
    return internal_error(status_message(kPrefix, "klu_z_solve", ws.common.status));
  }
  columns_to_rows(block.data(), n, n, nrhs, x);
  return ffi::Error::Success();
}

// P (R \ A) Q = L U with L's diagonal 1: det A = prod Rs * sign(P) sign(Q) * prod diag U.
ffi::Error KluComplexTraits::logdet(const KluComplexPattern& pattern,
                                    const KluComplexNumeric& holder, Complex* out) {
  // An empty determinant is 1, so its logarithm is 0.
  if (pattern.n == 0) {
    *out = Complex(0.0, 0.0);
    return ffi::Error::Success();
  }
  const klu_numeric* numeric = holder.numeric.get();
  const int64_t n = pattern.n;
  const Complex* udiag = static_cast<const Complex*>(numeric->Udiag);
  Complex sum = log_permutation_sign(numeric->Pnum, n) +
                log_permutation_sign(pattern.real->symbolic->Q, n);
  for (int64_t i = 0; i < n; ++i) {
    if (!usable(udiag[i])) return internal_error(std::string(kPrefix) + "matrix is singular");
    // Adding logarithms avoids overflow in the product of pivots, but angles can leave the
    // principal range: three pivots of i add up to 1.5 pi, which the final remainder brings to
    // -0.5 pi.
    sum += std::log(udiag[i]);
  }
  if (const double* rs = numeric->Rs) {
    // Scale factors are real and positive, so they change only the real part.
    for (int64_t i = 0; i < n; ++i) sum += std::log(rs[i]);
  }
  // The scale factors were not tested one by one; a zero or non-finite one shows up here.
  if (!std::isfinite(sum.real())) {
    return internal_error(std::string(kPrefix) + "matrix is singular");
  }
  *out = Complex(sum.real(), std::remainder(sum.imag(), 2.0 * M_PI));
  return ffi::Error::Success();
}

}  // namespace quorlan
