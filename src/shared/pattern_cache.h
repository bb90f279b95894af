// src/shared/pattern_cache.h: process-wide cache of symbolic analyses, one per solver.
//
// Maps pattern_hash(rows, cols, n) to the pattern records built for it. A hash
// match is confirmed by comparing n and both index arrays in full. The whole
// lookup, including a build on a miss, runs under the cache mutex, so a new
// pattern presented by several threads at once is analysed once. The cache
// never evicts; `clear` empties it. A pattern analysed under an ordering
// request (shared/ordering.h) is a record of its own: the request is part
// of the key, and the default request keys as a bare pattern always did.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "assembly/hash.h"
#include "shared/ordering.h"

namespace quorlan {

// The identity of a sparsity pattern: the triplet index arrays in input order and n.
struct PatternKey {
  int64_t n = 0;
  std::vector<int32_t> coo_rows;
  std::vector<int32_t> coo_cols;
  // The ordering request the pattern was analysed under (empty: the default).
  std::vector<int32_t> ordering_key;
  // Set when the triplets leave a column empty (has_empty_column): such a
  // pattern is filed without assembly or analysis, and every factorization
  // of it fails with this message.
  std::string empty_column;

  void assign_key(const int32_t* rows, const int32_t* cols, int64_t count, int64_t order) {
    n = order;
    coo_rows.assign(rows, rows + count);
    coo_cols.assign(cols, cols + count);
    ordering_key = current_ordering().key;
  }

  bool matches(const int32_t* rows, const int32_t* cols, int64_t count, int64_t order) const {
    if (n != order || static_cast<int64_t>(coo_rows.size()) != count) return false;
    if (ordering_key != current_ordering().key) return false;
    const size_t bytes = static_cast<size_t>(count) * sizeof(int32_t);
    return count == 0 || (std::memcmp(coo_rows.data(), rows, bytes) == 0 &&
                          std::memcmp(coo_cols.data(), cols, bytes) == 0);
  }
};

// False, with the message in `error`, for a pattern that no values can make
// factorable; every factorization asks this first and fails with that message.
inline bool may_factor(const PatternKey& pattern, std::string& error) {
  if (pattern.empty_column.empty()) return true;
  error = pattern.empty_column;
  return false;
}

// `Pattern` derives from PatternKey.
template <class Pattern>
class PatternCache {
 public:
  using Ptr = std::shared_ptr<Pattern>;

  // Returns the pattern for (rows, cols, count, n). On a miss calls
  // build(error) -> Ptr with the mutex held and files a non-empty result;
  // an empty result is returned as is, with build's message in `error`.
  template <class Build>
  Ptr lookup(const int32_t* rows, const int32_t* cols, int64_t count, int64_t n, Build&& build,
             std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t h = keyed_hash(rows, cols, count, n);
    auto it = map_.find(h);
    if (it != map_.end()) {
      for (const Ptr& p : it->second) {
        if (p->matches(rows, cols, count, n)) return p;
      }
    }
    Ptr built = build(error);
    if (built) map_[h].push_back(built);
    return built;
  }

  // Empties the cache; `while_locked()` runs before the mutex is released
  // (clear_cache empties the solver's registry there). Records are released
  // after unlocking, so freeing library objects never blocks other lookups.
  template <class WhileLocked>
  void clear(WhileLocked&& while_locked) {
    std::unordered_map<uint64_t, std::vector<Ptr>> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dropped.swap(map_);
      while_locked();
    }
  }

  // Number of pattern records held.
  uint64_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t total = 0;
    for (const auto& entry : map_) total += entry.second.size();
    return total;
  }

  // Calls f(Pattern&) for every record, with the mutex held.
  template <class F>
  void for_each(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : map_) {
      for (const Ptr& p : entry.second) f(*p);
    }
  }

 private:
  // pattern_hash, mixed with the ordering request's key when there is one.
  static uint64_t keyed_hash(const int32_t* rows, const int32_t* cols, int64_t count, int64_t n) {
    const uint64_t h = pattern_hash(rows, cols, count, n);
    const std::vector<int32_t>& key = current_ordering().key;
    if (key.empty()) return h;
    const uint64_t k = pattern_hash(key.data(), key.data(), static_cast<int64_t>(key.size()), n);
    return h ^ (k + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }

  std::mutex mutex_;
  std::unordered_map<uint64_t, std::vector<Ptr>> map_;
};

}  // namespace quorlan
