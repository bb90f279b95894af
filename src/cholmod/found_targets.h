// src/cholmod/found_targets.h: the solve, ln det and token bodies of the
// option factorizations (A + beta I; A A' + beta I).
//
// Those targets differ only in how their operands name the factorization;
// `find(n, held)` finds or makes it (the order n: b's rows, or the "n"
// attribute) and fills `held`, or returns the error. The rest is written once.
#pragma once

#include <cstdint>
#include <utility>

#include "cholmod/solve.h"
#include "cholmod/solver.h"
#include "ffi/buffers.h"
#include "ffi/errors.h"

namespace quorlan {

template <class Find>
ffi::Error solve_found(const char* prefix, const F64Buffer& b, F64Result& x, int64_t mode,
                       Find&& find) noexcept {
  return guard(prefix, [&]() -> ffi::Error {
    const int64_t rank = rank_of(b);
    if (rank != 1 && rank != 2) return invalid_argument("quorlan: b must be 1D or 2D");
    const int64_t n = dim(b, 0);
    const int64_t nrhs = rank == 2 ? dim(b, 1) : 1;
    QUORLAN_RETURN_IF_ERROR(CholSolver::check_solve_attribute(mode));
    QUORLAN_RETURN_IF_ERROR(check_result_holds(prefix, "x", x, n * nrhs));
    CholSolver::Held found;
    QUORLAN_RETURN_IF_ERROR(find(n, found));
    return chol_solve_into(found.numeric->factor.get(), static_cast<int>(mode), b.typed_data(), n,
                           nrhs, x->typed_data());
  });
}

template <class Find>
ffi::Error logdet_found(const char* prefix, F64Result& logdet, int64_t n, Find&& find) noexcept {
  return guard(prefix, [&]() -> ffi::Error {
    QUORLAN_RETURN_IF_ERROR(check_result_holds(prefix, "logdet", logdet, 1));
    CholSolver::Held found;
    QUORLAN_RETURN_IF_ERROR(find(n, found));
    logdet->typed_data()[0] = found.numeric->logdet;
    return ffi::Error::Success();
  });
}

// Files the factorization in CHOLMOD's registry and writes its token.
template <class Find>
ffi::Error token_found(const char* prefix, I64Result& token, int64_t n, Find&& find) noexcept {
  return guard(prefix, [&]() -> ffi::Error {
    QUORLAN_RETURN_IF_ERROR(check_result_holds(prefix, "token", token, 2));
    CholSolver::Held held;
    QUORLAN_RETURN_IF_ERROR(find(n, held));
    token->typed_data()[0] = static_cast<int64_t>(CholSolver::registry().add(std::move(held)));
    token->typed_data()[1] = 0;
    return ffi::Error::Success();
  });
}

}  // namespace quorlan
