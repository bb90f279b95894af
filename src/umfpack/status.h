// src/umfpack/status.h: UMFPACK status codes as messages.
#pragma once

#include <string>
#include <string_view>

namespace quorlan {

// "quorlan(umfpack): <routine> failed (status s; <what it means>)", or
// without the meaning for a code UMFPACK does not document. Out of memory
// (-1) and a singular matrix (1) read as such, never as one another.
std::string umf_status_message(std::string_view routine, long long status);

}  // namespace quorlan
