// src/shared/solver_calls.h: the custom-call implementations every solver shares.
//
// The from-triplets targets (solve, batched solve, log-determinant, batched
// log-determinant, factor to token) and the token targets (solve, batched
// solve, log-determinant, batched log-determinant) read the same way for
// CHOLMOD, KLU and UMFPACK: check shapes in a fixed order, find the pattern,
// find or make the factorization (or resolve a token), then solve or take the
// log-determinant. Only the library calls and the message prefix differ, and
// those come from a solver description S, a Solver<T> (shared/solver.h):
//
//   S::kPrefix                       message prefix, e.g. "quorlan(klu): "
//   S::Pattern, S::Numeric, S::Held  record types (Held = HeldFactor<Pattern, Numeric>)
//   S::pattern_lookup(rows, cols, count, n, error)     -> shared_ptr<Pattern>, failure code 3
//   S::numeric_lookup(pattern, values, count, error)   -> shared_ptr<Numeric>, failure code 13
//   S::numeric_batch(pattern, values, count, batch, use) rows of a batch found or factored
//                                    in parallel, then use(i, numeric) -> ffi::Error on each
//   S::check_solve_attribute(attr)   range of "mode" / "trans"
//   S::solve(pattern, numeric, attr, b, n, nrhs, x)    -> ffi::Error
//   S::logdet(pattern, numeric, out)                   -> ffi::Error
//   S::registry(), S::kTokenMessages held factors and their lookup messages
//   S::kResolveSharedTokenOnce       a batch sharing one token resolves it once
//
// Values, right-hand sides, solutions and log-determinants have S's element
// type (S::ValueBuffer: float64, or complex128 for the complex solvers).
// Right-hand sides and results are row-major: entry (i, j) of an n x nrhs
// block is element i * nrhs + j; batch element i starts at i * n * nrhs.
// Every implementation is noexcept: exceptions become code-13 errors.
//
// Batch items run in parallel across the cores (shared/batch.h); results
// and caching are those of a loop in item order, and a failing batch
// reports the error of its lowest failing item.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ffi/buffers.h"
#include "ffi/errors.h"
#include "shared/batch.h"
#include "shared/factor_registry.h"
#include "shared/factored.h"

