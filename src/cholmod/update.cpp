// src/cholmod/update.cpp: held factor -> updated held factor.
#include "cholmod/update.h"

#include <cfloat>
#include <cmath>
#include <memory>
#include <string>

#include "cholmod/numeric.h"
#include "cholmod/solver.h"
#include "cholmod/updown.h"

namespace quorlan {
namespace {

// Turns the token of one held factor and a block C into the token of a new held factor. The token
// is resolved first, because the order n that C must match comes from the held pattern. An LDL'
// form is then chosen or built and copied, and chol_modify_factor changes only the copy. The copy
// is registered after its log-determinant proves finite, so a failed call adds nothing to the
// registry and leaves `updated` unwritten.
constexpr const char* kPrefix = "quorlan: ";

// The held factor in simplicial LDL' form, which cholmod_updown modifies.
ffi::Error ldl_form(CholNumeric& numeric, const cholmod_factor*& out) {
  const cholmod_factor* factor = numeric.factor.get();
  if (!factor->is_super && !factor->is_ll) {
    out = factor;
    return ffi::Error::Success();
  }
  QUORLAN_RETURN_IF_ERROR(ensure_ldl_factor(numeric));
  // `out` only borrows: the factor stays owned by `numeric`, which the caller must keep alive
  // while it uses the pointer.
  out = numeric.ldl_factor.get();
  return ffi::Error::Success();
}

}  // namespace

ffi::Error factor_update_target(I64Buffer token, F64Buffer C, I64Result updated,
                                int64_t downdate) noexcept {
  return guard(kPrefix, [&]() -> ffi::Error {
    if (rank_of(token) < 1 || element_count(token) != 2) {
      return invalid_argument("quorlan: factor token must be int64[2]");
    }
    QUORLAN_RETURN_IF_ERROR(check_result_holds(kPrefix, "token", updated, 2));
    CholSolver::Held held;
    std::string error;
    if (!CholSolver::registry().resolve(token.typed_data()[0], CholSolver::kTokenMessages, held,
                                        error)) {
      return invalid_argument(std::move(error));
    }
    const int64_t n = held.pattern->n;
    if (rank_of(C) != 2 || dim(C, 0) != n) {
      return invalid_argument("quorlan: C must have shape (n, k) with n = " + std::to_string(n) +
                              ", the factor's order");
    }
    const int64_t k = dim(C, 1);
    QUORLAN_RETURN_IF_ERROR(check_finite_columns(C.typed_data(), n, k));

    const cholmod_factor* source = nullptr;
    QUORLAN_RETURN_IF_ERROR(ldl_form(*held.numeric, source));
    CholWorkspace& ws = chol_workspace();
    apply_supernodal_setting(ws);
    auto numeric = std::make_shared<CholNumeric>();
    // The held factor may be in use on other threads, so the modification needs this private copy.
    numeric->factor.reset(cholmod_copy_factor(const_cast<cholmod_factor*>(source), &ws.common));
    if (!numeric->factor) return internal_error("quorlan: cholmod_copy_factor failed");
    QUORLAN_RETURN_IF_ERROR(
        chol_modify_factor(numeric->factor.get(), C.typed_data(), n, k, downdate == 0, ws));
    numeric->logdet = chol_logdet(numeric->factor.get());
    // Written as a negated <= so that NaN, which fails every comparison, is refused along with
    // both infinities.
    if (!(std::fabs(numeric->logdet) <= DBL_MAX)) {
      return internal_error(downdate == 0
                                ? "quorlan: updated matrix is not positive definite"
                                : "quorlan: downdate leaves the matrix not positive definite");
    }
    // The new entry shares the pattern with the old one and owns its own numeric part.
    const uint64_t id =
        CholSolver::registry().add(CholSolver::Held{held.pattern, std::move(numeric)});
    updated->typed_data()[0] = static_cast<int64_t>(id);
    updated->typed_data()[1] = 0;
    return ffi::Error::Success();
  });
}

}  // namespace quorlan
