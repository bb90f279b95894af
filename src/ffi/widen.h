// src/ffi/widen.h: float32 twins of float64 custom-call targets.
//
// With jax_enable_x64 off JAX has no float64 or int64 arrays, so the Python
// package calls the twins with float32 values and uint32 factor tokens. A
// twin runs its float64 target on a widened copy of the call frame:
//   operands: F32 widened to F64, C64 to C128, U32 to S64; others (S32 indices) as they are;
//   results:  declared F32, C64 or U32, computed as F64, C128 or S64 into scratch, then narrowed;
//   attributes, the execution context and the target's error pass through unchanged.
// The twin of a target is a template instance, made at compile time.
#pragma once

#include "xla/ffi/api/c_api.h"

namespace quorlan {

using EntryFunction = XLA_FFI_Error* (*)(XLA_FFI_CallFrame*);

// Runs `wide` on the widened copy of `frame` and narrows its results.
XLA_FFI_Error* run_widened(EntryFunction wide, XLA_FFI_CallFrame* frame);

// The float32 twin of `Wide`.
template <EntryFunction Wide>
XLA_FFI_Error* widened(XLA_FFI_CallFrame* frame) {
  return run_widened(Wide, frame);
}

}  // namespace quorlan