namespace quorlan {

namespace detail {

inline ffi::Error invalid(const char* prefix, const char* text) {
  return invalid_argument(std::string(prefix) + text);
}

// Shape of a right-hand-side block: (n) or (n, nrhs), optionally behind a batch axis.
struct RhsShape {
  int64_t batch = 1;
  int64_t n = 0;
  int64_t nrhs = 1;
  int64_t block() const { return n * nrhs; }
};

template <class Buffer>
bool unbatched_rhs(const Buffer& b, RhsShape& shape) {
  const int64_t r = rank_of(b);
  if (r != 1 && r != 2) return false;
  shape.n = dim(b, 0);
  shape.nrhs = r == 2 ? dim(b, 1) : 1;
  return true;
}

template <class Buffer>
bool batched_rhs(const Buffer& b, RhsShape& shape) {
  const int64_t r = rank_of(b);
  if (r != 2 && r != 3) return false;
  shape.batch = dim(b, 0);
  shape.n = dim(b, 1);
  shape.nrhs = r == 3 ? dim(b, 2) : 1;
  return true;
}

// A single token: rank >= 1 and exactly two elements.
inline bool single_token(const I64Buffer& token) {
  return rank_of(token) >= 1 && element_count(token) == 2;
}

// b's order against a held factor's, before solving: no library compares the
// two the same way (KLU and UMFPACK not at all, CHOLMOD with a bare status).
template <class Held>
ffi::Error check_held_order(const char* prefix, const Held& held, int64_t n) {
  const int64_t order = held.pattern->n;
  if (n == order) return ffi::Error::Success();
  return invalid_argument(std::string(prefix) + "b has " + std::to_string(n) +
                          " rows but the factor has order " + std::to_string(order));
}

// Resolves token id `id` into `held`; code 3 on failure.
template <class S>
ffi::Error resolve(int64_t id, typename S::Held& held) {
  std::string error;
  if (!S::registry().resolve(id, S::kTokenMessages, held, error)) {
    return invalid_argument(std::move(error));
  }
  return ffi::Error::Success();
}

// Resolves token id `id` into `held` and checks b's order against it; code 3 on failure.
template <class S>
ffi::Error resolve_held(int64_t id, int64_t n, typename S::Held& held) {
  QUORLAN_RETURN_IF_ERROR(resolve<S>(id, held));
  return check_held_order(S::kPrefix, held, n);
}

}  // namespace detail

// ----------------------------------------------------------------------------
// From triplets
// ----------------------------------------------------------------------------

template <class S>
ffi::Error coo_solve(I32Buffer Ai, I32Buffer Aj, typename S::ValueBuffer Ax,
                     typename S::ValueBuffer b, typename S::ValueResult x, int64_t attr) noexcept {
  return guard(S::kPrefix, [&]() -> ffi::Error {
    detail::RhsShape shape;
    if (!detail::unbatched_rhs(b, shape)) return detail::invalid(S::kPrefix, "b must be 1D or 2D");
    const int64_t nnz = element_count(Ai);
    if (element_count(Aj) != nnz || element_count(Ax) != nnz) {
      return detail::invalid(S::kPrefix, "Ai, Aj, Ax must have the same length");
    }
    QUORLAN_RETURN_IF_ERROR(S::check_solve_attribute(attr));
    QUORLAN_RETURN_IF_ERROR(check_result_holds(S::kPrefix, "x", x, shape.block()));

    typename S::Held found;
    QUORLAN_RETURN_IF_ERROR(
        find_factored<S>(Ai.typed_data(), Aj.typed_data(), Ax.typed_data(), nnz, shape.n, found));
    return S::solve(*found.pattern, *found.numeric, attr, b.typed_data(), shape.n, shape.nrhs,
                    x->typed_data());
  });
}

template <class S>
ffi::Error coo_solve_batched(I32Buffer Ai, I32Buffer Aj, typename S::ValueBuffer Ax,
                             typename S::ValueBuffer b, typename S::ValueResult x,
                             int64_t attr) noexcept {
  return guard(S::kPrefix, [&]() -> ffi::Error {
    detail::RhsShape shape;
    if (!detail::batched_rhs(b, shape)) {
      return detail::invalid(S::kPrefix, "batched b must be 2D or 3D");
    }
    const int64_t m = element_count(Ai);
    if (rank_of(Ax) != 2 || dim(Ax, 0) != shape.batch || dim(Ax, 1) != m) {
      return detail::invalid(S::kPrefix, "batched Ax must have shape (batch, nnz) matching b");
    }
    if (element_count(Aj) != m) return detail::invalid(S::kPrefix, "Ai, Aj must have the same length");
    QUORLAN_RETURN_IF_ERROR(S::check_solve_attribute(attr));
    QUORLAN_RETURN_IF_ERROR(check_result_holds(S::kPrefix, "x", x, shape.batch * shape.block()));

    // One analysis for the whole batch, looked up even for an empty batch.
    std::shared_ptr<typename S::Pattern> pattern;
    QUORLAN_RETURN_IF_ERROR(find_pattern<S>(Ai.typed_data(), Aj.typed_data(), m, shape.n, pattern));
    const auto* rhs = b.typed_data();
    auto* out = x->typed_data();
    return S::numeric_batch(pattern, Ax.typed_data(), m, shape.batch,
                            [&](int64_t i, typename S::Numeric& numeric) {
                              const int64_t offset = i * shape.block();
                              return S::solve(*pattern, numeric, attr, rhs + offset, shape.n,
                                              shape.nrhs, out + offset);
                            });
  });
}

template <class S>
ffi::Error coo_logdet(I32Buffer Ai, I32Buffer Aj, typename S::ValueBuffer Ax,
                      typename S::ValueResult logdet, int64_t n) noexcept {
  return guard(S::kPrefix, [&]() -> ffi::Error {
    const int64_t nnz = element_count(Ai);
    if (element_count(Aj) != nnz || element_count(Ax) != nnz) {
      return detail::invalid(S::kPrefix, "Ai, Aj, Ax must have the same length");
    }
    QUORLAN_RETURN_IF_ERROR(check_result_holds(S::kPrefix, "logdet", logdet, 1));

    typename S::Held found;
    QUORLAN_RETURN_IF_ERROR(
        find_factored<S>(Ai.typed_data(), Aj.typed_data(), Ax.typed_data(), nnz, n, found));
    return S::logdet(*found.pattern, *found.numeric, logdet->typed_data());
  });
}

template <class S>
ffi::Error coo_logdet_batched(I32Buffer Ai, I32Buffer Aj, typename S::ValueBuffer Ax,
                              typename S::ValueResult logdet, int64_t n) noexcept {
  return guard(S::kPrefix, [&]() -> ffi::Error {
    const int64_t m = element_count(Ai);
    if (rank_of(Ax) != 2 || dim(Ax, 1) != m) {
      return detail::invalid(S::kPrefix, "batched Ax must have shape (batch, nnz)");
    }
    const int64_t batch = dim(Ax, 0);
    if (element_count(Aj) != m) return detail::invalid(S::kPrefix, "Ai, Aj must have the same length");
    QUORLAN_RETURN_IF_ERROR(check_result_holds(S::kPrefix, "logdet", logdet, batch));

    std::shared_ptr<typename S::Pattern> pattern;
    QUORLAN_RETURN_IF_ERROR(find_pattern<S>(Ai.typed_data(), Aj.typed_data(), m, n, pattern));
    auto* out = logdet->typed_data();
    return S::numeric_batch(pattern, Ax.typed_data(), m, batch,
                            [&](int64_t i, typename S::Numeric& numeric) {
                              return S::logdet(*pattern, numeric, out + i);
                            });
  });
}

// ----------------------------------------------------------------------------
// Held factors
// ----------------------------------------------------------------------------

template <class S>
ffi::Error coo_factor(I32Buffer Ai, I32Buffer Aj, typename S::ValueBuffer Ax, I64Result token,
                      int64_t n) noexcept {
  return guard(S::kPrefix, [&]() -> ffi::Error {
    const int64_t nnz = element_count(Ai);
    if (element_count(Aj) != nnz || element_count(Ax) != nnz) {
      return detail::invalid(S::kPrefix, "Ai, Aj, Ax must have the same length");
    }
    QUORLAN_RETURN_IF_ERROR(check_result_holds(S::kPrefix, "token", token, 2));

    typename S::Held held;
    QUORLAN_RETURN_IF_ERROR(
        find_factored<S>(Ai.typed_data(), Aj.typed_data(), Ax.typed_data(), nnz, n, held));
    const uint64_t id = S::registry().add(std::move(held));
    token->typed_data()[0] = static_cast<int64_t>(id);
    token->typed_data()[1] = 0;
    return ffi::Error::Success();
  });
}

template <class S>
ffi::Error token_solve(I64Buffer token, typename S::ValueBuffer b,
                       typename S::ValueResult x, int64_t attr) noexcept {
  return guard(S::kPrefix, [&]() -> ffi::Error {
    detail::RhsShape shape;
    if (!detail::unbatched_rhs(b, shape)) return detail::invalid(S::kPrefix, "b must be 1D or 2D");
    if (!detail::single_token(token)) {
      return detail::invalid(S::kPrefix, "factor token must be int64[2]");
    }
    QUORLAN_RETURN_IF_ERROR(S::check_solve_attribute(attr));
    QUORLAN_RETURN_IF_ERROR(check_result_holds(S::kPrefix, "x", x, shape.block()));

    typename S::Held held;
    QUORLAN_RETURN_IF_ERROR(detail::resolve_held<S>(token.typed_data()[0], shape.n, held));
    return S::solve(*held.pattern, *held.numeric, attr, b.typed_data(), shape.n, shape.nrhs,
                    x->typed_data());
  });
}

template <class S>
ffi::Error token_solve_batched(I64Buffer token, typename S::ValueBuffer b,
                               typename S::ValueResult x, int64_t attr) noexcept {
  return guard(S::kPrefix, [&]() -> ffi::Error {
    detail::RhsShape shape;
    if (!detail::batched_rhs(b, shape)) {
      return detail::invalid(S::kPrefix, "batched b must be 2D or 3D");
    }
    const bool per_item = rank_of(token) == 2 && dim(token, 0) == shape.batch && dim(token, 1) == 2;
    const bool shared = rank_of(token) == 1 && dim(token, 0) == 2;
    if (!per_item && !shared) {
      return detail::invalid(S::kPrefix, "token must be int64[2] or (batch, 2) matching b");
    }
    QUORLAN_RETURN_IF_ERROR(S::check_solve_attribute(attr));
    QUORLAN_RETURN_IF_ERROR(check_result_holds(S::kPrefix, "x", x, shape.batch * shape.block()));

    const int64_t* ids = token.typed_data();
    // Resolution is a map lookup: done in order, it finds the first bad token;
    // the solves before it then run in parallel.
    FirstFailure failure(shape.batch);
    std::vector<typename S::Held> held(static_cast<size_t>(shape.batch));
    for (int64_t i = 0; i < shape.batch; ++i) {
      const bool resolve = i == 0 || per_item || !S::kResolveSharedTokenOnce;
      if (!resolve) {
        held[i] = held[i - 1];
        continue;
      }
      ffi::Error bad = detail::resolve_held<S>(per_item ? ids[2 * i] : ids[0], shape.n, held[i]);
      if (bad.failure()) {
        failure.record(i, std::move(bad));
        break;
      }
    }
    const auto* rhs = b.typed_data();
    auto* out = x->typed_data();
    run_items(S::kPrefix, failure.index(), failure, [&](int64_t i) {
      const int64_t offset = i * shape.block();
      return S::solve(*held[i].pattern, *held[i].numeric, attr, rhs + offset, shape.n, shape.nrhs,
                      out + offset);
    });
    if (failure.index() < shape.batch) return failure.take();
    return ffi::Error::Success();
  });
}

template <class S>
ffi::Error token_logdet(I64Buffer token, typename S::ValueResult logdet) noexcept {
  return guard(S::kPrefix, [&]() -> ffi::Error {
    if (!detail::single_token(token)) {
      return detail::invalid(S::kPrefix, "factor token must be int64[2]");
    }
    QUORLAN_RETURN_IF_ERROR(check_result_holds(S::kPrefix, "logdet", logdet, 1));

    typename S::Held held;
    QUORLAN_RETURN_IF_ERROR(detail::resolve<S>(token.typed_data()[0], held));
    return S::logdet(*held.pattern, *held.numeric, logdet->typed_data());
  });
}

template <class S>
ffi::Error token_logdet_batched(I64Buffer token, typename S::ValueResult logdet) noexcept {
  return guard(S::kPrefix, [&]() -> ffi::Error {
    if (rank_of(token) != 2 || dim(token, 1) != 2) {
      return detail::invalid(S::kPrefix, "batched token must be (batch, 2)");
    }
    const int64_t batch = dim(token, 0);
    QUORLAN_RETURN_IF_ERROR(check_result_holds(S::kPrefix, "logdet", logdet, batch));

    FirstFailure failure(batch);
    std::vector<typename S::Held> held(static_cast<size_t>(batch));
    for (int64_t i = 0; i < batch; ++i) {
      ffi::Error bad = detail::resolve<S>(token.typed_data()[2 * i], held[i]);
      if (bad.failure()) {
        failure.record(i, std::move(bad));
        break;
      }
    }
    auto* out = logdet->typed_data();
    run_items(S::kPrefix, failure.index(), failure,
              [&](int64_t i) { return S::logdet(*held[i].pattern, *held[i].numeric, out + i); });
    if (failure.index() < batch) return failure.take();
    return ffi::Error::Success();
  });
}

}  // namespace quorlan
