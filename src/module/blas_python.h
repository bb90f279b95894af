// src/module/blas_python.h: the BLAS binding as the extension modules see it.
//
// Compiled into each extension (each has its own nanobind): both bind at
// module initialisation, so a program that imports only quorlan_cpp gets
// the same BLAS and thread default as one that imports quorlan.
#pragma once

#include <nanobind/nanobind.h>

namespace quorlan {

// Binds the BLAS unless bound: MKL's runtime from the installed mkl wheel,
// unless QUORLAN_BLAS=system or the wheel is absent. Needs the GIL.
void bind_blas();

// {"vendor", "path", "libraries", "threads"} of the bound library; threads is
// quorlan's thread setting (shared/library_threads.h), None when the library
// has no thread count to follow it.
nanobind::dict blas_backend();

}  // namespace quorlan
