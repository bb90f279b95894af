// src/module/targets.cpp: handler bindings of the custom-call targets, and their table.
//
// Targets fall into a few binding shapes that differ only in the
// implementation and the attribute name. Every buffer is bound with dynamic
// rank: the implementations check ranks and shapes themselves.
#include "module/targets.h"

#include <string>

#include "cholmod/aat.h"
#include "cholmod/chain.h"
#include "cholmod/complex.h"
#include "cholmod/selinv.h"
#include "cholmod/shifted.h"
#include "cholmod/solver.h"
#include "cholmod/update.h"
#include "cholmod/updown.h"
#include "klu/complex.h"
#include "klu/solver.h"
#include "shared/float_modes.h"
#include "shared/ordering.h"
#include "shared/pair_calls.h"
#include "shared/solver_calls.h"
#include "umfpack/complex.h"
#include "umfpack/solver.h"

namespace quorlan {
namespace {

constexpr auto kExecute = ffi::ExecutionStage::kExecute;
constexpr char kMode[] = "mode";
constexpr char kTrans[] = "trans";

// Solve from triplets: (Ai, Aj, Ax, b) -> x, attribute "mode" or "trans".
// `Values` is the buffer of Ax, b and x (float64, or complex128).
template <const char* Attribute, class Values = F64Buffer>
auto solve_from_triplets() {
  return ffi::Ffi::Bind<kExecute>()
      .template Arg<I32Buffer>()  // Ai
      .template Arg<I32Buffer>()  // Aj
      .template Arg<Values>()     // Ax
      .template Arg<Values>()     // b
      .template Ret<Values>()     // x
      .template Attr<int64_t>(Attribute);
}

// One value per matrix from triplets: (Ai, Aj, Ax) -> logdet or inv_entries, attribute "n".
template <class Values>
auto value_from_triplets_of() {
  return ffi::Ffi::Bind<kExecute>()
      .template Arg<I32Buffer>()  // Ai
      .template Arg<I32Buffer>()  // Aj
      .template Arg<Values>()     // Ax
      .template Ret<Values>()     // logdet or inv_entries
      .template Attr<int64_t>("n");
}
auto value_from_triplets() { return value_from_triplets_of<F64Buffer>(); }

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
template <class Values>
auto factor_to_token_of() {
  return ffi::Ffi::Bind<kExecute>()
      .template Arg<I32Buffer>()  // Ai
      .template Arg<I32Buffer>()  // Aj
      .template Arg<Values>()     // Ax
      .template Ret<I64Buffer>()  // token
      .template Attr<int64_t>("n");
}
auto factor_to_token() { return factor_to_token_of<F64Buffer>(); }

// Solve with token: (token, b) -> x, attribute "mode" or "trans".
template <const char* Attribute, class Values = F64Buffer>
auto solve_with_token() {
  return ffi::Ffi::Bind<kExecute>()
      .template Arg<I64Buffer>()  // token
      .template Arg<Values>()     // b
      .template Ret<Values>()     // x
      .template Attr<int64_t>(Attribute);
}

// Log-determinant with token: (token) -> logdet, no attribute.
template <class Values>
auto logdet_with_token_of() {
  return ffi::Ffi::Bind<kExecute>()
      .template Arg<I64Buffer>()  // token
      .template Ret<Values>();    // logdet
}
auto logdet_with_token() { return logdet_with_token_of<F64Buffer>(); }

// The entry function of `Impl` bound by `Bind`, run with IEEE denormals
// (shared/float_modes.h); the float32 twins call it too.
template <auto Impl, auto Bind>
XLA_FFI_Error* entry(XLA_FFI_CallFrame* frame) {
  static auto* handler = Bind().To(Impl).release();
  IeeeDenormals modes;
  return handler->Call(frame);
}

// A table row: the operation, its entry function and the float32 twin of it.
template <auto Impl, auto Bind>
constexpr Target row(const char* op) {
  return Target{op, &entry<Impl, Bind>, &widened<&entry<Impl, Bind>>};
}

constexpr Target kTargets[] = {
    // CHOLMOD
    row<coo_solve<CholSolver>, solve_from_triplets<kMode>>("solve_f64"),
    row<coo_solve_batched<CholSolver>, solve_from_triplets<kMode>>("solve_batched_f64"),
    row<coo_logdet<CholSolver>, value_from_triplets>("logdet_f64"),
    row<selinv_target, value_from_triplets>("selinv_f64"),
    row<updown_solve_target, updown_solve>("updown_solve_f64"),
    row<factor_solve_target, chained_factor_solve>("factor_solve_f64"),
    row<factor_solve_batched_target, chained_factor_solve>("factor_solve_batched_f64"),
    row<coo_factor<CholSolver>, factor_to_token>("factor_f64"),
    row<token_solve<CholSolver>, solve_with_token<kMode>>("solve_factor_f64"),
    row<token_solve_batched<CholSolver>, solve_with_token<kMode>>("solve_factor_batched_f64"),
    row<token_logdet<CholSolver>, logdet_with_token>("logdet_factor_f64"),
    row<token_logdet_batched<CholSolver>, logdet_with_token>("logdet_factor_batched_f64"),
    // KLU
    row<coo_solve<KluSolver>, solve_from_triplets<kTrans>>("lu_solve_f64"),
    row<coo_solve_batched<KluSolver>, solve_from_triplets<kTrans>>("lu_solve_batched_f64"),
    row<coo_factor<KluSolver>, factor_to_token>("lu_factor_f64"),
    row<token_solve<KluSolver>, solve_with_token<kTrans>>("lu_solve_factor_f64"),
    row<token_solve_batched<KluSolver>, solve_with_token<kTrans>>("lu_solve_factor_batched_f64"),
    row<coo_logdet<KluSolver>, value_from_triplets>("lu_logdet_f64"),
    row<coo_logdet_batched<KluSolver>, value_from_triplets>("lu_logdet_batched_f64"),
    row<token_logdet<KluSolver>, logdet_with_token>("lu_logdet_factor_f64"),
    row<token_logdet_batched<KluSolver>, logdet_with_token>("lu_logdet_factor_batched_f64"),
    // UMFPACK
    row<coo_solve<UmfSolver>, solve_from_triplets<kTrans>>("umf_solve_f64"),
    row<coo_solve_batched<UmfSolver>, solve_from_triplets<kTrans>>("umf_solve_batched_f64"),
    row<coo_factor<UmfSolver>, factor_to_token>("umf_factor_f64"),
    row<token_solve<UmfSolver>, solve_with_token<kTrans>>("umf_solve_factor_f64"),
    row<token_solve_batched<UmfSolver>, solve_with_token<kTrans>>("umf_solve_factor_batched_f64"),
    row<coo_logdet<UmfSolver>, value_from_triplets>("umf_logdet_f64"),
    row<coo_logdet_batched<UmfSolver>, value_from_triplets>("umf_logdet_batched_f64"),
    row<token_logdet<UmfSolver>, logdet_with_token>("umf_logdet_factor_f64"),
    row<token_logdet_batched<UmfSolver>, logdet_with_token>("umf_logdet_factor_batched_f64"),
};

// Complex companions (quorlan_ext only): the same binding shapes with complex128
// values, right-hand sides and results, and complex64 twins.
using C128Buffer = ffi::Buffer<ffi::C128>;

// The nine complex rows of solver S ("solve_c128", ...), target names after PREFIX.
#define QUORLAN_COMPLEX_ROWS(S, ATTR, PREFIX)                                                          \
  row<coo_solve<S>, solve_from_triplets<ATTR, C128Buffer>>(PREFIX "solve_c128"),                       \
  row<coo_solve_batched<S>, solve_from_triplets<ATTR, C128Buffer>>(PREFIX "solve_batched_c128"),       \
  row<coo_logdet<S>, value_from_triplets_of<C128Buffer>>(PREFIX "logdet_c128"),                        \
  row<coo_logdet_batched<S>, value_from_triplets_of<C128Buffer>>(PREFIX "logdet_batched_c128"),        \
  row<coo_factor<S>, factor_to_token_of<C128Buffer>>(PREFIX "factor_c128"),                            \
  row<token_solve<S>, solve_with_token<ATTR, C128Buffer>>(PREFIX "solve_factor_c128"),                 \
  row<token_solve_batched<S>, solve_with_token<ATTR, C128Buffer>>(PREFIX "solve_factor_batched_c128"), \
  row<token_logdet<S>, logdet_with_token_of<C128Buffer>>(PREFIX "logdet_factor_c128"),                 \
  row<token_logdet_batched<S>, logdet_with_token_of<C128Buffer>>(PREFIX "logdet_factor_batched_c128")

constexpr Target kComplexTargets[] = {
    QUORLAN_COMPLEX_ROWS(CholComplexSolver, kMode, ""),
    QUORLAN_COMPLEX_ROWS(KluComplexSolver, kTrans, "lu_"),
    QUORLAN_COMPLEX_ROWS(UmfComplexSolver, kTrans, "umf_"),
};

#undef QUORLAN_COMPLEX_ROWS

// Factor options (quorlan_ext only): A + beta I, A A' + beta I and updates of
// a held factor. beta is an operand, so that it may be traced.

// Shifted solve: (Ai, Aj, Ax, beta, b) -> x, attribute "mode".
auto shifted_solve() {
  return ffi::Ffi::Bind<kExecute>()
      .Arg<I32Buffer>()  // Ai
      .Arg<I32Buffer>()  // Aj
      .Arg<F64Buffer>()  // Ax
      .Arg<F64Buffer>()  // beta
      .Arg<F64Buffer>()  // b
      .Ret<F64Buffer>()  // x
      .Attr<int64_t>("mode");
}

// The same for A A' + beta I, with A's column count: attributes "mode", "ncols".
auto aat_solve() { return shifted_solve().Attr<int64_t>("ncols"); }

// One result per shifted matrix: (Ai, Aj, Ax, beta) -> R (logdet or token), attribute "n".
template <class Result>
auto shifted_value() {
  return ffi::Ffi::Bind<kExecute>()
      .Arg<I32Buffer>()        // Ai
      .Arg<I32Buffer>()        // Aj
      .Arg<F64Buffer>()        // Ax
      .Arg<F64Buffer>()        // beta
      .template Ret<Result>()  // logdet or token
      .template Attr<int64_t>("n");
}

// The same for A A' + beta I: attributes "n" (A's rows), "ncols".
template <class Result>
auto aat_value() {
  return shifted_value<Result>().template Attr<int64_t>("ncols");
}

// Shifted selected inversion: (Ai, Aj, Ax, beta) -> (inv_entries, trace), attribute "n".
auto shifted_selinv() {
  return ffi::Ffi::Bind<kExecute>()
      .Arg<I32Buffer>()  // Ai
      .Arg<I32Buffer>()  // Aj
      .Arg<F64Buffer>()  // Ax
      .Arg<F64Buffer>()  // beta
      .Ret<F64Buffer>()  // inv_entries
      .Ret<F64Buffer>()  // trace
      .Attr<int64_t>("n");
}

// Update of a held factor: (token, C) -> token, attribute "downdate".
auto factor_update() {
  return ffi::Ffi::Bind<kExecute>()
      .Arg<I64Buffer>()  // token
      .Arg<F64Buffer>()  // C
      .Ret<I64Buffer>()  // token of the updated factor
      .Attr<int64_t>("downdate");
}

constexpr Target kOptionTargets[] = {
    row<shifted_solve_target, shifted_solve>("shifted_solve_f64"),
    row<shifted_logdet_target, shifted_value<F64Buffer>>("shifted_logdet_f64"),
    row<shifted_factor_target, shifted_value<I64Buffer>>("shifted_factor_f64"),
    row<shifted_selinv_target, shifted_selinv>("shifted_selinv_f64"),
    row<shifted_solve_batched_target, shifted_solve>("shifted_solve_batched_f64"),
    row<shifted_logdet_batched_target, shifted_value<F64Buffer>>("shifted_logdet_batched_f64"),
    row<aat_solve_target, aat_solve>("aat_solve_f64"),
    row<aat_logdet_target, aat_value<F64Buffer>>("aat_logdet_f64"),
    row<aat_factor_target, aat_value<I64Buffer>>("aat_factor_f64"),
    row<factor_update_target, factor_update>("factor_update_f64"),
};

// Ordered twins (quorlan_ext only): a target's binding plus the attributes
// "ordering" (shared/ordering.h) and "perm", running the target's own
// implementation with that request in force on the calling thread.
template <auto Impl>
struct Ordered;

template <class... Args, bool NoExcept, ffi::Error (*Impl)(Args...) noexcept(NoExcept)>
struct Ordered<Impl> {
  static ffi::Error call(Args... args, int64_t ordering, I64Span perm) noexcept {
    return guard("quorlan: ", [&]() -> ffi::Error {
      OrderingScope scope(ordering, perm.begin(), perm.size());
      return Impl(std::move(args)...);
    });
  }
};

template <auto Bind>
auto ordered_binding() {
  return Bind().template Attr<int64_t>("ordering").template Attr<I64Span>("perm");
}

template <auto Impl, auto Bind>
constexpr Target ordered_row(const char* op) {
  return row<&Ordered<Impl>::call, &ordered_binding<Bind>>(op);
}

// The from-triplets targets that make analyses, "<op>_ordered_f64" for each.
constexpr Target kOrderedTargets[] = {
    // CHOLMOD
    ordered_row<coo_solve<CholSolver>, solve_from_triplets<kMode>>("solve_ordered_f64"),
    ordered_row<coo_solve_batched<CholSolver>, solve_from_triplets<kMode>>("solve_batched_ordered_f64"),
    ordered_row<coo_logdet<CholSolver>, value_from_triplets>("logdet_ordered_f64"),
    ordered_row<selinv_target, value_from_triplets>("selinv_ordered_f64"),
    ordered_row<factor_solve_batched_target, chained_factor_solve>("factor_solve_batched_ordered_f64"),
    ordered_row<coo_factor<CholSolver>, factor_to_token>("factor_ordered_f64"),
    // KLU
    ordered_row<coo_solve<KluSolver>, solve_from_triplets<kTrans>>("lu_solve_ordered_f64"),
    ordered_row<coo_solve_batched<KluSolver>, solve_from_triplets<kTrans>>("lu_solve_batched_ordered_f64"),
    ordered_row<coo_factor<KluSolver>, factor_to_token>("lu_factor_ordered_f64"),
    ordered_row<coo_logdet<KluSolver>, value_from_triplets>("lu_logdet_ordered_f64"),
    ordered_row<coo_logdet_batched<KluSolver>, value_from_triplets>("lu_logdet_batched_ordered_f64"),
    // UMFPACK
    ordered_row<coo_solve<UmfSolver>, solve_from_triplets<kTrans>>("umf_solve_ordered_f64"),
    ordered_row<coo_solve_batched<UmfSolver>, solve_from_triplets<kTrans>>("umf_solve_batched_ordered_f64"),
    ordered_row<coo_factor<UmfSolver>, factor_to_token>("umf_factor_ordered_f64"),
    ordered_row<coo_logdet<UmfSolver>, value_from_triplets>("umf_logdet_ordered_f64"),
    ordered_row<coo_logdet_batched<UmfSolver>, value_from_triplets>("umf_logdet_batched_ordered_f64"),
};

// The targets on a BCOO's own index array (quorlan_ext only, shared/pair_calls.h):
// the matrix is (pairs, Ax) with pairs int32 (nnz, 2), and every target adds "lower".
constexpr char kLower[] = "lower";

// Solve: (pairs, Ax, b) -> x, attributes "mode" or "trans", then "lower".
template <const char* Attribute, class Values>
auto solve_from_pairs() {
  return ffi::Ffi::Bind<kExecute>()
      .template Arg<I32Buffer>()  // pairs
      .template Arg<Values>()     // Ax
      .template Arg<Values>()     // b
      .template Ret<Values>()     // x
      .template Attr<int64_t>(Attribute)
      .template Attr<int64_t>(kLower);
}

// One value per matrix: (pairs, Ax) -> logdet, attributes "n", "lower".
template <class Values>
auto value_from_pairs() {
  return ffi::Ffi::Bind<kExecute>()
      .template Arg<I32Buffer>()  // pairs
      .template Arg<Values>()     // Ax
      .template Ret<Values>()     // logdet
      .template Attr<int64_t>("n")
      .template Attr<int64_t>(kLower);
}

// Factor to token: (pairs, Ax) -> token S64, attributes "n", "lower".
template <class Values>
auto factor_from_pairs() {
  return ffi::Ffi::Bind<kExecute>()
      .template Arg<I32Buffer>()  // pairs
      .template Arg<Values>()     // Ax
      .template Ret<I64Buffer>()  // token
      .template Attr<int64_t>("n")
      .template Attr<int64_t>(kLower);
}

// The five pair rows of solver S with value buffers V, names after PREFIX and before SUFFIX.
#define QUORLAN_PAIR_ROWS(S, ATTR, V, PREFIX, SUFFIX)                                            \
  row<pairs_solve<S>, solve_from_pairs<ATTR, V>>(PREFIX "solve_pairs" SUFFIX),                   \
  row<pairs_solve_batched<S>, solve_from_pairs<ATTR, V>>(PREFIX "solve_pairs_batched" SUFFIX),   \
  row<pairs_logdet<S>, value_from_pairs<V>>(PREFIX "logdet_pairs" SUFFIX),                       \
  row<pairs_logdet_batched<S>, value_from_pairs<V>>(PREFIX "logdet_pairs_batched" SUFFIX),       \
  row<pairs_factor<S>, factor_from_pairs<V>>(PREFIX "factor_pairs" SUFFIX)

constexpr Target kPairTargets[] = {
    QUORLAN_PAIR_ROWS(CholSolver, kMode, F64Buffer, "", "_f64"),
    QUORLAN_PAIR_ROWS(KluSolver, kTrans, F64Buffer, "lu_", "_f64"),
    QUORLAN_PAIR_ROWS(UmfSolver, kTrans, F64Buffer, "umf_", "_f64"),
    QUORLAN_PAIR_ROWS(CholComplexSolver, kMode, C128Buffer, "", "_c128"),
    QUORLAN_PAIR_ROWS(KluComplexSolver, kTrans, C128Buffer, "lu_", "_c128"),
    QUORLAN_PAIR_ROWS(UmfComplexSolver, kTrans, C128Buffer, "umf_", "_c128"),
};

#undef QUORLAN_PAIR_ROWS

}  // namespace

TargetTable targets() { return TargetTable{kTargets, sizeof(kTargets) / sizeof(kTargets[0])}; }

TargetTable pair_targets() {
  return TargetTable{kPairTargets, sizeof(kPairTargets) / sizeof(kPairTargets[0])};
}

TargetTable complex_targets() {
  return TargetTable{kComplexTargets, sizeof(kComplexTargets) / sizeof(kComplexTargets[0])};
}

TargetTable option_targets() {
  return TargetTable{kOptionTargets, sizeof(kOptionTargets) / sizeof(kOptionTargets[0])};
}

TargetTable ordered_targets() {
  return TargetTable{kOrderedTargets, sizeof(kOrderedTargets) / sizeof(kOrderedTargets[0])};
}

}  // namespace quorlan
