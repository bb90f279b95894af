// src/shared/lu_policy.h: what KLU and UMFPACK share as solver descriptions.
//
// "trans" takes any value, and a batch sharing one token looks it up again
// for every item.
#pragma once

#include <cstdint>

#include "ffi/errors.h"

namespace quorlan {

struct LuSolverPolicy {
  static constexpr bool kResolveSharedTokenOnce = false;

  static ffi::Error check_solve_attribute(int64_t) { return ffi::Error::Success(); }
};

}  // namespace quorlan
