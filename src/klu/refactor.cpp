// src/klu/refactor.cpp: refactorization with remembered pivots, into reused or copied storage.
#include "klu/refactor.h"

#include "klu/copy.h"
#include "klu/pivot_check.h"
#include "klu/probe.h"

namespace quorlan {

std::atomic<bool> klu_refactor_setting{false};
std::atomic<uint64_t> klu_refactor_count{0};
std::atomic<uint64_t> klu_refactor_attempts{0};
std::atomic<uint64_t> klu_pivot_searches{0};

void set_klu_refactor(bool on) { klu_refactor_setting.store(on); }

bool klu_refactor_enabled() { return klu_refactor_setting.load(); }

void KluPivotSlot::set_cost(double cost_ratio) {
  std::lock_guard<std::mutex> lock(mutex_);
  rule_.set_cost(cost_ratio);
}

void KluPivotSlot::set_estimate(double entries) {
  std::lock_guard<std::mutex> lock(mutex_);
  estimate_ = entries;
}

bool KluPivotSlot::has_cost() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rule_.has_cost();
}

bool KluPivotSlot::may_refactor() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rule_.may_pay();
}

std::shared_ptr<const KluPivots> KluPivotSlot::next(bool& search) {
  search = false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pivots_) return nullptr;
  switch (rule_.next()) {
    case KluAttemptRule::Choice::kRefactor:
      klu_refactor_attempts.fetch_add(1);
      return pivots_;
    case KluAttemptRule::Choice::kSearch:
      klu_pivot_searches.fetch_add(1);
      search = true;
      return nullptr;
    case KluAttemptRule::Choice::kFactor:
      return nullptr;
  }
  return nullptr;
}

void KluPivotSlot::record(const KluPivots& used, bool kept) {
  std::shared_ptr<const KluPivots> old;  // released after unlocking
  std::lock_guard<std::mutex> lock(mutex_);
  const bool current = &used == pivots_.get();
  if (current && proven_) {  // a search's result on its first attempt
    if (!kept) {
      old = std::move(pivots_);
      pivots_ = std::move(proven_);
      held_ = true;
      set_excess_locked();
      return;
    }
    old = std::move(proven_);
  }
  rule_.record(kept);
  if (current) held_ = kept;
}

double KluPivotSlot::probe_reference(double source_error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (source_error > probe_reference_) probe_reference_ = source_error;
  return probe_reference_;
}

bool KluPivotSlot::wants_locked(double entries, bool search) const {
  return !pivots_ || !held_ || (search && entries < pivots_->entries);
}

void KluPivotSlot::set_excess_locked() {
  rule_.set_excess(estimate_ > 0.0 ? pivots_->entries / estimate_ : -1.0);
}

bool KluPivotSlot::wants(double entries, bool search) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wants_locked(entries, search);
}

void KluPivotSlot::offer(std::shared_ptr<const KluPivots> pivots, bool search) {
  std::shared_ptr<const KluPivots> old, old_proven;  // released after unlocking
  std::lock_guard<std::mutex> lock(mutex_);
  if (!wants_locked(pivots->entries, search)) return;
  old_proven = std::move(proven_);
  if (held_ && search) proven_ = pivots_;
  held_ = false;
  old = std::move(pivots_);
  pivots_ = std::move(pivots);
  set_excess_locked();
}

