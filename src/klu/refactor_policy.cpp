// src/klu/refactor_policy.cpp: the cost model and the count-based attempt rule.
#include "klu/refactor_policy.h"

namespace quorlan {
namespace {

// Time per entry of L and U, in units of klu_factor's fixed cost per entry:
// klu_factor 1 + kFactorPerFlop * u, klu_refactor and its checks kRefactorFixed
// + kRefactorPerFlop * u, at u flops per entry. Fitted to raw klu_factor and
// klu_refactor on circuit-like matrices (n = 2,000 to 10^5), 2-D and 3-D
// convection-diffusion (30^2 to 300^2, 6^3 to 20^3) and random sparse ones
// (benchmarks/bench_lu_refactor.py's "predictor" table); the checks (one pass
// over L, rcond) add about 0.04.
constexpr double kFactorPerFlop = 0.047;
constexpr double kRefactorFixed = 0.10;
constexpr double kRefactorPerFlop = 0.063;

// At or above this ratio even a refactorization kept every time saves less
// than the noise of one factorization: never try.
constexpr double kNeverAt = 0.9;

// The prior: one attempt's worth, 90 % kept, so a pattern's first arrays are
// tried. Each attempt weighs kDecay times the next one, so the share follows
// the last ten or so, and a pattern whose attempts all fail falls to a share
// of 0.9 / 11 at worst: attempts thin out wherever they cost more than 8 % of
// a klu_factor (after 2 failures in a row on circuit matrices, whose cost
// ratio is 0.4-0.6; after 8 at 0.15).
constexpr double kPriorKept = 0.9;
constexpr double kPriorAttempts = 1.0;
constexpr double kDecay = 0.9;

// While attempts do not pay, the kProbePeriod-th array after the latest
// attempt is tried anyway.
constexpr uint32_t kProbePeriod = 16;

// A fresh factorization is searched for better pivots while the remembered
// ones' entries exceed the estimate by more than this: on the circuit
// sequences of benchmarks/bench_lu_refactor.py ("pivots" table) fresh
// factorizations gave 0.97-1.93 times the estimate, and raw klu_refactor took
// 0.47-0.48x klu_factor's time with the pivots of the fewest entries seen,
// 0.57-0.60x with the previous array's and 0.81-0.91x with the first array's
// (1.9 times).
constexpr double kSearchAbove = 1.25;

}  // namespace

double klu_refactor_cost_ratio(double flops, double entries) {
  if (!(entries > 0.0) || !(flops >= 0.0)) return -1.0;
  const double per_entry = flops / entries;
  return (kRefactorFixed + kRefactorPerFlop * per_entry) / (1.0 + kFactorPerFlop * per_entry);
}

double klu_refactor_cost_ratio(const klu_symbolic& symbolic) {
  if (symbolic.est_flops < 0.0 || symbolic.lnz < 0.0 || symbolic.unz < 0.0) return -1.0;
  return klu_refactor_cost_ratio(symbolic.est_flops, symbolic.lnz + symbolic.unz);
}

void KluAttemptRule::set_cost(double cost_ratio) {
  if (!has_cost() && cost_ratio >= 0.0) cost_ = cost_ratio;
}

bool KluAttemptRule::may_pay() const { return !has_cost() || cost_ < kNeverAt; }

KluAttemptRule::Choice KluAttemptRule::next() {
  if (!may_pay()) return Choice::kFactor;
  if (last_kept_ && excess_ > kSearchAbove && kept_since_search_ >= search_period_) {
    kept_since_search_ = 0;
    if (search_period_ < (1u << 30)) search_period_ *= 2;
    return Choice::kSearch;
  }
  const double kept_share = (kPriorKept + kept_) / (kPriorAttempts + kept_ + failed_);
  if (last_kept_ || kept_share > cost_ || ++skipped_ >= kProbePeriod) {
    skipped_ = 0;
    return Choice::kRefactor;
  }
  return Choice::kFactor;
}

void KluAttemptRule::record(bool kept) {
  kept_ *= kDecay;
  failed_ *= kDecay;
  (kept ? kept_ : failed_) += 1.0;
  last_kept_ = kept;
  if (kept) ++kept_since_search_;
}

}  // namespace quorlan
