// src/shared/numeric_cache.h: the per-pattern cache of numeric factorizations.
//
// A short list of {value hash, copy of the values, factorization}, searched
// linearly and keyed by the exact value bytes (0.0 and -0.0 differ). It grows
// by appending up to the capacity in force at insertion time and then
// replaces entries first in, first out through a ring cursor; a hit does not
// refresh an entry. The mutex is held for the scan and the insertion only,
// never while factoring.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assembly/hash.h"

namespace quorlan {

template <class Numeric>
class NumericCache {
 public:
  using Ptr = std::shared_ptr<Numeric>;

  // The cached factorization of `values` (count doubles, hashed to `hash`), or empty.
  Ptr find(const double* values, int64_t count, uint64_t hash) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t bytes = static_cast<size_t>(count) * sizeof(double);
    for (const Entry& e : entries_) {
      if (e.numeric && e.values_hash == hash && static_cast<int64_t>(e.values.size()) == count &&
          (count == 0 || std::memcmp(e.values.data(), values, bytes) == 0)) {
        return e.numeric;
      }
    }
    return nullptr;
  }

  // Files a new factorization; `capacity` is read under the lock.
  void insert(const double* values, int64_t count, uint64_t hash, Ptr numeric,
              const std::atomic<uint64_t>& capacity) {
    Ptr replaced;  // released after unlocking
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t size = entries_.size();
    if (size < capacity.load()) {
      entries_.push_back(Entry{hash, std::vector<double>(values, values + count), std::move(numeric)});
      return;
    }
    if (size == 0) return;
    if (next_victim_ >= size) next_victim_ = 0;
    Entry& victim = entries_[static_cast<size_t>(next_victim_)];
    victim.values.assign(values, values + count);
    victim.values_hash = hash;
    replaced = std::move(victim.numeric);
    victim.numeric = std::move(numeric);
    next_victim_ = (next_victim_ + 1) % size;
  }

  // The cached factorization of `values`, or factor(error) -> Ptr (which
  // factors those values) run without any lock; a success counts in `factorizations` and is
  // filed. A failure is not cached, so the same values are tried again next time.
  template <class Factor>
  Ptr find_or_factor(const double* values, int64_t count, const std::atomic<uint64_t>& capacity,
                     std::atomic<uint64_t>& factorizations, Factor&& factor, std::string& error) {
    const uint64_t hash = value_hash(values, count);
    if (Ptr hit = find(values, count, hash)) return hit;
    Ptr made = factor(error);
    if (!made) return nullptr;
    factorizations.fetch_add(1);
    insert(values, count, hash, made, capacity);
    return made;
  }

  // Keeps the first `capacity` entries and pulls the cursor back inside the list.
  void trim(uint64_t capacity) {
    std::vector<Entry> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() > capacity) {
      dropped.assign(std::make_move_iterator(entries_.begin() + static_cast<ptrdiff_t>(capacity)),
                     std::make_move_iterator(entries_.end()));
      entries_.resize(static_cast<size_t>(capacity));
    }
    if (next_victim_ >= entries_.size()) next_victim_ = 0;
  }

 private:
  struct Entry {
    uint64_t values_hash;
    std::vector<double> values;
    Ptr numeric;
  };

  std::mutex mutex_;
  std::vector<Entry> entries_;
  uint64_t next_victim_ = 0;
};

}  // namespace quorlan
