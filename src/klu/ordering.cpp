// src/klu/ordering.cpp: the KLU Common of one analysis, from the ordering request.
#include "klu/ordering.h"

#include "ffi/errors.h"
#include "shared/ordering.h"

namespace quorlan {
namespace {

constexpr const char* kPrefix = "quorlan(klu): ";

}  // namespace

// Must pass before klu_analyse, whose switch has no case for METIS or nested dissection: either
// would fall to the default branch and silently be ordered by AMD.
bool klu_check_ordering(int64_t n, std::string& error) {
  const OrderingRequest& request = current_ordering();
  if (!check_ordering(request, n, kPrefix, error)) return false;
  if (request.method == OrderingMethod::kMetis || request.method == OrderingMethod::kNesdis) {
    error = ordering_unavailable(kPrefix, request.method, "is not one of KLU's orderings",
                                 "'amd', 'colamd', 'natural', 'default' or a permutation "
                                 "(or solver='umfpack' or 'cholmod')");
    return false;
  }
  return true;
}

KluSymbolicPtr klu_analyse(int32_t n, int32_t* col_ptr, int32_t* row_ind, std::string& error) {
  const OrderingRequest& request = current_ordering();
  // Local, so the btf and ordering settings chosen below last for this analysis only.
  klu_common common;
  klu_defaults(&common);
  KluSymbolicPtr symbolic;
  switch (request.method) {
    case OrderingMethod::kNatural:
    case OrderingMethod::kGiven: {
      common.btf = 0;
      // KLU takes non-const pointers, hence the cast. Null asks klu_analyze_given for the natural
      // order; a given permutation serves as both row and column order, so {2, 0, 1} puts column 2
      // first.
      int32_t* order = request.method == OrderingMethod::kGiven
                           ? const_cast<int32_t*>(request.perm.data())
                           : nullptr;
      symbolic.reset(klu_analyze_given(n, col_ptr, row_ind, order, order, &common));
      break;
    }
    case OrderingMethod::kColamd:
      // 1 selects COLAMD; BTF keeps its default, so each diagonal block is ordered separately.
      common.ordering = 1;
      symbolic.reset(klu_analyze(n, col_ptr, row_ind, &common));
      break;
    default:  // kDefault, kAmd: KLU's default is AMD
      symbolic.reset(klu_analyze(n, col_ptr, row_ind, &common));
  }
  // Any status but KLU_OK counts as failure, warnings included; an object returned with one is
  // released by its owning pointer.
  if (!symbolic || common.status != KLU_OK) {
    error = status_message(kPrefix,
                           request.method == OrderingMethod::kNatural ||
                                   request.method == OrderingMethod::kGiven
                               ? "klu_analyze_given"
                               : "klu_analyze",
                           common.status);
    return nullptr;
  }
  return symbolic;
}

}  // namespace quorlan
