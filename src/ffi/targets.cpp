// src/ffi/targets.cpp: handler bindings of the custom-call targets.
//
// Targets fall into a few binding shapes that differ only in the
// implementation and the attribute name. Every buffer is bound with dynamic
// rank: the implementations check ranks and shapes themselves.
#include "ffi/targets.h"

#include <string>

#include "cholmod/chain.h"
#include "cholmod/selinv.h"
#include "cholmod/solver.h"
#include "cholmod/updown.h"
#include "klu/solver.h"
#include "shared/solver_calls.h"
#include "umfpack/solver.h"

namespace quorlan {
namespace {

constexpr auto kExecute = ffi::ExecutionStage::kExecute;

// Solve from triplets: (Ai, Aj, Ax, b) -> x, attribute "mode" or "trans".
auto solve_from_triplets(std::string attribute) {
  return ffi::Ffi::Bind<kExecute>()
      .Arg<I32Buffer>()  // Ai
      .Arg<I32Buffer>()  // Aj
      .Arg<F64Buffer>()  // Ax
      .Arg<F64Buffer>()  // b
      .Ret<F64Buffer>()  // x
      .Attr<int64_t>(std::move(attribute));
}

// One value per matrix from triplets: (Ai, Aj, Ax) -> F64 (logdet, inverse entries), attribute "n".
auto value_from_triplets() {
  return ffi::Ffi::Bind<kExecute>()
      .Arg<I32Buffer>()  // Ai
      .Arg<I32Buffer>()  // Aj
      .Arg<F64Buffer>()  // Ax
      .Ret<F64Buffer>()  // logdet or inv_entries
      .Attr<int64_t>("n");
}

// Update/downdate solve: (Ai, Aj, Ax, C, b) -> (x, logdet), attributes "mode", "downdate".
auto updown_solve() {
  return ffi::Ffi::Bind<kExecute>()
      .Arg<I32Buffer>()  // Ai
      .Arg<I32Buffer>()  // Aj
      .Arg<F64Buffer>()  // Ax
      .Arg<F64Buffer>()  // C
      .Arg<F64Buffer>()  // b
      .Ret<F64Buffer>()  // x
      .Ret<F64Buffer>()  // logdet
      .Attr<int64_t>("mode")
      .Attr<int64_t>("downdate");
}

// Chained factor-solve: (Ai, Aj, Ax, rhs...) -> (x... [, logdet]).
auto chained_factor_solve() {
  return ffi::Ffi::Bind<kExecute>()
      .Arg<I32Buffer>()  // Ai
      .Arg<I32Buffer>()  // Aj
      .Arg<F64Buffer>()  // Ax
      .RemainingArgs()   // rhs
      .RemainingRets()   // x..., then logdet
      .Attr<I64Span>("mode_chain")
      .Attr<I64Span>("chain_lens")
      .Attr<int64_t>("want_logdet")
      .Attr<int64_t>("n");
}

// Factor to token: (Ai, Aj, Ax) -> token S64, attribute "n".
auto factor_to_token() {
  return ffi::Ffi::Bind<kExecute>()
      .Arg<I32Buffer>()  // Ai
      .Arg<I32Buffer>()  // Aj
      .Arg<F64Buffer>()  // Ax
      .Ret<I64Buffer>()  // token
      .Attr<int64_t>("n");
}

// Solve with token: (token, b) -> x, attribute "mode" or "trans".
auto solve_with_token(std::string attribute) {
  return ffi::Ffi::Bind<kExecute>()
      .Arg<I64Buffer>()  // token
      .Arg<F64Buffer>()  // b
      .Ret<F64Buffer>()  // x
      .Attr<int64_t>(std::move(attribute));
}

// Log-determinant with token: (token) -> logdet, no attribute.
auto logdet_with_token() {
  return ffi::Ffi::Bind<kExecute>()
      .Arg<I64Buffer>()   // token
      .Ret<F64Buffer>();  // logdet
}

}  // namespace
}  // namespace quorlan

using namespace quorlan;  // NOLINT: the handler macros expand at global scope

// CHOLMOD
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_solve_f64, coo_solve<CholSolver>, solve_from_triplets("mode"));
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_solve_batched_f64, coo_solve_batched<CholSolver>,
                              solve_from_triplets("mode"));
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_logdet_f64, coo_logdet<CholSolver>, value_from_triplets());
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_selinv_f64, selinv_target, value_from_triplets());
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_updown_solve_f64, updown_solve_target, updown_solve());
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_factor_solve_f64, factor_solve_target, chained_factor_solve());
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_factor_solve_batched_f64, factor_solve_batched_target,
                              chained_factor_solve());
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_factor_f64, coo_factor<CholSolver>, factor_to_token());
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_solve_factor_f64, token_solve<CholSolver>,
                              solve_with_token("mode"));
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_solve_factor_batched_f64, token_solve_batched<CholSolver>,
                              solve_with_token("mode"));
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_logdet_factor_f64, token_logdet<CholSolver>,
                              logdet_with_token());
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_logdet_factor_batched_f64, token_logdet_batched<CholSolver>,
                              logdet_with_token());

// KLU
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_lu_solve_f64, coo_solve<KluSolver>, solve_from_triplets("trans"));
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_lu_solve_batched_f64, coo_solve_batched<KluSolver>,
                              solve_from_triplets("trans"));
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_lu_factor_f64, coo_factor<KluSolver>, factor_to_token());
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_lu_solve_factor_f64, token_solve<KluSolver>,
                              solve_with_token("trans"));
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_lu_solve_factor_batched_f64, token_solve_batched<KluSolver>,
                              solve_with_token("trans"));
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_lu_logdet_f64, coo_logdet<KluSolver>, value_from_triplets());
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_lu_logdet_batched_f64, coo_logdet_batched<KluSolver>,
                              value_from_triplets());
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_lu_logdet_factor_f64, token_logdet<KluSolver>,
                              logdet_with_token());
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_lu_logdet_factor_batched_f64, token_logdet_batched<KluSolver>,
                              logdet_with_token());

// UMFPACK
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_umf_solve_f64, coo_solve<UmfSolver>, solve_from_triplets("trans"));
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_umf_solve_batched_f64, coo_solve_batched<UmfSolver>,
                              solve_from_triplets("trans"));
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_umf_factor_f64, coo_factor<UmfSolver>, factor_to_token());
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_umf_solve_factor_f64, token_solve<UmfSolver>,
                              solve_with_token("trans"));
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_umf_solve_factor_batched_f64, token_solve_batched<UmfSolver>,
                              solve_with_token("trans"));
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_umf_logdet_f64, coo_logdet<UmfSolver>, value_from_triplets());
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_umf_logdet_batched_f64, coo_logdet_batched<UmfSolver>,
                              value_from_triplets());
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_umf_logdet_factor_f64, token_logdet<UmfSolver>,
                              logdet_with_token());
XLA_FFI_DEFINE_HANDLER_SYMBOL(quorlan_umf_logdet_factor_batched_f64, token_logdet_batched<UmfSolver>,
                              logdet_with_token());
