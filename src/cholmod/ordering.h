// src/cholmod/ordering.h: cholmod_analyze under the calling thread's ordering request.
//
// The default request leaves the Common as it is (CHOLMOD's own search).
// "natural" and a given permutation are taken exactly: one method, and no
// postordering of the elimination tree, so the factor's Perm is the
// identity or the permutation itself. "amd", "metis" and "nesdis" are the
// one method tried, postordered as CHOLMOD does by default. The Common's
// ordering fields are restored afterwards, whatever happens.
#pragma once

#include <string>

#include "cholmod/workspace.h"

namespace quorlan {

// The symbolic factor of `matrix` with the thread's workspace; null with the
// message in `error` (an ordering this CHOLMOD lacks names the alternatives).
CholFactorPtr chol_analyse(cholmod_sparse& matrix, CholWorkspace& ws, std::string& error);

// False with the message when CHOLMOD cannot serve the thread's request for order n.
bool chol_check_ordering(int64_t n, std::string& error);

}  // namespace quorlan
