// src/cholmod/chain.cpp: chained factor-solve.
#include "cholmod/chain.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "cholmod/solver.h"
#include "shared/factored.h"

namespace quorlan {
namespace {

// Both targets take the same path: counts are checked, operands decoded, modes checked, then the
// matrix is looked up or factored, and last the chains run. Each right-hand side becomes a
// ChainOperand whose raw pointers serve the whole batch. apply_chains walks mode_chain with a
// running offset and no bounds test, so check_counts must have passed first. The single target
// applies the chains once as item 0; the batched one gives numeric_batch a callback that applies
// them to the item it is called with.
constexpr const char* kPrefix = "quorlan: ";

// One right-hand side and its solution: values per batch item = n * nrhs.
struct ChainOperand {
  // Both pointers address the start of the whole batch; item m begins m * n * nrhs values in. With
  // n = 3 and nrhs = 2, item 2 starts at value 12.
  const double* input;
  double* output;
  int64_t nrhs;
};

// Comes before decoding because apply_chains indexes chain_lens by right-hand side and
// decode_logdet takes the result just after the last solution.
ffi::Error check_counts(const ffi::RemainingArgs& rhs, const ffi::RemainingRets& results,
                        I64Span mode_chain, I64Span chain_lens, int64_t want_logdet) {
  if (rhs.size() != chain_lens.size()) {
    return invalid_argument("quorlan: number of right-hand sides must match chain_lens");
  }
  if (results.size() != chain_lens.size() + (want_logdet != 0 ? 1 : 0)) {
    return invalid_argument("quorlan: number of results must match rhs count (+ logdet)");
  }
  // A chain must never read a mode past the end of mode_chain. Each length is
  // compared with what is left, so huge lengths cannot wrap a running sum.
  size_t left = mode_chain.size();
  for (int64_t len : chain_lens) {
    if (len < 0) return invalid_argument("quorlan: chain_lens entries must not be negative");
    // Negative lengths are gone by now, so the cast keeps the value. With 3 modes and lengths {2,
    // 2}, left drops to 1 and the second 2 is refused.
    if (static_cast<uint64_t>(len) > left) {
      return invalid_argument("quorlan: chain_lens add up to more than the length of mode_chain");
    }
    left -= static_cast<size_t>(len);
  }
  return ffi::Error::Success();
}

// Checks every mode the chains will run (lengths already checked), so that a
// bad mode is reported before anything is looked up or factored. The unused
// tail of mode_chain is never read.
ffi::Error check_chain_modes(I64Span mode_chain, I64Span chain_lens) {
  // This sum cannot wrap: check_counts has bounded it by mode_chain.size().
  size_t used = 0;
  for (int64_t len : chain_lens) used += static_cast<size_t>(len);
  for (size_t t = 0; t < used; ++t) {
    QUORLAN_RETURN_IF_ERROR(CholSolver::check_solve_attribute(mode_chain[t]));
  }
  return ffi::Error::Success();
}

// Applies every chain to one matrix's right-hand sides; `item` selects the batch item.
ffi::Error apply_chains(const cholmod_factor* factor, int64_t n, const std::vector<ChainOperand>& ops,
                        int64_t item, I64Span mode_chain, I64Span chain_lens) {
  // Fetched here, not passed in, so the scratch arrays belong to whichever thread runs this item.
  CholWorkspace& ws = chol_workspace();
  // Start of the current chain within mode_chain; lengths {2, 0, 1} give offsets 0, 2, 2.
  size_t o = 0;
  for (size_t r = 0; r < ops.size(); ++r) {
    const int64_t len = chain_lens[r];
    const int64_t values = n * ops[r].nrhs;
    const double* y = ops[r].input + item * values;
    double* out = ops[r].output + item * values;
    // An empty operand may have a null pointer, which memcpy does not allow even for zero bytes,
    // hence the test on values.
    if (len == 0 && values > 0) std::memcpy(out, y, static_cast<size_t>(values) * sizeof(double));
    for (int64_t t = 0; t < len; ++t) {
      const int64_t mode = mode_chain[o + static_cast<size_t>(t)];  // checked by check_chain_modes
      double* destination = out;
      if (t != len - 1) {
        // Two arrays alternate so that a step never overwrites its own input, and the resize
        // cannot move the array y points into. A chain of 3 goes input to even, even to odd, odd
        // to out.
        std::vector<double>& scratch = t % 2 == 0 ? ws.chain_scratch_even : ws.chain_scratch_odd;
        scratch.resize(static_cast<size_t>(values));
        destination = scratch.data();
      }
      // An error ends all remaining chains at once; solutions finished earlier stay written in
      // their results.
      QUORLAN_RETURN_IF_ERROR(chol_solve_into(factor, static_cast<int>(mode), y, n, ops[r].nrhs,
                                              destination));
      y = destination;
    }
    o += static_cast<size_t>(len);
  }
  return ffi::Error::Success();
}

// Decodes right-hand side r and its solution; `batched` selects the shape rule.
ffi::Error decode_operand(const ffi::RemainingArgs& rhs, ffi::RemainingRets& results, size_t r,
                          int64_t batch, int64_t n, bool batched, ChainOperand& op) {
  auto input = rhs.get<F64Buffer>(r);
  if (!input.has_value()) return std::move(input.error());
  auto output = results.get<F64Buffer>(r);
  if (!output.has_value()) return std::move(output.error());
  const F64Buffer& b = input.value();
  const int64_t rank = rank_of(b);
  if (batched) {
    // The rank is tested first, so dim is asked only for axes that exist.
    if ((rank != 2 && rank != 3) || dim(b, 0) != batch || dim(b, 1) != n) {
      return invalid_argument("quorlan: each batched rhs must be (batch, n[, nrhs])");
    }
    op.nrhs = rank == 3 ? dim(b, 2) : 1;
  } else {
    if ((rank != 1 && rank != 2) || dim(b, 0) != n) {
      return invalid_argument("quorlan: each rhs must be (n) or (n, nrhs) with matching n");
    }
    // A missing last axis means one column, as (n) and (n, 1) hold the same values in the same
    // order.
    op.nrhs = rank == 2 ? dim(b, 1) : 1;
  }
  // The size is counted over the whole batch: batch 4, n 10 and nrhs 3 need 120 values. Unbatched
  // callers pass batch 1.
  QUORLAN_RETURN_IF_ERROR(check_result_holds(kPrefix, "x", output.value(), batch * n * op.nrhs));
  op.input = b.typed_data();
  op.output = output.value()->typed_data();
  return ffi::Error::Success();
}

// Stops at the first bad operand, leaving later entries of ops unfilled, so ops may be used only
// after success.
ffi::Error decode_operands(const ffi::RemainingArgs& rhs, ffi::RemainingRets& results,
                           int64_t batch, int64_t n, bool batched, std::vector<ChainOperand>& ops) {
  ops.resize(rhs.size());
  for (size_t r = 0; r < ops.size(); ++r) {
    QUORLAN_RETURN_IF_ERROR(decode_operand(rhs, results, r, batch, n, batched, ops[r]));
  }
  return ffi::Error::Success();
}

// The log-determinant result (after the R solutions), or null without one.
ffi::Error decode_logdet(ffi::RemainingRets& results, size_t r, int64_t want_logdet, int64_t count,
                         double*& logdet) {
  // Set before any return, so callers can use the pointer itself as the test for whether ln det
  // was asked for.
  logdet = nullptr;
  if (want_logdet == 0) return ffi::Error::Success();
  auto result = results.get<F64Buffer>(r);
  if (!result.has_value()) return std::move(result.error());
  QUORLAN_RETURN_IF_ERROR(check_result_holds(kPrefix, "logdet", result.value(), count));
  logdet = result.value()->typed_data();
  return ffi::Error::Success();
}

}  // namespace

ffi::Error factor_solve_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, ffi::RemainingArgs rhs,
                               ffi::RemainingRets results, I64Span mode_chain, I64Span chain_lens,
                               int64_t want_logdet, int64_t n) noexcept {
  // An exception leaving a noexcept function would end the process, so the whole body runs inside
  // guard.
  return guard(kPrefix, [&]() -> ffi::Error {
    const int64_t nnz = element_count(Ai);
    if (element_count(Aj) != nnz || element_count(Ax) != nnz) {
      return invalid_argument("quorlan: Ai, Aj, Ax must have the same length");
    }
    QUORLAN_RETURN_IF_ERROR(check_counts(rhs, results, mode_chain, chain_lens, want_logdet));
    std::vector<ChainOperand> ops;
    QUORLAN_RETURN_IF_ERROR(decode_operands(rhs, results, 1, n, false, ops));
    double* logdet = nullptr;
    QUORLAN_RETURN_IF_ERROR(decode_logdet(results, ops.size(), want_logdet, 1, logdet));
    QUORLAN_RETURN_IF_ERROR(check_chain_modes(mode_chain, chain_lens));

    // Must outlive the solves and the ln det read below, since apply_chains gets only a raw
    // pointer to the factor.
    CholSolver::Held found;
    QUORLAN_RETURN_IF_ERROR(find_factored<CholSolver>(Ai.typed_data(), Aj.typed_data(),
                                                      Ax.typed_data(), nnz, n, found));
    QUORLAN_RETURN_IF_ERROR(
        apply_chains(found.numeric->factor.get(), n, ops, 0, mode_chain, chain_lens));
    if (logdet) logdet[0] = found.numeric->logdet;
    return ffi::Error::Success();
  });
}

