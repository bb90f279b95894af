// src/shared/pair_calls.h: the from-triplets targets on a BCOO's own index array.
//
// The same operations as the from-triplets targets (shared/solver_calls.h:
// solve, batched solve, log-determinant, batched log-determinant, factor to
// token), with the matrix given as JAX holds a BCOO: an int32 index array of
// shape (nnz, 2) and the values, plus the attribute "lower". The reading of
// the indices (padding at index n is absent; for the symmetric solver the
// triangle not read is ignored and "lower" reads the lower one, conjugated
// when complex) happens here, once per index array (shared/pair_cache.h),
// instead of as array operations around the call: a compiled program whose
// primal is this one call keeps the solve on the calling thread. The results
// are those of the triplets the package would otherwise pass (the same
// pattern, values and caches). The LU solvers refuse a nonzero "lower".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/solver_calls.h"

namespace quorlan {
namespace detail {

template <class S>
using PairPtr = std::shared_ptr<const PairEntry<typename S::Pattern>>;

// Shape of the index array and its agreement with the values: the first checks of every pair target.
inline bool pair_shape(const I32Buffer& pairs) { return rank_of(pairs) == 2 && dim(pairs, 1) == 2; }

template <class S>
ffi::Error check_lower(int64_t lower) {
  if (lower == 0 || S::kTriangle == Triangle::kUpper) return ffi::Error::Success();
  return invalid(S::kPrefix, "lower is for a symmetric matrix; this solver takes the whole matrix");
}

// The index array's entry: triplets and pattern (a failure is code 3).
template <class S>
ffi::Error find_pairs(const I32Buffer& pairs, int64_t n, int64_t lower, PairPtr<S>& entry) {
  std::string error;
  entry = S::pair_lookup(pairs.typed_data(), dim(pairs, 0), n, lower != 0, error);
  if (!entry) return invalid_argument(std::move(error));
  return ffi::Error::Success();
}

// `rows` value arrays as the entry's triplets take them: the array itself
// when every value counts as given, else a copy in the thread's scratch.
template <class S>
const typename S::Value* entry_values(const PairEntry<typename S::Pattern>& entry,
                                      const typename S::Value* values, int64_t rows) {
  using Value = typename S::Value;
  constexpr bool kComplex = !std::is_same_v<Value, double>;
  const bool conjugate = kComplex && entry.lower;
  if (entry.reading.all_kept && !conjugate) return values;
  thread_local std::vector<Value> scratch;
  const int64_t count = static_cast<int64_t>(entry.reading.kept.size());
  kept_values(entry.reading, values, count, rows, conjugate, scratch);
  return scratch.data();
}

// The pattern and the factorization of one value array on the entry's triplets (code 13 on failure).
template <class S>
ffi::Error find_pair_factored(const PairEntry<typename S::Pattern>& entry,
                              const typename S::Value* values, typename S::Held& found) {
  found.pattern = entry.pattern;
  std::string error;
  const int64_t count = static_cast<int64_t>(entry.reading.kept.size());
  found.numeric = S::numeric_lookup(found.pattern, entry_values<S>(entry, values, 1), count, error);
  if (!found.numeric) return internal_error(std::move(error));
  return ffi::Error::Success();
}

inline const char* kPairShape = "A's indices must have shape (nnz, 2)";
inline const char* kPairLength = "A's indices and Ax must have the same length";

}  // namespace detail

template <class S>
ffi::Error pairs_solve(I32Buffer pairs, typename S::ValueBuffer Ax, typename S::ValueBuffer b,
                       typename S::ValueResult x, int64_t attr, int64_t lower) noexcept {
  return guard(S::kPrefix, [&]() -> ffi::Error {
    detail::RhsShape shape;
    if (!detail::unbatched_rhs(b, shape)) return detail::invalid(S::kPrefix, "b must be 1D or 2D");
    if (!detail::pair_shape(pairs)) return detail::invalid(S::kPrefix, detail::kPairShape);
    if (element_count(Ax) != dim(pairs, 0)) return detail::invalid(S::kPrefix, detail::kPairLength);
    QUORLAN_RETURN_IF_ERROR(S::check_solve_attribute(attr));
    QUORLAN_RETURN_IF_ERROR(detail::check_lower<S>(lower));
    QUORLAN_RETURN_IF_ERROR(check_result_holds(S::kPrefix, "x", x, shape.block()));

    detail::PairPtr<S> entry;
    QUORLAN_RETURN_IF_ERROR(detail::find_pairs<S>(pairs, shape.n, lower, entry));
    typename S::Held found;
    QUORLAN_RETURN_IF_ERROR(detail::find_pair_factored<S>(*entry, Ax.typed_data(), found));
    return S::solve(*found.pattern, *found.numeric, attr, b.typed_data(), shape.n, shape.nrhs,
                    x->typed_data());
  });
}

template <class S>
ffi::Error pairs_solve_batched(I32Buffer pairs, typename S::ValueBuffer Ax,
                               typename S::ValueBuffer b, typename S::ValueResult x, int64_t attr,
                               int64_t lower) noexcept {
  return guard(S::kPrefix, [&]() -> ffi::Error {
    detail::RhsShape shape;
    if (!detail::batched_rhs(b, shape)) {
      return detail::invalid(S::kPrefix, "batched b must be 2D or 3D");
    }
    if (!detail::pair_shape(pairs)) return detail::invalid(S::kPrefix, detail::kPairShape);
    const int64_t m = dim(pairs, 0);
    if (rank_of(Ax) != 2 || dim(Ax, 0) != shape.batch || dim(Ax, 1) != m) {
      return detail::invalid(S::kPrefix, "batched Ax must have shape (batch, nnz) matching b");
    }
    QUORLAN_RETURN_IF_ERROR(S::check_solve_attribute(attr));
    QUORLAN_RETURN_IF_ERROR(detail::check_lower<S>(lower));
    QUORLAN_RETURN_IF_ERROR(check_result_holds(S::kPrefix, "x", x, shape.batch * shape.block()));

    detail::PairPtr<S> entry;
    QUORLAN_RETURN_IF_ERROR(detail::find_pairs<S>(pairs, shape.n, lower, entry));
    const auto& pattern = entry->pattern;
    const auto* values = detail::entry_values<S>(*entry, Ax.typed_data(), shape.batch);
    const auto* rhs = b.typed_data();
    auto* out = x->typed_data();
    return S::numeric_batch(pattern, values, m, shape.batch,
                            [&](int64_t i, typename S::Numeric& numeric) {
                              const int64_t offset = i * shape.block();
                              return S::solve(*pattern, numeric, attr, rhs + offset, shape.n,
                                              shape.nrhs, out + offset);
                            });
  });
}

template <class S>
ffi::Error pairs_logdet(I32Buffer pairs, typename S::ValueBuffer Ax, typename S::ValueResult logdet,
                        int64_t n, int64_t lower) noexcept {
  return guard(S::kPrefix, [&]() -> ffi::Error {
    if (!detail::pair_shape(pairs)) return detail::invalid(S::kPrefix, detail::kPairShape);
    if (element_count(Ax) != dim(pairs, 0)) return detail::invalid(S::kPrefix, detail::kPairLength);
    QUORLAN_RETURN_IF_ERROR(detail::check_lower<S>(lower));
    QUORLAN_RETURN_IF_ERROR(check_result_holds(S::kPrefix, "logdet", logdet, 1));

    detail::PairPtr<S> entry;
    QUORLAN_RETURN_IF_ERROR(detail::find_pairs<S>(pairs, n, lower, entry));
    typename S::Held found;
    QUORLAN_RETURN_IF_ERROR(detail::find_pair_factored<S>(*entry, Ax.typed_data(), found));
    return S::logdet(*found.pattern, *found.numeric, logdet->typed_data());
  });
}

template <class S>
ffi::Error pairs_logdet_batched(I32Buffer pairs, typename S::ValueBuffer Ax,
                                typename S::ValueResult logdet, int64_t n, int64_t lower) noexcept {
  return guard(S::kPrefix, [&]() -> ffi::Error {
    if (!detail::pair_shape(pairs)) return detail::invalid(S::kPrefix, detail::kPairShape);
    const int64_t m = dim(pairs, 0);
    if (rank_of(Ax) != 2 || dim(Ax, 1) != m) {
      return detail::invalid(S::kPrefix, "batched Ax must have shape (batch, nnz)");
    }
    const int64_t batch = dim(Ax, 0);
    QUORLAN_RETURN_IF_ERROR(detail::check_lower<S>(lower));
    QUORLAN_RETURN_IF_ERROR(check_result_holds(S::kPrefix, "logdet", logdet, batch));

    detail::PairPtr<S> entry;
    QUORLAN_RETURN_IF_ERROR(detail::find_pairs<S>(pairs, n, lower, entry));
    const auto& pattern = entry->pattern;
    const auto* values = detail::entry_values<S>(*entry, Ax.typed_data(), batch);
    auto* out = logdet->typed_data();
    return S::numeric_batch(pattern, values, m, batch,
                            [&](int64_t i, typename S::Numeric& numeric) {
                              return S::logdet(*pattern, numeric, out + i);
                            });
  });
}

template <class S>
ffi::Error pairs_factor(I32Buffer pairs, typename S::ValueBuffer Ax, I64Result token, int64_t n,
                        int64_t lower) noexcept {
  return guard(S::kPrefix, [&]() -> ffi::Error {
    if (!detail::pair_shape(pairs)) return detail::invalid(S::kPrefix, detail::kPairShape);
    if (element_count(Ax) != dim(pairs, 0)) return detail::invalid(S::kPrefix, detail::kPairLength);
    QUORLAN_RETURN_IF_ERROR(detail::check_lower<S>(lower));
    QUORLAN_RETURN_IF_ERROR(check_result_holds(S::kPrefix, "token", token, 2));

    detail::PairPtr<S> entry;
    QUORLAN_RETURN_IF_ERROR(detail::find_pairs<S>(pairs, n, lower, entry));
    typename S::Held held;
    QUORLAN_RETURN_IF_ERROR(detail::find_pair_factored<S>(*entry, Ax.typed_data(), held));
    const uint64_t id = S::registry().add(std::move(held));
    token->typed_data()[0] = static_cast<int64_t>(id);
    token->typed_data()[1] = 0;
    return ffi::Error::Success();
  });
}

}  // namespace quorlan
