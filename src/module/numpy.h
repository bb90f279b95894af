// src/module/numpy.h: CHOLMOD solve, log-determinant and selected inversion on NumPy arrays.
//
// Outside any XLA computation, on the caller's thread with the interpreter
// lock held, through the same pattern and numeric caches as the custom
// calls (a matrix factored by one path is found by the other). Failures
// raise RuntimeError with the module's message.
#pragma once

#include <cstdint>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

namespace quorlan {

namespace nb = nanobind;

using IndexArray = nb::ndarray<const int32_t, nb::shape<-1>, nb::c_contig, nb::device::cpu>;
using ValueArray = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;
using ResultArray = nb::ndarray<nb::numpy, double>;

// Solves with the matrix of the triplets; n is b's first dimension, mode 0..8.
ResultArray solve_np(IndexArray Ai, IndexArray Aj, ValueArray Ax, ValueArray b, int64_t mode);

// ln det of the matrix of order n.
double logdet_np(IndexArray Ai, IndexArray Aj, ValueArray Ax, int64_t n);

// Entry (Ai[k], Aj[k]) of the inverse for every triplet k.
ResultArray selinv_np(IndexArray Ai, IndexArray Aj, ValueArray Ax, int64_t n);

}  // namespace quorlan
