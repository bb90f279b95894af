// src/cholmod/small_dense.h: the dense kernels of selected inversion as plain loops.
//
// Most supernodes of a 2-D problem are a few columns wide. For them a BLAS
// call costs more in its set-up (and, with Debian's OpenBLAS on several
// threads, in the global lock around its buffer allocation) than in
// arithmetic, so they use these loops instead. Same contracts as blas.h; column-major with
// explicit leading dimensions.
#pragma once

#include <cstdint>
#include <vector>

namespace quorlan::small_dense {

// The lower triangle of A (n x n), holding a Cholesky factor L, becomes that
// of inv(L L') = X' X with X = inv(L); `x` is scratch for X. Returns 0, or
// i + 1 when L(i, i) is zero (as LAPACK's info).
inline int potri_lower(int64_t n, double* a, int64_t lda, std::vector<double>& x) {
  x.assign(static_cast<size_t>(n * n), 0.0);
  for (int64_t j = 0; j < n; ++j) {
    if (a[j + j * lda] == 0.0) return static_cast<int>(j + 1);
    x[j + j * n] = 1.0 / a[j + j * lda];
    for (int64_t i = j + 1; i < n; ++i) {
      double sum = 0.0;
      for (int64_t k = j; k < i; ++k) sum += a[i + k * lda] * x[k + j * n];
      x[i + j * n] = -sum / a[i + i * lda];
    }
  }
  for (int64_t j = 0; j < n; ++j) {
    for (int64_t i = j; i < n; ++i) {
      double sum = 0.0;
      for (int64_t k = i; k < n; ++k) sum += x[k + i * n] * x[k + j * n];
      a[i + j * lda] = sum;
    }
  }
  return 0;
}

// B (m x n) := B * inv(A) for A lower triangular n x n.
inline void trsm_right_lower(int64_t m, int64_t n, const double* a, int64_t lda, double* b,
                             int64_t ldb) {
  for (int64_t j = n - 1; j >= 0; --j) {
    double* bj = b + j * ldb;
    for (int64_t k = j + 1; k < n; ++k) {
      const double akj = a[k + j * lda];
      const double* bk = b + k * ldb;
      for (int64_t i = 0; i < m; ++i) bj[i] -= bk[i] * akj;
    }
    const double inv = 1.0 / a[j + j * lda];
    for (int64_t i = 0; i < m; ++i) bj[i] *= inv;
  }
}

// C (m x n) := -A * B, A symmetric m x m given by its lower triangle.
inline void symm_left_lower_negated(int64_t m, int64_t n, const double* a, int64_t lda,
                                    const double* b, int64_t ldb, double* c, int64_t ldc) {
  for (int64_t j = 0; j < n; ++j) {
    const double* bj = b + j * ldb;
    double* cj = c + j * ldc;
    for (int64_t i = 0; i < m; ++i) cj[i] = 0.0;
    for (int64_t k = 0; k < m; ++k) {
      const double* ak = a + k * lda;  // A(k.., k)
      const double bk = bj[k];
      double dot = ak[k] * bk;
      for (int64_t i = k + 1; i < m; ++i) {
        cj[i] += ak[i] * bk;
        dot += ak[i] * bj[i];
      }
      cj[k] += dot;
    }
    for (int64_t i = 0; i < m; ++i) cj[i] = -cj[i];
  }
}

// Lower triangle of C (n x n) -= A' B, A and B m x n.
inline void lower_update(int64_t n, int64_t m, const double* a, int64_t lda, const double* b,
                         int64_t ldb, double* c, int64_t ldc) {
  for (int64_t j = 0; j < n; ++j) {
    const double* bj = b + j * ldb;
    for (int64_t i = j; i < n; ++i) {
      const double* ai = a + i * lda;
      double dot = 0.0;
      for (int64_t r = 0; r < m; ++r) dot += ai[r] * bj[r];
      c[i + j * ldc] -= dot;
    }
  }
}

}  // namespace quorlan::small_dense
