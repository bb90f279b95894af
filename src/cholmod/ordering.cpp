// src/cholmod/ordering.cpp: the Common's ordering fields set for one analysis, then restored.
#include "cholmod/ordering.h"

#include "ffi/errors.h"
#include "shared/ordering.h"

namespace quorlan {
namespace {

constexpr const char* kPrefix = "quorlan: ";
constexpr const char* kAlternatives = "'amd', 'metis', 'nesdis', 'natural', 'default' or a permutation";

// Saves what an ordering request changes in a Common and puts it back.
class OrderingFields {
 public:
  // Only method[0] is saved because only() writes no other slot of the method array. The Common is
  // held by reference, so it must outlive this object.
  explicit OrderingFields(cholmod_common& common)
      : common_(common), nmethods_(common.nmethods), method0_(common.method[0].ordering),
        postorder_(common.postorder) {}
  // Runs on each return path of chol_analyse, so a failed analysis also leaves the workspace's
  // Common ready for the next request.
  ~OrderingFields() {
    common_.nmethods = nmethods_;
    common_.method[0].ordering = method0_;
    common_.postorder = postorder_;
  }
  OrderingFields(const OrderingFields&) = delete;
  OrderingFields& operator=(const OrderingFields&) = delete;

  // With nmethods at 1, CHOLMOD tries method[0] alone instead of comparing several orderings and
  // keeping the best.
  void only(int method, bool postorder) {
    common_.nmethods = 1;
    common_.method[0].ordering = method;
    common_.postorder = postorder;
  }

 private:
  cholmod_common& common_;
  int nmethods_;
  int method0_;
  int postorder_;
};

int cholmod_method(OrderingMethod method) {
  switch (method) {
    case OrderingMethod::kNatural: return CHOLMOD_NATURAL;
    case OrderingMethod::kAmd: return CHOLMOD_AMD;
    case OrderingMethod::kMetis: return CHOLMOD_METIS;
    case OrderingMethod::kNesdis: return CHOLMOD_NESDIS;
    case OrderingMethod::kGiven: return CHOLMOD_GIVEN;
    // kDefault does not arrive here, since chol_analyse tests for it first, and
    // chol_check_ordering refuses kColamd.
    default: return CHOLMOD_AMD;
  }
}

}  // namespace

bool chol_check_ordering(int64_t n, std::string& error) {
  const OrderingRequest& request = current_ordering();
  if (!check_ordering(request, n, kPrefix, error)) return false;
  if (request.method == OrderingMethod::kColamd) {
    error = ordering_unavailable(kPrefix, request.method,
                                 "orders unsymmetric matrices (LU); CHOLMOD's are symmetric",
                                 kAlternatives);
    return false;
  }
  return true;
}

CholFactorPtr chol_analyse(cholmod_sparse& matrix, CholWorkspace& ws, std::string& error) {
  const OrderingRequest& request = current_ordering();
  OrderingFields fields(ws.common);
  if (request.method != OrderingMethod::kDefault) {
    // Postordering would compose a further permutation with the requested one, so it is off for
    // these two.
    const bool exact = request.method == OrderingMethod::kNatural ||
                       request.method == OrderingMethod::kGiven;
    fields.only(cholmod_method(request.method), /*postorder=*/!exact);
  }
  // The cast is needed because cholmod_analyze_p takes a non-const pointer, though it only reads
  // the permutation.
  int32_t* perm = request.method == OrderingMethod::kGiven
                      ? const_cast<int32_t*>(request.perm.data())
                      : nullptr;
  // Cleared so that the status read below cannot be left over from an earlier call on this
  // workspace.
  ws.common.status = CHOLMOD_OK;
  CholFactorPtr symbolic(perm ? cholmod_analyze_p(&matrix, perm, nullptr, 0, &ws.common)
                              : cholmod_analyze(&matrix, &ws.common));
  const int status = ws.common.status;
  // CHOLMOD's errors are negative and its warnings positive: a factor with status 1 is kept, one
  // with -2 is dropped.
  if (symbolic && status >= 0) return symbolic;
  if (status == CHOLMOD_NOT_INSTALLED) {
    // This list leaves out 'metis' and 'nesdis', unlike kAlternatives, as both need METIS.
    error = ordering_unavailable(kPrefix, request.method, "needs a SuiteSparse built with METIS",
                                 "'amd', 'natural', 'default' or a permutation");
  } else {
    error = status_message(kPrefix, "cholmod_analyze", status);
  }
  return nullptr;
}

}  // namespace quorlan
