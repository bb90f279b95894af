// src/cholmod/blas.h: the dense BLAS and LAPACK routines of the supernodal kernels.
//
// Called through the bound table (src/blas/binding.h), the library CHOLMOD's
// own calls reach, rather than through the exported symbols, which a library
// loaded globally by someone else could interpose. Fortran conventions: every
// argument by address, matrices column-major with an explicit leading
// dimension, 32-bit integers (LP64), and one hidden length per character
// argument after the others, which gfortran-built LAPACK expects. The
// wrappers take int64 sizes; callers keep them below 2^31, which int32
// CHOLMOD factors guarantee.
#pragma once

#include <cstdint>

#include "blas/binding.h"

namespace quorlan::blas {

// B (m x n) := B * inv(A) for A lower triangular n x n.
inline void trsm_right_lower(int64_t m, int64_t n, const double* a, int64_t lda, double* b,
                             int64_t ldb) {
  const int im = static_cast<int>(m), in = static_cast<int>(n);
  const int ilda = static_cast<int>(lda), ildb = static_cast<int>(ldb);
  const double one = 1.0;
  routines().dtrsm_("R", "L", "N", "N", &im, &in, &one, a, &ilda, b, &ildb, 1, 1, 1, 1);
}

// C (m x n) := alpha * A * B + beta * C, A symmetric m x m given by its lower triangle.
inline void symm_left_lower(int64_t m, int64_t n, double alpha, const double* a, int64_t lda,
                            const double* b, int64_t ldb, double beta, double* c, int64_t ldc) {
  const int im = static_cast<int>(m), in = static_cast<int>(n);
  const int ilda = static_cast<int>(lda), ildb = static_cast<int>(ldb), ildc = static_cast<int>(ldc);
  routines().dsymm_("L", "L", &im, &in, &alpha, a, &ilda, b, &ildb, &beta, c, &ildc, 1, 1);
}

// C (m x n) := alpha * op(A) * op(B) + beta * C; op is "N" or "T".
inline void gemm(const char* transa, const char* transb, int64_t m, int64_t n, int64_t k,
                 double alpha, const double* a, int64_t lda, const double* b, int64_t ldb,
                 double beta, double* c, int64_t ldc) {
  const int im = static_cast<int>(m), in = static_cast<int>(n), ik = static_cast<int>(k);
  const int ilda = static_cast<int>(lda), ildb = static_cast<int>(ldb), ildc = static_cast<int>(ldc);
  routines().dgemm_(transa, transb, &im, &in, &ik, &alpha, a, &ilda, b, &ildb, &beta, c, &ildc, 1, 1);
}

// A (n x n, lower triangle) := its Cholesky factor L, A = L L'. Returns
// LAPACK's info: 0, or i > 0 when the leading minor of order i is not positive.
inline int potrf_lower(int64_t n, double* a, int64_t lda) {
  const int in = static_cast<int>(n), ilda = static_cast<int>(lda);
  int info = 0;
  routines().dpotrf_("L", &in, a, &ilda, &info, 1);
  return info;
}

// B (m x n) := B * inv(A)' for A lower triangular n x n.
inline void trsm_right_lower_transposed(int64_t m, int64_t n, const double* a, int64_t lda,
                                        double* b, int64_t ldb) {
  const int im = static_cast<int>(m), in = static_cast<int>(n);
  const int ilda = static_cast<int>(lda), ildb = static_cast<int>(ldb);
  const double one = 1.0;
  routines().dtrsm_("R", "L", "T", "N", &im, &in, &one, a, &ilda, b, &ildb, 1, 1, 1, 1);
}

// Lower triangle of C (n x n) := alpha * A * A' + beta * C, A n x k.
inline void syrk_lower(int64_t n, int64_t k, double alpha, const double* a, int64_t lda,
                       double beta, double* c, int64_t ldc) {
  const int in = static_cast<int>(n), ik = static_cast<int>(k);
  const int ilda = static_cast<int>(lda), ildc = static_cast<int>(ldc);
  routines().dsyrk_("L", "N", &in, &ik, &alpha, a, &ilda, &beta, c, &ildc, 1, 1);
}

// The lower triangle of A (n x n), holding a Cholesky factor L, becomes that of inv(L L').
// Returns LAPACK's info: 0, or i > 0 when L(i, i) is zero.
inline int potri_lower(int64_t n, double* a, int64_t lda) {
  const int in = static_cast<int>(n), ilda = static_cast<int>(lda);
  int info = 0;
  routines().dpotri_("L", &in, a, &ilda, &info, 1);
  return info;
}

}  // namespace quorlan::blas
