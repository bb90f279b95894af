// src/umfpack/numeric.h: UMFPACK numeric factorizations and log|det|.
//
// A UmfNumericHolder owns one umfpack_dl_numeric result. UMFPACK's solve
// only reads it (the workspaces are the caller's), so it carries no lock and
// any number of threads may solve with it at once.
#pragma once

#include <cstdint>
#include <memory>

#include "umfpack/pattern.h"
#include "umfpack/workspace.h"

namespace quorlan {

struct UmfNumericHolder {
  UmfNumericPtr numeric;
};

// ln|det A| from UMFPACK's determinant Mx * 10^Ex (which may under- or
// overflow a double while its logarithm does not); no sign. False when the
// determinant is zero or not finite.
bool umf_log_abs_det(void* numeric, double& out);

}  // namespace quorlan
