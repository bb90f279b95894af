// src/umfpack/ordering.h: umfpack_dl_symbolic under the calling thread's ordering request.
//
// Default: the Control as the strategy setting fills it (UMFPACK's own
// ordering choice). "amd": the symmetric strategy with AMD on A + A';
// "colamd": the unsymmetric strategy with COLAMD on A; "metis": METIS (of
// A + A' or A'A, as UMFPACK's strategy decides); "natural": no
// fill-reducing ordering; a given permutation: umfpack_dl_qsymbolic with it
// as the initial column order. For these two, singletons are not split off
// and the factorization keeps the column order (Control[UMFPACK_FIXQ]), so
// Q is the order asked for unless the analysis itself refines it (UMFPACK
// reserves that; the exported Q shows what was used). Nested dissection is
// not one of UMFPACK's single orderings.
#pragma once

#include <cstdint>
#include <string>

#include "umfpack/workspace.h"

namespace quorlan {

// False with the message when UMFPACK cannot serve the thread's request for order n.
bool umf_check_ordering(int64_t n, std::string& error);

// The symbolic analysis of the n x n CSC pattern with `control` (filled for
// the default); null with the message.
UmfSymbolicPtr umf_analyse(int64_t n, const UmfIndex* col_ptr, const UmfIndex* row_ind,
                           UmfControl& control, std::string& error);

}  // namespace quorlan
