// src/klu/workspace.h: per-thread KLU Common and scratch, and KLU object ownership.
//
// Each thread has its own KLU Common (klu_defaults on first use, never
// changed afterwards except for what KLU writes) and three scratch arrays:
// the CSC values of a factorization in progress, the column-major block of a
// solve and the vectors of a refactorization's accuracy probe (klu/probe.h). KLU objects shared between threads are freed with a Common of their
// own, so no thread's workspace is needed to release them.
#pragma once

#include <memory>
#include <vector>

#include "klu.h"

namespace quorlan {

struct KluWorkspace {
  klu_common common{};
  bool started = false;
  std::vector<double> values_scratch;
  std::vector<double> rhs_scratch;
  std::vector<double> probe_scratch;
};

// The calling thread's workspace, its Common filled by klu_defaults.
KluWorkspace& klu_workspace();

struct KluSymbolicDeleter {
  void operator()(klu_symbolic* symbolic) const;
};
struct KluNumericDeleter {
  void operator()(klu_numeric* numeric) const;
};
using KluSymbolicPtr = std::unique_ptr<klu_symbolic, KluSymbolicDeleter>;
using KluNumericPtr = std::unique_ptr<klu_numeric, KluNumericDeleter>;

}  // namespace quorlan