ffi::Error factor_solve_batched_target(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax,
                                       ffi::RemainingArgs rhs, ffi::RemainingRets results,
                                       I64Span mode_chain, I64Span chain_lens, int64_t want_logdet,
                                       int64_t n) noexcept {
  return guard(kPrefix, [&]() -> ffi::Error {
    const int64_t nnz = element_count(Ai);
    // One index list serves the whole batch, so each row of Ax must hold exactly one value per
    // entry of Ai.
    if (rank_of(Ax) != 2 || dim(Ax, 1) != nnz) {
      return invalid_argument("quorlan: batched Ax must have shape (batch, nnz)");
    }
    const int64_t batch = dim(Ax, 0);
    if (element_count(Aj) != nnz) return invalid_argument("quorlan: Ai, Aj must have the same length");
    QUORLAN_RETURN_IF_ERROR(check_counts(rhs, results, mode_chain, chain_lens, want_logdet));
    std::vector<ChainOperand> ops;
    QUORLAN_RETURN_IF_ERROR(decode_operands(rhs, results, batch, n, true, ops));
    double* logdet = nullptr;
    QUORLAN_RETURN_IF_ERROR(decode_logdet(results, ops.size(), want_logdet, batch, logdet));
    QUORLAN_RETURN_IF_ERROR(check_chain_modes(mode_chain, chain_lens));

    // The pattern is found once for the batch; only the values differ from one matrix to the next.
    std::shared_ptr<CholPattern> pattern;
    QUORLAN_RETURN_IF_ERROR(
        find_pattern<CholSolver>(Ai.typed_data(), Aj.typed_data(), nnz, n, pattern));
    // Item m writes only its own slice of each solution and logdet[m], so calls for different
    // items never touch the same output. The captures are references to locals, valid until
    // numeric_batch returns.
    auto solve_item = [&](int64_t m, CholNumeric& numeric) -> ffi::Error {
      QUORLAN_RETURN_IF_ERROR(apply_chains(numeric.factor.get(), n, ops, m, mode_chain, chain_lens));
      if (logdet) logdet[m] = numeric.logdet;
      return ffi::Error::Success();
    };
    return CholSolver::numeric_batch(pattern, Ax.typed_data(), nnz, batch, solve_item);
  });
}

}  // namespace quorlan
