// src/klu/refactor.h: new values of a known pattern through klu_refactor with remembered pivots.
//
// klu_refactor overwrites the Numeric it is given, and KLU offers no copy, so
// each pattern keeps one private template: a copy of a klu_factor result that
// is never solved with, refactored or handed out, only read. A new value
// array is refactored into a fresh deep copy of the template; the copy is kept
// only while KLU's own measures say the old pivots still hold (reciprocal
// pivot growth and rcond within a fixed ratio of the template's), otherwise
// the caller factors afresh and that result's copy becomes the template.
//
// Off unless set_klu_refactor(true): the default path is klu_factor alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "assembly/csc.h"
#include "klu/workspace.h"

namespace quorlan {

// Process-wide; read once per factorization.
extern std::atomic<bool> klu_refactor_setting;
void set_klu_refactor(bool on);
bool klu_refactor_enabled();

// Refactorizations kept (not fallen back from) since load.
extern std::atomic<uint64_t> klu_refactor_count;

struct KluPivotTemplate {
  KluNumericPtr numeric;  // read-only once published
  double rgrowth = 0.0;   // klu_rgrowth of the values it was factored from
  double rcond = 0.0;     // klu_rcond of the same
};

// One pattern's template slot; safe for concurrent callers.
class KluPivotSlot {
 public:
  std::shared_ptr<const KluPivotTemplate> get() const;
  void put(std::shared_ptr<const KluPivotTemplate> pivots);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const KluPivotTemplate> pivots_;
};

// A deep copy of `source`, allocated with KLU's allocator so that
// klu_free_numeric releases it; null when out of memory.
KluNumericPtr klu_copy_numeric(const klu_numeric& source, klu_common& common);

// The template of `numeric`, factored from `values` (CSC order): a copy with
// its growth and rcond; null when either cannot be had.
std::shared_ptr<const KluPivotTemplate> make_pivot_template(const CscAssembly& csc,
                                                            double* values,
                                                            klu_symbolic* symbolic,
                                                            const klu_numeric& numeric,
                                                            klu_common& common);

// klu_refactor of `values` with the template's pivots, into a fresh copy;
// null when the copy, the refactorization or the pivot checks fail.
KluNumericPtr refactor_with(const KluPivotTemplate& pivots, const CscAssembly& csc,
                            double* values, klu_symbolic* symbolic, klu_common& common);

}  // namespace quorlan
