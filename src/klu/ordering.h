// src/klu/ordering.h: klu_analyze under the calling thread's ordering request.
//
// Default: klu_analyze with klu_defaults (BTF, then AMD on each block).
// "amd" / "colamd": that method on each block of the BTF form. "natural" and
// a given permutation: klu_analyze_given with that order as P and Q and BTF
// off, so the column order is exactly the one asked for (rows are still
// pivoted by the factorization). METIS and nested dissection are not KLU's.
#pragma once

#include <cstdint>
#include <string>

#include "klu/workspace.h"

namespace quorlan {

// False with the message when KLU cannot serve the thread's request for order n.
bool klu_check_ordering(int64_t n, std::string& error);

// The symbolic analysis of the n x n CSC pattern (col_ptr, row_ind); null with the message.
KluSymbolicPtr klu_analyse(int32_t n, int32_t* col_ptr, int32_t* row_ind, std::string& error);

}  // namespace quorlan
