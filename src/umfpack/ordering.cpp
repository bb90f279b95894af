// src/umfpack/ordering.cpp: the Control entries of one analysis, from the ordering request.
#include "umfpack/ordering.h"

#include <vector>

#include "shared/ordering.h"
#include "umfpack/status.h"

namespace quorlan {
namespace {

constexpr const char* kPrefix = "quorlan(umfpack): ";

// Neither singleton removal nor the numeric factorization may move the columns of an order the
// caller chose; UMFPACK's analysis may still postorder them (its Q shows the order used).
void keep_column_order(UmfControl& control) {
  control[UMFPACK_SINGLETONS] = 0;
  control[UMFPACK_FIXQ] = 1;
}

// Only the entries that a request decides are overwritten, and the rest of `control` keeps what
// the caller filled in. The default request therefore changes nothing. A nested dissection request
// would also fall through to the default case, which is why umf_check_ordering has to refuse it
// beforehand.
void set_ordering(const OrderingRequest& request, UmfControl& control) {
  switch (request.method) {
    case OrderingMethod::kNatural:
      control[UMFPACK_ORDERING] = UMFPACK_ORDERING_NONE;
      keep_column_order(control);
      break;
    case OrderingMethod::kAmd:
      // UMFPACK uses one ordering constant for both AMD and COLAMD and lets the strategy decide
      // between them, so this case and the next must each fix the strategy as well.
      control[UMFPACK_ORDERING] = UMFPACK_ORDERING_AMD;
      control[UMFPACK_STRATEGY] = UMFPACK_STRATEGY_SYMMETRIC;
      break;
    case OrderingMethod::kColamd:
      control[UMFPACK_ORDERING] = UMFPACK_ORDERING_AMD;  // COLAMD under the unsymmetric strategy
      control[UMFPACK_STRATEGY] = UMFPACK_STRATEGY_UNSYMMETRIC;
      break;
    case OrderingMethod::kMetis:
      control[UMFPACK_ORDERING] = UMFPACK_ORDERING_METIS;
      break;
    case OrderingMethod::kGiven:
      // This setting goes with umfpack_dl_qsymbolic, the call that receives the permutation, so
      // umf_analyse has to branch on the same method.
      control[UMFPACK_ORDERING] = UMFPACK_ORDERING_GIVEN;
      keep_column_order(control);
      break;
    default:
      break;
  }
}

}  // namespace

// UmfTraits::analyse calls this before it assembles anything, so an unusable request costs no
// work. The general check against the order n comes first, then the one specific to UMFPACK.
bool umf_check_ordering(int64_t n, std::string& error) {
  const OrderingRequest& request = current_ordering();
  if (!check_ordering(request, n, kPrefix, error)) return false;
  if (request.method == OrderingMethod::kNesdis) {
    error = ordering_unavailable(kPrefix, request.method, "is not one of UMFPACK's orderings",
                                 "'amd', 'colamd', 'metis', 'natural', 'default' or a permutation "
                                 "(or solver='cholmod')");
    return false;
  }
  return true;
}

// `control` is changed in place by the ordering request, so a caller should fill it afresh for
// each analysis.
UmfSymbolicPtr umf_analyse(int64_t n, const UmfIndex* col_ptr, const UmfIndex* row_ind,
                           UmfControl& control, std::string& error) {
  const OrderingRequest& request = current_ordering();
  set_ordering(request, control);
  void* symbolic = nullptr;
  const UmfIndex order = n;
  UmfIndex status;
  if (request.method == OrderingMethod::kGiven) {
    // The permutation is copied into UMFPACK's index type, and the copy has to live until the call
    // returns.
    const std::vector<UmfIndex> qinit(request.perm.begin(), request.perm.end());
    // The null argument stands for the matrix values. The analysis sees the pattern alone, so its
    // result can serve any values on that pattern.
    status = umfpack_dl_qsymbolic(order, order, col_ptr, row_ind, nullptr, qinit.data(),
                                  &symbolic, control.data(), nullptr);
  } else {
    status = umfpack_dl_symbolic(order, order, col_ptr, row_ind, nullptr, &symbolic,
                                 control.data(), nullptr);
  }
  // Taking ownership at once means an object that arrives together with a warning is still freed
  // when the function returns null.
  UmfSymbolicPtr owned(symbolic);
  // Warnings (positive statuses) count as failures too.
  if (status == UMFPACK_OK && owned) return owned;
  // With METIS requested, a failed ordering is reported as METIS being unavailable, with the
  // alternatives listed. Any other failure names the routine that was actually called.
  if (request.method == OrderingMethod::kMetis && status == UMFPACK_ERROR_ordering_failed) {
    error = ordering_unavailable(kPrefix, request.method, "needs a SuiteSparse built with METIS",
                                 "'amd', 'colamd', 'natural', 'default' or a permutation");
  } else {
    error = umf_status_message(request.method == OrderingMethod::kGiven ? "umfpack_dl_qsymbolic"
                                                                        : "umfpack_dl_symbolic",
                               status);
  }
  return nullptr;
}

}  // namespace quorlan