namespace {

// The largest multiplier kept, in units of the 1 / tol that klu_factor's
// pivoting guarantees. On perturbed and drifting circuit, convection-diffusion
// and random sparse sequences (benchmarks/bench_lu_refactor.py's "check"
// table), 1 keeps fewer refactorizations of circuit matrices, whose fresh
// factorizations already have multipliers near 1 / tol; 3 keeps more with
// residuals within 10x of the better of splu and a fresh klu_factor; 10
// lets some through at 14x.
constexpr double kMultiplierSlack = 3.0;

// Past the multiplier bound: the largest probe error kept, in units of the
// largest the pattern's remembered factorizations had on their own values,
// and the smallest rcond, in units of the pivots' source's. Fresh
// factorizations of one circuit matrix drifting 2 % per array have probe
// errors over two decades, and refactorizations with the pivots of one with
// a small error came out at 1-2 times a fresh factorization's own while
// 16-560 times that one's: measured against a single source, most
// refactorizations there were refused though as good as klu_factor.
// Without the rcond floor, circuit matrices drifting far from the remembered
// values kept probe errors that matched the old factorization's but were up to
// 200x a fresh one's on the new values; with it, 10x at worst (the "check" table).
constexpr double kProbeSlack = 3.0;
constexpr double kRcondFloor = 0.1;

// Process-wide, so that ids never repeat across patterns or clear_cache.
std::atomic<uint64_t> next_pivots_id{1};

// The numeric object to refactor into: the spare's when the cache hands one
// over (its pages are mapped already), as it is when it carries these pivots,
// else reshaped to them (klu/copy.h); without a spare, storage shaped as the
// pivots' source (its indices copied, its values left to klu_refactor). Null
// when that runs out of memory.
KluNumericPtr storage_for(const KluPivots& pivots, SpareStorage<KluNumericHolder>* spare,
                          const klu_symbolic& symbolic, klu_common& common) {
  const klu_numeric& source = *pivots.source->numeric;
  if (spare) {
    std::shared_ptr<KluNumericHolder> old = spare->take();
    if (old && old->numeric &&
        (old->pivots == pivots.id ||
         klu_reshape_storage(*old->numeric, source, symbolic, common))) {
      spare->mark_used();
      return std::move(old->numeric);
    }
  }
  return klu_refactor_storage(source, symbolic, common);
}

// The probe of the pivots' source on its own values, made once. The source
// may be published (cached, held), so its solve lock keeps other solves out
// of the workspace inside it meanwhile.
double source_probe(const KluPivots& pivots, const CscAssembly& csc, klu_symbolic* symbolic,
                    KluWorkspace& ws) {
  std::call_once(pivots.probe_once, [&] {
    KluNumericHolder& source = *pivots.source;
    std::lock_guard<std::mutex> lock(source.solve_mutex);
    pivots.probe_error = klu_probe_error(csc, pivots.values.data(), symbolic,
                                         source.numeric.get(), ws.common, ws.probe_scratch);
  });
  return pivots.probe_error;
}

// Whether klu_refactor's result `numeric` for `values` is as good as the
// pivots' source: small multipliers, or else a small probe error.
bool pivots_hold(const KluPivots& pivots, KluPivotSlot& slot, const CscAssembly& csc,
                 const double* values, klu_symbolic* symbolic, klu_numeric* numeric,
                 KluWorkspace& ws) {
  // A zero pivot has no multipliers to show it (a block of one row has no L
  // at all); klu_factor refuses such values, and so must this.
  if (!klu_rcond(symbolic, numeric, &ws.common) || !(ws.common.rcond > 0.0)) return false;
  if (klu_multipliers_within(*numeric, *symbolic, kMultiplierSlack / ws.common.tol)) return true;
  if (!(ws.common.rcond >= kRcondFloor * pivots.rcond)) return false;
  const double source_error = source_probe(pivots, csc, symbolic, ws);
  if (source_error < 0.0) return false;
  const double reference = slot.probe_reference(source_error);
  const double error =
      klu_probe_error(csc, values, symbolic, numeric, ws.common, ws.probe_scratch);
  return error >= 0.0 && error <= kProbeSlack * reference;
}

}  // namespace

void remember_pivots(const std::shared_ptr<KluNumericHolder>& fresh, const CscAssembly& csc,
                     const double* values, klu_symbolic* symbolic, KluWorkspace& ws,
                     KluPivotSlot& slot, bool search) {
  const double entries = static_cast<double>(fresh->numeric->lnz) + fresh->numeric->unz;
  if (!slot.has_cost() && klu_flops(symbolic, fresh->numeric.get(), &ws.common)) {
    slot.set_cost(klu_refactor_cost_ratio(ws.common.flops, entries));
  }
  ws.common.status = KLU_OK;
  if (!slot.may_refactor() || !slot.wants(entries, search)) return;
  fresh->pivots = next_pivots_id.fetch_add(1);
  auto pivots = std::make_shared<KluPivots>();
  pivots->id = fresh->pivots;
  pivots->entries = entries;
  pivots->values.assign(values, values + csc.nnz);
  if (klu_rcond(symbolic, fresh->numeric.get(), &ws.common)) pivots->rcond = ws.common.rcond;
  ws.common.status = KLU_OK;
  pivots->source = fresh;
  slot.offer(std::move(pivots), search);
}

std::shared_ptr<KluNumericHolder> refactor_with(const KluPivots& pivots, KluPivotSlot& slot,
                                                const CscAssembly& csc, double* values,
                                                klu_symbolic* symbolic, KluWorkspace& ws,
                                                SpareStorage<KluNumericHolder>* spare) {
  klu_common& common = ws.common;
  KluNumericPtr numeric = storage_for(pivots, spare, *symbolic, common);
  if (!numeric) return nullptr;
  common.status = KLU_OK;
  const bool refactored = klu_refactor(const_cast<int32_t*>(csc.col_ptr.data()),
                                       const_cast<int32_t*>(csc.row_ind.data()), values,
                                       symbolic, numeric.get(), &common) &&
                          common.status == KLU_OK;
  if (!refactored || !pivots_hold(pivots, slot, csc, values, symbolic, numeric.get(), ws)) {
    common.status = KLU_OK;
    return nullptr;
  }
  klu_refactor_count.fetch_add(1);
  auto holder = std::make_shared<KluNumericHolder>();
  holder->numeric = std::move(numeric);
  holder->pivots = pivots.id;
  return holder;
}

}  // namespace quorlan
