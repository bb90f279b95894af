// src/klu/workspace.cpp: per-thread KLU workspace and deleters.
#include "klu/workspace.h"

namespace quorlan {

// Gives a thread its KLU Common, filled with defaults once, and frees KLU objects through
// short-lived Commons local to the deleters.
KluWorkspace& klu_workspace() {
  thread_local KluWorkspace workspace;
  if (!workspace.started) {
    klu_defaults(&workspace.common);
    workspace.started = true;
  }
  return workspace;
}

void KluSymbolicDeleter::operator()(klu_symbolic* symbolic) const {
  klu_common common;
  klu_defaults(&common);
  // KLU nulls the pointer it is given, here just the parameter.
  klu_free_symbolic(&symbolic, &common);
}

void KluNumericDeleter::operator()(klu_numeric* numeric) const {
  klu_common common;
  klu_defaults(&common);
  klu_free_numeric(&numeric, &common);
}

}  // namespace quorlan
