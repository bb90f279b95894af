// src/umfpack/export.cpp: umfpack_dl_get_numeric (zl for complex) of a held factorization.
#include "umfpack/export.h"

#include <algorithm>

#include "umfpack/complex.h"
#include "umfpack/solver.h"
#include "umfpack/status.h"

namespace quorlan {
namespace {

// The CSC form of the matrix whose rows are (row_ptr, col_ind, values):
// a counting pass per column, columns ascending within each row read, so
// rows come out sorted when they were.
void rows_to_columns(int64_t n, const std::vector<UmfIndex>& row_ptr,
                     const std::vector<UmfIndex>& col_ind, const std::vector<double>& values,
                     int per_entry, CscParts& out) {
  // Entries are grouped by column in two passes, one to size the columns and one to place the
  // entries. With row_ptr {0,1,3} and col_ind {0,0,1}, the counts {0,2,1} sum to col_ptr {0,2,3},
  // and the entries land in slots 0, 1 and 2 with row_ind {0,1,1}.
  const int64_t entries = row_ptr[n];
  out.reset(n, n, entries, per_entry);
  // Each count goes one place to the right, so that after the running sum col_ptr[j] is where
  // column j starts. This relies on reset leaving col_ptr zeroed with n + 1 elements.
  for (int64_t k = 0; k < entries; ++k) ++out.col_ptr[col_ind[k] + 1];
  for (int64_t j = 0; j < n; ++j) out.col_ptr[j + 1] += out.col_ptr[j];
  // A separate copy of the column starts advances as slots are filled, so col_ptr itself stays
  // intact. The last element is dropped because it is the end of the matrix, not the start of a
  // column.
  std::vector<int64_t> next(out.col_ptr.begin(), out.col_ptr.end() - 1);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t k = row_ptr[i]; k < row_ptr[i + 1]; ++k) {
      const int64_t slot = next[col_ind[k]]++;
      out.row_ind[slot] = i;
      // A complex entry takes two adjacent doubles, so entry k starts at 2k and both parts move
      // together.
      for (int c = 0; c < per_entry; ++c) out.values[slot * per_entry + c] = values[k * per_entry + c];
    }
  }
}

// UMFPACK is asked for the factor sizes first, because the caller must allocate the arrays that
// the second call fills. On failure `error` names the routine that failed, and `out` may already
// be partly filled.
bool get_numeric(void* numeric, bool complex, UmfFactorExport& out, std::string& error) {
  const char* lunz_name = complex ? "umfpack_zl_get_lunz" : "umfpack_dl_get_lunz";
  UmfIndex lnz = 0, unz = 0, n_row = 0, n_col = 0, nz_udiag = 0;
  UmfIndex status = complex ? umfpack_zl_get_lunz(&lnz, &unz, &n_row, &n_col, &nz_udiag, numeric)
                            : umfpack_dl_get_lunz(&lnz, &unz, &n_row, &n_col, &nz_udiag, numeric);
  if (status != UMFPACK_OK) {
    error = umf_status_message(lunz_name, status);
    return false;
  }
  const int64_t n = n_row;
  const int per_entry = complex ? 2 : 1;
  // At least one element is kept in the index and value arrays so that data() is not null, since
  // UMFPACK reads a null array as output that is not wanted.
  std::vector<UmfIndex> Lp(n + 1), Lj(std::max<UmfIndex>(lnz, 1)), Up(n + 1),
      Ui(std::max<UmfIndex>(unz, 1)), P(n), Q(n);
  // Packed complex: a null imaginary pointer means real and imaginary parts interleaved.
  std::vector<double> Lx(Lj.size() * per_entry), Ux(Ui.size() * per_entry);
  // UMFPACK writes the row factors straight into this array, so it needs n elements beforehand.
  // Ones are neutral whether the factors multiply or divide.
  out.Rs.assign(static_cast<size_t>(n), 1.0);
  UmfIndex do_recip = 0;
  // The null arguments after Q decline the separate copy of U's diagonal, which U already
  // contains. The complex call has two of them, for the real and the imaginary part.
  status = complex ? umfpack_zl_get_numeric(Lp.data(), Lj.data(), Lx.data(), nullptr, Up.data(),
                                            Ui.data(), Ux.data(), nullptr, P.data(), Q.data(),
                                            nullptr, nullptr, &do_recip, out.Rs.data(), numeric)
                   : umfpack_dl_get_numeric(Lp.data(), Lj.data(), Lx.data(), Up.data(), Ui.data(),
                                            Ux.data(), P.data(), Q.data(), nullptr, &do_recip,
                                            out.Rs.data(), numeric);
  if (status != UMFPACK_OK) {
    error = umf_status_message(complex ? "umfpack_zl_get_numeric" : "umfpack_dl_get_numeric",
                               status);
    return false;
  }
  out.n = n;
  out.do_recip = do_recip != 0;
  out.P.assign(P.begin(), P.end());
  out.Q.assign(Q.begin(), Q.end());
  // Only L needs converting, since UMFPACK delivers U by columns already.
  rows_to_columns(n, Lp, Lj, Lx, per_entry, out.L);
  // The length comes from Up[n] and not from Ui.size(), because Ui may hold a padding element. For
  // complex factors the value array is twice as long as the index array.
  out.U.reset(n, n, Up[n], per_entry);
  out.U.col_ptr.assign(Up.begin(), Up.end());
  out.U.row_ind.assign(Ui.begin(), Ui.begin() + Up[n]);
  out.U.values.assign(Ux.begin(), Ux.begin() + Up[n] * per_entry);
  return true;
}

// An order 0 factorization has no UMFPACK object to query, so its export is built here. It returns
// true so that callers can return its result directly.
bool empty(UmfFactorExport& out) {
  out = UmfFactorExport{};
  out.L.reset(0, 0, 0, 1);
  out.U.reset(0, 0, 0, 1);
  return true;
}

}  // namespace

// Real and complex factors are held by different solver types, so `complex` must match the kind of
// factor that `id` was issued for. `held` stays in scope until the arrays have been copied out.
bool umf_export_factor(int64_t id, bool complex, UmfFactorExport& out, std::string& error) {
  if (complex) {
    UmfComplexSolver::Held held;
    if (!resolve_for_export<UmfComplexSolver>(id, held, error)) return false;
    if (held.pattern->n == 0) return empty(out);
    return get_numeric(held.numeric->numeric.get(), true, out, error);
  }
  UmfSolver::Held held;
  if (!resolve_for_export<UmfSolver>(id, held, error)) return false;
  // This test has to come before get_numeric, because UmfTraits::factor leaves the numeric pointer
  // null for order 0.
  if (held.pattern->n == 0) return empty(out);
  return get_numeric(held.numeric->numeric.get(), false, out, error);
}

}  // namespace quorlan
