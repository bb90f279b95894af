// src/umfpack/workspace.cpp: per-thread UMFPACK workspace and deleters.
#include "umfpack/workspace.h"

namespace quorlan {

// Prepares Control arrays and frees UMFPACK objects; a thread's first umf_workspace call fills its
// Control, and later calls return the same workspace as it was left.
void umf_fill_control(UmfControl& control) {
  umfpack_dl_defaults(control.data());
  control[UMFPACK_PRL] = 0;
  control[UMFPACK_IRSTEP] = 0;
}

UmfWorkspace& umf_workspace() {
  thread_local UmfWorkspace workspace;
  if (!workspace.started) {
    umf_fill_control(workspace.control);
    workspace.started = true;
  }
  return workspace;
}

// UMFPACK takes the handle's address and nulls it, here only the by-value parameter.
void UmfSymbolicDeleter::operator()(void* symbolic) const { umfpack_dl_free_symbolic(&symbolic); }

void UmfNumericDeleter::operator()(void* numeric) const { umfpack_dl_free_numeric(&numeric); }

}  // namespace quorlan
