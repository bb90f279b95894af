// src/blas/trampolines.cpp: the Fortran BLAS and LAPACK symbols this library exports.
//
// libcholmod and libumfpack resolve dgemm_ and the rest when the first
// extension loads, breadth first over its dependencies; this library comes
// before libblas.so.3 there, so their calls land here whatever the import
// order, and go on to the bound library.
#include "blas/binding.h"

using namespace quorlan::blas::fortran;

#define QUORLAN_BLAS_TRAMPOLINE(name, parameters, arguments)                 \
  extern "C" __attribute__((visibility("default"))) void name parameters { \
    quorlan::blas::routines().name arguments;                                \
  }
QUORLAN_BLAS_ROUTINES(QUORLAN_BLAS_TRAMPOLINE)
#undef QUORLAN_BLAS_TRAMPOLINE
