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
//
// Which pivots are refactored with decides much of the gain: klu_factor
// pivots off the diagonal where a diagonal entry falls below tol times its
// column's largest, and on circuit matrices different value arrays of one
// pattern give L and U from about the analysis's estimate up to twice it,
// which klu_refactor then pays for on every array. While the remembered
// pivots' entries stand well above the estimate, an array after 1, 2, 4, ...
// kept refactorizations is factored afresh instead, a search for pivots
// with fewer entries that costs what the setting off costs for that array.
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
  // The remembered pivots' entries of L and U over the analysis's estimate
  // (negative: no estimate, never searched).
  void set_excess(double excess) { excess_ = excess; }
  // What to do with the next value array.
  enum class Choice { kRefactor, kFactor, kSearch };
  Choice next();
  void record(bool kept);

 private:
  double cost_ = -1.0;  // unknown until set
  double kept_ = 0.0;   // recent kept attempts, each older one weighing kDecay times less
  double failed_ = 0.0;
  bool last_kept_ = false;
  uint32_t skipped_ = 0;  // arrays skipped since the latest attempt
  double excess_ = -1.0;
  uint32_t kept_since_search_ = 0;
  uint32_t search_period_ = 1;  // doubles with every search
};

}  // namespace quorlan
