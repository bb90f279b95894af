// src/ffi/targets.h: entry functions of the custom-call targets.
//
// Each takes XLA's call frame and returns an FFI error (null on success).
// On its first call it builds its handler once, for all threads, binding
// operands, results and attributes to the implementation; the handler is
// never freed. The module wraps these pointers in capsules.
#pragma once

#include "xla/ffi/api/ffi.h"

// CHOLMOD
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_solve_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_solve_batched_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_logdet_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_selinv_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_updown_solve_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_factor_solve_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_factor_solve_batched_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_factor_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_solve_factor_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_solve_factor_batched_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_logdet_factor_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_logdet_factor_batched_f64);

// KLU
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_lu_solve_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_lu_solve_batched_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_lu_factor_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_lu_solve_factor_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_lu_solve_factor_batched_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_lu_logdet_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_lu_logdet_batched_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_lu_logdet_factor_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_lu_logdet_factor_batched_f64);

// UMFPACK
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_umf_solve_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_umf_solve_batched_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_umf_factor_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_umf_solve_factor_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_umf_solve_factor_batched_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_umf_logdet_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_umf_logdet_batched_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_umf_logdet_factor_f64);
XLA_FFI_DECLARE_HANDLER_SYMBOL(quorlan_umf_logdet_factor_batched_f64);
