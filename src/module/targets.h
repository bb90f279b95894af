// src/module/targets.h: the one table of custom-call targets.
//
// Each row names an operation ("solve_f64"), the entry function of its
// float64 target and that of its float32 twin. An entry function takes XLA's
// call frame and returns an FFI error (null on success); on its first call
// it builds its handler once, for all threads, binding operands, results and
// attributes to the implementation, and never frees it. quorlan_cpp and
// quorlan_ext wrap these pointers in capsules, in table order.
#pragma once

#include <cstddef>

#include "ffi/widen.h"

namespace quorlan {

struct Target {
  const char* op;      // "solve_f64"; its twin is "solve_f32" ("solve_c128": "solve_c64")
  EntryFunction f64;   // the complex128 target in a complex row
  EntryFunction f32;   // its complex64 twin in a complex row
};

struct TargetTable {
  const Target* rows;
  size_t count;
  const Target* begin() const { return rows; }
  const Target* end() const { return rows + count; }
};

// Every target, CHOLMOD first, then KLU and UMFPACK.
TargetTable targets();

// The complex companions ("solve_c128", twin "solve_c64"), quorlan_ext's only:
// for each solver in the same order, the from-triplets and token targets.
TargetTable complex_targets();

// The factor options ("shifted_solve_f64", "aat_factor_f64", "factor_update_f64",
// ...), quorlan_ext's only: A + beta I, A A' + beta I, updates of held factors.
TargetTable option_targets();

// The ordered twins ("solve_ordered_f64", twin "solve_ordered_f32"),
// quorlan_ext's only: the real from-triplets targets that analyse a pattern,
// with the attributes "ordering" and "perm" (shared/ordering.h) added.
TargetTable ordered_targets();

// The targets that take a BCOO's (nnz, 2) index array and "lower"
// ("solve_pairs_f64", ..., real then complex), quorlan_ext's only.
TargetTable pair_targets();

}  // namespace quorlan
