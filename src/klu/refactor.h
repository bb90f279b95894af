// src/klu/refactor.h: new values of a known pattern through klu_refactor with remembered pivots.
//
// A pattern remembers the pivots of a klu_factor result: that
// factorization itself (shared with the cache and any held factor; only the
// parts a factorization fixes are read, klu/copy.h) and an id that every
// factorization made with those pivots carries. A new value array is
// refactored into storage that holds them: the factorization the numeric
// cache is about to replace, when nothing else holds it (as it is when it
// carries the id, else with the remembered one's indices copied into it),
// else fresh storage shaped as the remembered one (klu/copy.h). The result is kept when its
// multipliers stay within a small factor of the bound KLU's own pivot
// tolerance gives (klu/pivot_check.h, one pass over L), or else when its
// rcond (smallest over largest pivot) has not fallen far below the
// remembered factorization's and its backward error on a fixed right-hand
// side (klu/probe.h, one solve) is within a small factor of the largest that
// the pattern's remembered factorizations had on their own values (each
// probed when first needed); otherwise
// the caller factors afresh and that result's pivots are remembered instead.
// Pivots that have held give way only to a search's fresh factorization
// whose L and U have fewer entries (klu_refactor's time follows them;
// klu/refactor_policy.h says when to search), and only on probation: where
// its pivots fail their first attempt, the held ones come back.
// Which patterns and value arrays are tried at all is klu/refactor_policy.h's
// choice: where no saving is expected the path is klu_factor's, and a pattern
// predicted never to pay remembers nothing.
//
// Off unless set_klu_refactor(true): the default path is klu_factor alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "assembly/csc.h"
#include "klu/holder.h"
#include "klu/refactor_policy.h"
#include "klu/workspace.h"
#include "shared/numeric_cache.h"

namespace quorlan {

// Process-wide; read once per factorization.
extern std::atomic<bool> klu_refactor_setting;
void set_klu_refactor(bool on);
bool klu_refactor_enabled();

// Refactorizations kept (not fallen back from) and attempted since load.
extern std::atomic<uint64_t> klu_refactor_count;
extern std::atomic<uint64_t> klu_refactor_attempts;
// Value arrays factored afresh in search of pivots with fewer entries.
extern std::atomic<uint64_t> klu_pivot_searches;

struct KluPivots {
  std::shared_ptr<KluNumericHolder> source;  // the klu_factor result they came from
  uint64_t id = 0;                           // == source->pivots, never 0
  double entries = 0.0;                      // of the source's L and U
  double rcond = 0.0;                        // source's klu_rcond; 0: none
  // The source's probe (klu/probe.h), made when an attempt first needs it:
  // most fresh factorizations are never asked, and the probe costs a solve.
  std::vector<double> values;  // the source's values, CSC order
  mutable std::once_flag probe_once;
  mutable double probe_error = -1.0;  // -1: none
};

// One pattern's remembered pivots and its attempt rule (klu/refactor_policy.h);
// safe for concurrent callers.
class KluPivotSlot {
 public:
  // The predicted cost ratio, from the analysis or the first factorization.
  void set_cost(double cost_ratio);
  // The analysis's estimate of the entries of L and U (negative: none).
  void set_estimate(double entries);
  bool has_cost() const;
  // Whether a fresh factorization's pivots are worth remembering: false
  // where the predictor says refactoring never pays.
  bool may_refactor() const;
  // The pivots to refactor the next value array with, or null (none
  // remembered, a pattern that never pays, an array the rule skips or, with
  // `search` set, one to factor afresh in search of pivots with fewer entries).
  std::shared_ptr<const KluPivots> next(bool& search);
  // Whether a fresh factorization with `entries` in L and U would replace
  // the remembered pivots: none remembered, none of their attempts kept
  // since they came or since the latest failure, or a search's result with
  // fewer entries.
  bool wants(double entries, bool search) const;
  // Remembers `pivots` if wants() still says so.
  void offer(std::shared_ptr<const KluPivots> pivots, bool search);
  // The outcome of an attempt with the pivots `used`, from next().
  void record(const KluPivots& used, bool kept);
  // The largest probe error of the pattern's remembered factorizations on
  // their own values, `source_error` included.
  double probe_reference(double source_error);

 private:
  bool wants_locked(double entries, bool search) const;
  void set_excess_locked();

  mutable std::mutex mutex_;
  std::shared_ptr<const KluPivots> pivots_;
  bool held_ = false;  // the remembered pivots' latest attempt was kept
  // The held pivots a search's result replaced, until that result's first
  // attempt: fewer entries do not make pivots fit, and where the first
  // attempt fails these come back, the failure not charged to the rule.
  std::shared_ptr<const KluPivots> proven_;
  double estimate_ = -1.0;
  double probe_reference_ = 0.0;
  KluAttemptRule rule_;
};

// Offers `fresh` (klu_factor's result for `values` in CSC order, not yet
// published; `search`: for an array next() gave to a search) to `slot`, and
// marks it with a new pivot id when taken. First gives the slot its cost
// ratio from `fresh` when the analysis had none, and remembers nothing where
// that ratio says refactoring never pays.
void remember_pivots(const std::shared_ptr<KluNumericHolder>& fresh, const CscAssembly& csc,
                     const double* values, klu_symbolic* symbolic, KluWorkspace& ws,
                     KluPivotSlot& slot, bool search);

// klu_refactor of `values` (CSC order) with `pivots` from `slot`, into the
// spare's storage when there is one, else into storage shaped as their
// source. Null when no storage can be had, KLU fails or the pivots no longer hold.
std::shared_ptr<KluNumericHolder> refactor_with(const KluPivots& pivots, KluPivotSlot& slot,
                                                const CscAssembly& csc, double* values,
                                                klu_symbolic* symbolic, KluWorkspace& ws,
                                                SpareStorage<KluNumericHolder>* spare);

}  // namespace quorlan
