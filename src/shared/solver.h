// src/shared/solver.h: one solver's caches, registry and counters, and the lookups through them.
//
// A solver supplies only what differs, as a description T:
//   T::kPrefix, T::kStale          message prefix ("quorlan(klu): ") and stale-token text
//   T::kCapacity                   initial numeric-cache capacity of each pattern
//   T::bytes(numeric)              bytes one factorization holds, from the library's sizes
//   T::Pattern, T::Numeric         records; Pattern derives from PatternKey and keeps
//                                  its factorizations in a NumericCache `numerics`
//   T::analyse(rows, cols, count, n, error)   -> shared_ptr<Pattern>, failure code 3
//   T::kTriangle                   the triplets that are entries of the matrix
//   T::factor(pattern, values, count, error)  -> shared_ptr<Numeric>, failure code 13
//   T::solve, T::logdet, T::check_solve_attribute, T::kResolveSharedTokenOnce
//                                  as shared/solver_calls.h uses them
//   T::kReusesStorage (optional)   true when T::factor takes a SpareStorage<Numeric>*
//                                  last (may be null) and may refactor into the
//                                  factorization the cache is about to replace
//                                  (results unchanged)
//   T::kChecksValues (optional)    true when a real T::factor refuses non-finite
//                                  values itself, with values_finite's message and
//                                  before any other check (so that it may do it on
//                                  the threads it factors on)
//   T::Value (optional)            element type of values, right-hand sides and
//                                  results: double unless named (std::complex<double>);
//                                  a complex T::factor checks finiteness itself
// and Solver<T> is the description those calls take.
//
// The state exists once per process, in libquorlan_core: each solver
// instantiates its Solver<T> there explicitly and declares that
// instantiation extern in its header, so code built into an extension
// reaches the same caches through state().
#pragma once

#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "assembly/csc.h"
#include "ffi/errors.h"
#include "shared/factor_registry.h"
#include "shared/numeric_cache.h"
#include "shared/pair_cache.h"
#include "shared/pattern_cache.h"

namespace quorlan {

// What one solver holds: analyses, cached factorizations (over all patterns)
// and held factors, the bytes of each, the bytes of the distinct
// factorizations among the last two (a held factor often is a cached one),
// the factorizations made since load and how many of those were built in
// the storage of a factorization the cache was replacing.
struct SolverInfo {
  uint64_t analyses = 0;
  uint64_t cached = 0;
  uint64_t cached_bytes = 0;
  uint64_t held = 0;
  uint64_t held_bytes = 0;
  uint64_t factorization_bytes = 0;
  uint64_t factorizations = 0;
  uint64_t reused_storage = 0;
};

// A description's element type: T::Value when it names one, else double.
template <class T, class = void>
struct ValueOf {
  using type = double;
};
template <class T>
struct ValueOf<T, std::void_t<typename T::Value>> {
  using type = typename T::Value;
};

// Whether a description's T::factor may build into a spare factorization.
template <class T, class = void>
struct ReusesStorage : std::false_type {};
template <class T>
struct ReusesStorage<T, std::void_t<decltype(T::kReusesStorage)>>
    : std::bool_constant<T::kReusesStorage> {};

// Whether a description's real T::factor checks finiteness itself.
template <class T, class = void>
struct ChecksValues : std::false_type {};
template <class T>
struct ChecksValues<T, std::void_t<decltype(T::kChecksValues)>> : std::bool_constant<T::kChecksValues> {};

// The FFI element type of double and std::complex<double>.
template <class V>
constexpr ffi::DataType kFfiTypeOf =
    std::is_same_v<V, std::complex<double>> ? ffi::DataType::C128 : ffi::DataType::F64;

template <class T>
struct Solver : T {
  using Pattern = typename T::Pattern;
  using Numeric = typename T::Numeric;
  using Held = HeldFactor<Pattern, Numeric>;
  using Value = typename ValueOf<T>::type;
  static constexpr ffi::DataType kValueType = kFfiTypeOf<Value>;
  using ValueBuffer = ffi::Buffer<kValueType>;
  using ValueResult = ffi::ResultBuffer<kValueType>;
  // The numeric cache keys on doubles: a complex value is two of them.
  static constexpr int64_t kDoublesPerValue = sizeof(Value) / sizeof(double);

  static constexpr TokenMessages kTokenMessages{T::kPrefix, T::kStale};

  struct State {
    PatternCache<Pattern> patterns;
    PairCache<Pattern> pairs;  // BCOO index arrays read into patterns of `patterns`
    FactorRegistry<Held> registry;
    std::atomic<uint64_t> capacity{T::kCapacity};  // of each pattern's numeric cache, never 0
    std::atomic<uint64_t> max_bytes{0};            // of each pattern's numeric cache, 0: none
    std::atomic<uint64_t> factorizations{0};       // successful ones; never reset
    std::atomic<uint64_t> reused_storage{0};       // of those, built in a replaced one's storage
  };

  static NumericBounds<Numeric> bounds() {
    State& s = state();
    return NumericBounds<Numeric>{s.capacity, s.max_bytes, &T::bytes};
  }

  static State& state();

  static FactorRegistry<Held>& registry() { return state().registry; }

  // The pattern of (rows, cols, count, n), analysed on first sight. On failure
  // returns empty with the message in `error`.
  static std::shared_ptr<Pattern> pattern_lookup(const int32_t* rows, const int32_t* cols,
                                                 int64_t count, int64_t n, std::string& error) {
    return state().patterns.lookup(
        rows, cols, count, n,
        [&](std::string& build_error) { return T::analyse(rows, cols, count, n, build_error); },
        error);
  }

