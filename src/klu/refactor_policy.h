// src/klu/refactor_policy.h: where klu_refactor is worth trying, and how often.
//
// klu_factor's time has two parts: a fixed cost per entry of L and U (the
// depth-first search that finds each column's pattern, the pivot search, the
// stores) and the sparse updates, one per flop. klu_refactor skips the first
// part but its updates run about a third slower per flop (same libklu,
// benchmarks/raw_klu.c), so it pays where L and U take few flops per entry
// (circuit matrices: 6-20) and loses where they take many (2-D meshes of
// order 10^4 and more, 3-D meshes: 60-400). KLU's analysis estimates flops and
// entries from the pattern alone, so the ratio of the two costs is known
// before any values arrive and never depends on them or on the machine's load.
//
// Where refactoring may pay, an attempt costs the refactorization and its
// checks and saves a klu_factor when kept: it is worth making while the kept
// share of recent attempts, drawn towards an optimistic prior, exceeds the
// predicted cost ratio. After a kept attempt the next array is always tried
// (values that settled stay refactored), and while attempts do not pay one
// array in kProbePeriod is still tried, so a sequence that settles down
// regains refactoring. Everything is counted in value arrays, never timed.
#pragma once

#include <cstdint>

#include "klu.h"

namespace quorlan {

// Predicted time of klu_refactor and the checks of its result over
// klu_factor's, for `flops` (as klu_flops counts them) over `entries` of L and U.
double klu_refactor_cost_ratio(double flops, double entries);

// The same from the analysis's own estimates; negative when it made none
// (the COLAMD, natural and given orderings), so the first factorization's
// counts must serve.
double klu_refactor_cost_ratio(const klu_symbolic& symbolic);

// The attempt rule of one pattern. Not locked: its owner serialises calls.
class KluAttemptRule {
 public:
  // Takes the first cost ratio given; later ones are ignored, so a pattern's
  // choice is fixed once made.
  void set_cost(double cost_ratio);
  bool has_cost() const { return cost_ >= 0.0; }
  // False where the predictor says refactoring never pays: no attempts, no probes.
  bool may_pay() const;
  // Whether to try the next value array (counts the arrays it skips).
  bool attempt();
  void record(bool kept);

 private:
  double cost_ = -1.0;  // unknown until set
  double kept_ = 0.0;   // recent kept attempts, each older one weighing kDecay times less
  double failed_ = 0.0;
  bool last_kept_ = false;
  uint32_t skipped_ = 0;  // arrays skipped since the latest attempt
};

}  // namespace quorlan
