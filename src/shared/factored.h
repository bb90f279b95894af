// src/shared/factored.h: the pattern and the factorization of triplets, found in the caches.
//
// Every call that factors triplets first checks its own shapes and
// attributes, then finds the pattern (a failure is code 3), then the
// factorization of the values (a failure is code 13), with the messages of
// the solver description S (shared/solver_calls.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "ffi/errors.h"

namespace quorlan {

// The pattern of (rows, cols, count, n), analysed on first sight.
template <class S>
ffi::Error find_pattern(const int32_t* rows, const int32_t* cols, int64_t count, int64_t n,
                        std::shared_ptr<typename S::Pattern>& pattern) {
  std::string error;
  pattern = S::pattern_lookup(rows, cols, count, n, error);
  if (!pattern) return invalid_argument(std::move(error));
  return ffi::Error::Success();
}

// The pattern and the factorization of `values` (count S::Values, one per triplet).
template <class S>
ffi::Error find_factored(const int32_t* rows, const int32_t* cols, const typename S::Value* values,
                         int64_t count, int64_t n, typename S::Held& found) {
  QUORLAN_RETURN_IF_ERROR(find_pattern<S>(rows, cols, count, n, found.pattern));
  std::string error;
  found.numeric = S::numeric_lookup(found.pattern, values, count, error);
  if (!found.numeric) return internal_error(std::move(error));
  return ffi::Error::Success();
}

}  // namespace quorlan
