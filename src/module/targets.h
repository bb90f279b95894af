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
  const char* op;      // "solve_f64"; its twin is "solve_f32"
  EntryFunction f64;
  EntryFunction f32;
};

struct TargetTable {
  const Target* rows;
  size_t count;
  const Target* begin() const { return rows; }
  const Target* end() const { return rows + count; }
};

// Every target, CHOLMOD first, then KLU and UMFPACK.
TargetTable targets();

}  // namespace quorlan
