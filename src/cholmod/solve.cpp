// src/cholmod/solve.cpp: the CHOLMOD solve kernel.
#include "cholmod/solve.h"


#include "cholmod/workspace.h"
#include "shared/library_threads.h"

namespace quorlan {
namespace {

void transpose_rows_to_columns(const double* rows, int64_t n, int64_t nrhs, double* cols) {
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < nrhs; ++j) cols[i + j * n] = rows[i * nrhs + j];
  }
}

void transpose_columns_to_rows(const double* cols, int64_t ld, int64_t n, int64_t nrhs,
                               double* rows) {
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < nrhs; ++j) rows[i * nrhs + j] = cols[i + j * ld];
  }
}

}  // namespace

cholmod_dense chol_dense_view(void* values, int64_t n, int64_t nrhs, int xtype) {
  cholmod_dense dense{};
  dense.nrow = static_cast<size_t>(n);
  dense.ncol = static_cast<size_t>(nrhs);
  dense.nzmax = static_cast<size_t>(n * nrhs);
  dense.d = static_cast<size_t>(n);
  dense.x = values;
  dense.z = nullptr;
  dense.xtype = xtype;
  dense.dtype = CHOLMOD_DOUBLE;
  return dense;
}

ffi::Error chol_solve_into(const cholmod_factor* factor, int mode, const double* b, int64_t n,
                           int64_t nrhs, double* x) {
  CholWorkspace& ws = chol_workspace();
  apply_supernodal_setting(ws);

  double* rhs = const_cast<double*>(b);  // CHOLMOD reads B only
  double no_values = 0.0;                // CHOLMOD refuses a null array, even an empty one
  if (n * nrhs == 0) {
    rhs = &no_values;
  } else if (nrhs > 1) {
    ws.rhs_scratch.resize(static_cast<size_t>(n * nrhs));
    transpose_rows_to_columns(b, n, nrhs, ws.rhs_scratch.data());
    rhs = ws.rhs_scratch.data();
  }
  cholmod_dense dense = chol_dense_view(rhs, n, nrhs, CHOLMOD_REAL);

  // One column is laid out alike in both orders: CHOLMOD writes it straight
  // into x. It reuses an X of exactly the size, shape and type it needs
  // (cholmod_ensure_dense) and only frees one that does not fit, so a view
  // of x built to fit is written, never freed.
  const bool direct = nrhs == 1 && n > 0;
  cholmod_dense x_view = chol_dense_view(x, n, 1, CHOLMOD_REAL);
  cholmod_dense* x_handle = &x_view;
  cholmod_dense** solution_handle = direct ? &x_handle : &ws.solve_x;

  LibraryThreads threads;
  apply_thread_count(ws, threads.count());
  const int ok = cholmod_solve2(mode, const_cast<cholmod_factor*>(factor), &dense, nullptr,
                                solution_handle, nullptr, &ws.solve_y, &ws.solve_e, &ws.common);
  if (!ok || !*solution_handle || ws.common.status < 0) {
    return internal_error(status_message("quorlan: ", "cholmod_solve", ws.common.status));
  }
  if (!direct && n > 0 && nrhs > 0) {
    const double* solution = static_cast<const double*>(ws.solve_x->x);
    transpose_columns_to_rows(solution, static_cast<int64_t>(ws.solve_x->d), n, nrhs, x);
  }
  return ffi::Error::Success();
}

}  // namespace quorlan