  // The entry of a BCOO index array (count pairs, shared/pair_cache.h): its
  // triplets and their pattern, which is looked up as pattern_lookup would.
  // On failure returns empty with the message in `error`.
  static std::shared_ptr<const PairEntry<Pattern>> pair_lookup(const int32_t* pairs, int64_t count,
                                                              int64_t n, bool lower,
                                                              std::string& error) {
    return state().pairs.lookup(
        pairs, count, n, lower, T::kTriangle == Triangle::kUpper,
        [&](const PairReading& reading, std::string& e) {
          return Solver::pattern_lookup(reading.rows.data(), reading.cols.data(), count, n, e);
        },
        error);
  }

  // The factorization of `values` (count Values, one per triplet of the
  // pattern): from the pattern's numeric cache, or factored now and filed.
  // On failure returns empty with the message in `error`.
  static std::shared_ptr<Numeric> numeric_lookup(const std::shared_ptr<Pattern>& pattern,
                                                 const Value* values, int64_t count,
                                                 std::string& error) {
    State& s = state();
    return pattern->numerics.find_or_factor(
        as_doubles(values), count * kDoublesPerValue, bounds(), s.factorizations,
        [&](std::string& e) -> std::shared_ptr<Numeric> {
          if constexpr (ReusesStorage<T>::value) {
            SpareStorage<Numeric> spare(
                [&] { return pattern->numerics.take_victim(s.capacity.load()); });
            std::shared_ptr<Numeric> made = checked_factor(*pattern, values, count, e, &spare);
            if (made && spare.used()) s.reused_storage.fetch_add(1);
            return made;
          } else {
            return checked_factor(*pattern, values, count, e);
          }
        },
        error);
  }

  // Rows 0 .. batch - 1 of `values`, each found or factored as numeric_lookup
  // would, in parallel, then use(i, numeric) for each; the error of the
  // lowest failing item (a factorization failure is code 13).
  static ffi::Error numeric_batch(const std::shared_ptr<Pattern>& pattern, const Value* values,
                                  int64_t count, int64_t batch, const NumericUse<Numeric>& use) {
    State& s = state();
    return pattern->numerics.run_batch(
        T::kPrefix, as_doubles(values), count * kDoublesPerValue, batch, bounds(),
        s.factorizations,
        [&](const double* row, std::string& e) {
          return checked_factor(*pattern, reinterpret_cast<const Value*>(row), count, e);
        },
        use);
  }

  // T::factor of values that are all finite, once per new value array: no
  // library refuses NaN or Inf by name. `spare` (may be null) goes to a
  // description that reuses storage.
  static std::shared_ptr<Numeric> checked_factor(const Pattern& pattern, const Value* values,
                                                 int64_t count, std::string& error,
                                                 SpareStorage<Numeric>* spare = nullptr) {
    if constexpr (std::is_same_v<Value, double> && !ChecksValues<T>::value) {
      if (!values_finite(pattern.coo_rows.data(), pattern.coo_cols.data(), values, count,
                         T::kTriangle, T::kPrefix, error)) {
        return nullptr;
      }
    }
    if constexpr (ReusesStorage<T>::value) {
      return T::factor(pattern, values, count, error, spare);
    } else {
      return T::factor(pattern, values, count, error);
    }
  }

  static const double* as_doubles(const Value* values) {
    return reinterpret_cast<const double*>(values);
  }

  // Removes the held factor `id`; false when this solver holds none by that id.
  static bool release(uint64_t id) { return state().registry.remove(id); }

  // Bounds every pattern's numeric cache by `max_bytes` (0: no bound), now and from now on.
  static void set_max_bytes(uint64_t max_bytes) {
    state().max_bytes.store(max_bytes);
    state().patterns.for_each([max_bytes](Pattern& p) { p.numerics.bound_bytes(max_bytes); });
  }

  static SolverInfo info() {
    State& s = state();
    SolverInfo out;
    std::unordered_set<const Numeric*> seen;
    auto count = [&](const Numeric& numeric, uint64_t& number, uint64_t& bytes) {
      const uint64_t b = T::bytes(numeric);
      ++number;
      bytes += b;
      if (seen.insert(&numeric).second) out.factorization_bytes += b;
    };
    s.patterns.for_each([&](Pattern& p) {
      ++out.analyses;
      p.numerics.for_each([&](const Numeric& n) { count(n, out.cached, out.cached_bytes); });
    });
    s.registry.for_each([&](const Held& h) {
      if (h.numeric) count(*h.numeric, out.held, out.held_bytes);
    });
    out.factorizations = s.factorizations.load();
    out.reused_storage = s.reused_storage.load();
    return out;
  }

  // Drops every pattern, factorization and held factor; `while_locked()`
  // runs first, under the pattern cache's mutex.
  template <class WhileLocked>
  static void clear(WhileLocked&& while_locked) {
    // Before and after: a pair lookup takes the pattern cache's mutex inside its own.
    state().pairs.clear();
    state().patterns.clear([&] {
      while_locked();
      state().registry.clear();
    });
    state().pairs.clear();
  }
};

template <class T>
typename Solver<T>::State& Solver<T>::state() {
  static State state;
  return state;
}

}  // namespace quorlan
