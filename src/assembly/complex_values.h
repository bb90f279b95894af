// src/assembly/complex_values.h: complex values of assembled patterns, and block layouts.
//
// The complex solvers keep the real solvers' assemblies (csc.h) and scatter
// interleaved complex128 values (std::complex<double>, real part first) into
// them, as scatter_values does for doubles. Right-hand sides arrive
// row-major (entry (i, j) of an n x nrhs block at i * nrhs + j) and the
// libraries take them column-major: the layout helpers convert one block.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "assembly/csc.h"

namespace quorlan {

using Complex = std::complex<double>;

// As values_finite, for complex values: both parts of every value taking
// part in the assembly are finite, else `message` names the first triplet.
bool complex_values_finite(const int32_t* rows, const int32_t* cols, const Complex* values,
                           int64_t count, Triangle triangle, std::string_view prefix,
                           std::string& message);

// As scatter_values: max(nnz, 1) zeros plus each mapped value, duplicates summed in input order.
void scatter_complex_values(const CscAssembly& csc, const Complex* values, int64_t count,
                            std::vector<Complex>& out);

// The column-major copy (leading dimension n) of a row-major n x nrhs block.
template <class T>
void rows_to_columns(const T* rows, int64_t n, int64_t nrhs, T* cols) {
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < nrhs; ++j) cols[i + j * n] = rows[i * nrhs + j];
  }
}

// The row-major copy of a column-major n x nrhs block of leading dimension ld.
template <class T>
void columns_to_rows(const T* cols, int64_t ld, int64_t n, int64_t nrhs, T* rows) {
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < nrhs; ++j) rows[i * nrhs + j] = cols[i + j * ld];
  }
}

// ln of a permutation's sign, i pi or 0: the parity of its cycles.
Complex log_permutation_sign(const int32_t* perm, int64_t n);

}  // namespace quorlan
