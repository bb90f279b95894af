// src/umfpack/numeric.h: UMFPACK numeric factorizations, their cache and log|det|.
//
// A UmfNumericHolder owns one umfpack_di_numeric result. UMFPACK's solve
// only reads it (the workspaces are the caller's), so it carries no lock and
// any number of threads may solve with it at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "umfpack/pattern.h"
#include "umfpack/workspace.h"
#include "ffi/errors.h"
#include "shared/numeric_cache.h"

namespace quorlan {

struct UmfNumericHolder {
  UmfNumericPtr numeric;
};

// The factorization of `values` (count doubles, one per triplet of the
// pattern): from the pattern's numeric cache, or factored now and filed. On
// failure returns empty with the message in `error` (reported with code 13).
std::shared_ptr<UmfNumericHolder> umf_numeric_lookup(const std::shared_ptr<UmfPattern>& pattern,
                                                     const double* values, int64_t count,
                                                     std::string& error);

// Rows 0 .. batch - 1 of `values`, each found or factored as
// umf_numeric_lookup would, in parallel, then use(i, holder) for each; the
// error of the lowest failing item.
ffi::Error umf_numeric_batch(const std::shared_ptr<UmfPattern>& pattern, const double* values,
                            int64_t count, int64_t batch, const NumericUse<UmfNumericHolder>& use);

// ln|det A| from UMFPACK's determinant Mx * 10^Ex (which may under- or
// overflow a double while its logarithm does not); no sign. False when the
// determinant is zero or not finite.
bool umf_log_abs_det(void* numeric, double& out);

}  // namespace quorlan
