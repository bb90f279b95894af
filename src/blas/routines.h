// src/blas/routines.h: the Fortran BLAS and LAPACK routines SuiteSparse and selected inversion call.
//
// One list, expanded three ways: the table of bound entry points, the names
// looked up in the library, and the exported symbols CHOLMOD and UMFPACK
// resolve to (src/blas/trampolines.cpp). Fortran conventions: every argument
// by address, 32-bit integers (LP64), and one hidden length per character
// argument after the others. Callers built from C (SuiteSparse) omit the
// lengths; the trampolines pass on whatever arrives, which the BLAS ignores.
// Complex scalars and matrices are opaque here.
#pragma once

#include <cstddef>

namespace quorlan::blas::fortran {
using Ch = const char*;
using In = const int*;
using Out = int*;
using Rd = const double*;
using Wd = double*;
using Rz = const void*;
using Wz = void*;
using Len = std::size_t;
}  // namespace quorlan::blas::fortran

// X(name, parameters, arguments)
#define QUORLAN_BLAS_ROUTINES(X)                                                                  \
  X(dgemm_, (Ch ta, Ch tb, In m, In n, In k, Rd al, Rd a, In lda, Rd b, In ldb, Rd be, Wd c,     \
             In ldc, Len l1, Len l2),                                                            \
    (ta, tb, m, n, k, al, a, lda, b, ldb, be, c, ldc, l1, l2))                                    \
  X(dgemv_, (Ch t, In m, In n, Rd al, Rd a, In lda, Rd x, In incx, Rd be, Wd y, In incy, Len l1), \
    (t, m, n, al, a, lda, x, incx, be, y, incy, l1))                                              \
  X(dger_, (In m, In n, Rd al, Rd x, In incx, Rd y, In incy, Wd a, In lda),                       \
    (m, n, al, x, incx, y, incy, a, lda))                                                         \
  X(dsyrk_, (Ch u, Ch t, In n, In k, Rd al, Rd a, In lda, Rd be, Wd c, In ldc, Len l1, Len l2),   \
    (u, t, n, k, al, a, lda, be, c, ldc, l1, l2))                                                 \
  X(dsymm_, (Ch s, Ch u, In m, In n, Rd al, Rd a, In lda, Rd b, In ldb, Rd be, Wd c, In ldc,     \
             Len l1, Len l2),                                                                    \
    (s, u, m, n, al, a, lda, b, ldb, be, c, ldc, l1, l2))                                         \
  X(dtrsm_, (Ch s, Ch u, Ch t, Ch d, In m, In n, Rd al, Rd a, In lda, Wd b, In ldb, Len l1,      \
             Len l2, Len l3, Len l4),                                                            \
    (s, u, t, d, m, n, al, a, lda, b, ldb, l1, l2, l3, l4))                                       \
  X(dtrsv_, (Ch u, Ch t, Ch d, In n, Rd a, In lda, Wd x, In incx, Len l1, Len l2, Len l3),        \
    (u, t, d, n, a, lda, x, incx, l1, l2, l3))                                                    \
  X(dpotrf_, (Ch u, In n, Wd a, In lda, Out info, Len l1), (u, n, a, lda, info, l1))              \
  X(dpotri_, (Ch u, In n, Wd a, In lda, Out info, Len l1), (u, n, a, lda, info, l1))              \
  X(zgemm_, (Ch ta, Ch tb, In m, In n, In k, Rz al, Rz a, In lda, Rz b, In ldb, Rz be, Wz c,     \
             In ldc, Len l1, Len l2),                                                            \
    (ta, tb, m, n, k, al, a, lda, b, ldb, be, c, ldc, l1, l2))                                    \
  X(zgemv_, (Ch t, In m, In n, Rz al, Rz a, In lda, Rz x, In incx, Rz be, Wz y, In incy, Len l1), \
    (t, m, n, al, a, lda, x, incx, be, y, incy, l1))                                              \
  X(zgeru_, (In m, In n, Rz al, Rz x, In incx, Rz y, In incy, Wz a, In lda),                      \
    (m, n, al, x, incx, y, incy, a, lda))                                                         \
  X(zherk_, (Ch u, Ch t, In n, In k, Rd al, Rz a, In lda, Rd be, Wz c, In ldc, Len l1, Len l2),   \
    (u, t, n, k, al, a, lda, be, c, ldc, l1, l2))                                                 \
  X(ztrsm_, (Ch s, Ch u, Ch t, Ch d, In m, In n, Rz al, Rz a, In lda, Wz b, In ldb, Len l1,      \
             Len l2, Len l3, Len l4),                                                            \
    (s, u, t, d, m, n, al, a, lda, b, ldb, l1, l2, l3, l4))                                       \
  X(ztrsv_, (Ch u, Ch t, Ch d, In n, Rz a, In lda, Wz x, In incx, Len l1, Len l2, Len l3),        \
    (u, t, d, n, a, lda, x, incx, l1, l2, l3))                                                    \
  X(zpotrf_, (Ch u, In n, Wz a, In lda, Out info, Len l1), (u, n, a, lda, info, l1))

namespace quorlan::blas {

// The bound entry point of every routine; never null once bound.
struct Routines {
#define QUORLAN_BLAS_SLOT(name, parameters, arguments) void(*name) parameters = nullptr;
  using Ch = fortran::Ch;
  using In = fortran::In;
  using Out = fortran::Out;
  using Rd = fortran::Rd;
  using Wd = fortran::Wd;
  using Rz = fortran::Rz;
  using Wz = fortran::Wz;
  using Len = fortran::Len;
  QUORLAN_BLAS_ROUTINES(QUORLAN_BLAS_SLOT)
#undef QUORLAN_BLAS_SLOT
};

}  // namespace quorlan::blas
