// src/shared/lu_policy.h: what KLU and UMFPACK share as solver descriptions.
//
// "trans" takes any value, and a batch sharing one token looks it up again
// for every item. Both libraries refuse to analyse a matrix of order 0, so
// the empty matrix never reaches them: its pattern has no symbolic object,
// its factorization no numeric one, a solve writes nothing and ln |det| is 0
// (the empty product is 1), as with CHOLMOD.
#pragma once

#include <cstdint>

#include "assembly/csc.h"
#include "ffi/errors.h"

namespace quorlan {

struct LuSolverPolicy {
  static constexpr bool kResolveSharedTokenOnce = false;
  static constexpr Triangle kTriangle = Triangle::kFull;  // every triplet is an entry

  static ffi::Error check_solve_attribute(int64_t) { return ffi::Error::Success(); }

  // ln |det| of the matrix of order 0.
  static ffi::Error empty_logdet(double* out) {
    *out = 0.0;
    return ffi::Error::Success();
  }
};

}  // namespace quorlan
