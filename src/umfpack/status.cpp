// src/umfpack/status.cpp: UMFPACK status codes as messages.
#include "umfpack/status.h"

#include "ffi/errors.h"
#include "umfpack.h"
#include "umfpack/solver.h"

namespace quorlan {
namespace {

// What UMFPACK's documentation says a status means, or null.
const char* status_meaning(long long status) {
  // UMFPACK's warnings are positive and its errors negative, and both are listed because callers
  // here treat a warning as a failure too. Success is not listed, so status 0 gets no meaning even
  // when a caller reports it for a missing object.
  switch (status) {
    case UMFPACK_WARNING_singular_matrix: return "matrix is singular";
    case UMFPACK_WARNING_determinant_underflow: return "determinant underflows";
    case UMFPACK_WARNING_determinant_overflow: return "determinant overflows";
    case UMFPACK_ERROR_out_of_memory: return "out of memory";
    case UMFPACK_ERROR_invalid_Numeric_object: return "invalid numeric object";
    case UMFPACK_ERROR_invalid_Symbolic_object: return "invalid symbolic object";
    case UMFPACK_ERROR_argument_missing: return "argument missing";
    case UMFPACK_ERROR_n_nonpositive: return "order not positive";
    case UMFPACK_ERROR_invalid_matrix: return "invalid matrix";
    case UMFPACK_ERROR_different_pattern: return "pattern differs from the analysis";
    case UMFPACK_ERROR_invalid_system: return "invalid system";
    case UMFPACK_ERROR_invalid_permutation: return "invalid permutation";
    case UMFPACK_ERROR_internal_error: return "internal error";
    case UMFPACK_ERROR_file_IO: return "file input/output failed";
    case UMFPACK_ERROR_ordering_failed: return "ordering failed";
    default: return nullptr;
  }
}

}  // namespace

// The meaning is inserted inside the parentheses of the shared message. Status 1 from
// umfpack_dl_numeric turns "failed (status 1)" into "failed (status 1; matrix is singular)".
std::string umf_status_message(std::string_view routine, long long status) {
  std::string text = status_message(UmfTraits::kPrefix, routine, status);
  if (const char* meaning = status_meaning(status)) {
    // This depends on status_message ending its text with a parenthesis. If that format changed,
    // the last character of something else would be removed here.
    text.pop_back();  // the closing parenthesis
    text.append("; ").append(meaning).append(")");
  }
  return text;
}

}  // namespace quorlan
