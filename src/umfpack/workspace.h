// src/umfpack/workspace.h: per-thread UMFPACK Control and scratch, and UMFPACK object ownership.
//
// Each thread fills its own Control array once (UMFPACK's defaults with
// printing off and no iterative refinement) and keeps the scratch arrays of
// its factorizations and solves. UMFPACK objects need no Control to be
// freed, so they may die on any thread.
//
// quorlan calls UMFPACK's 64-bit routines (umfpack_dl_*): the 32-bit ones
// run out of index space on their own working storage long before the
// matrix's indices do (a 3-D Laplacian of order 250,047 fails there as out of
// memory), so patterns keep 64-bit copies of their CSC indices.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "umfpack.h"

namespace quorlan {

using UmfControl = std::array<double, UMFPACK_CONTROL>;
using UmfIndex = SuiteSparse_long;  // the index type of the umfpack_dl_* routines

// UMFPACK's defaults, silent, without iterative refinement (so a solve's W needs n doubles).
void umf_fill_control(UmfControl& control);

struct UmfWorkspace {
  UmfControl control{};
  bool started = false;
  std::vector<double> values_scratch;   // CSC values of the factorization in progress
  std::vector<double> rhs_column;       // one column of a multi-column b
  std::vector<double> solution_column;  // its solution
  std::vector<double> W;                // umfpack_dl_wsolve workspaces
  std::vector<UmfIndex> Wi;
};

// The calling thread's workspace, its Control filled.
UmfWorkspace& umf_workspace();

struct UmfSymbolicDeleter {
  void operator()(void* symbolic) const;
};
struct UmfNumericDeleter {
  void operator()(void* numeric) const;
};
using UmfSymbolicPtr = std::unique_ptr<void, UmfSymbolicDeleter>;
using UmfNumericPtr = std::unique_ptr<void, UmfNumericDeleter>;

}  // namespace quorlan
