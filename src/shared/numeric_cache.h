// src/shared/numeric_cache.h: the per-pattern cache of numeric factorizations.
//
// A short list of {value hash, copy of the values, factorization}, searched
// linearly and keyed by the exact value bytes (0.0 and -0.0 differ). It grows
// by appending up to the capacity in force at insertion time and then
// replaces entries first in, first out through a ring cursor; a hit does not
// refresh an entry. With a byte bound set, filing also drops the oldest
// entries until the list's bytes are within it, always keeping the newest. The mutex is held for the scan and the insertion only,
// never while factoring.
//
// The entry hit or filed last is compared first, outside the lock and
// without hashing: a caller that presents the same values again pays one
// comparison. When the list is full, the factorization about to be replaced
// can be taken out before its successor is made (take_victim), so that a
// solver refactors into its storage instead of allocating anew. A batch of
// value arrays is planned against the list as a loop of lookups in item order
// would meet it, its new factorizations made in parallel and filed in item
// order, so counts and contents come out the same.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "assembly/hash.h"
#include "ffi/errors.h"
#include "shared/batch.h"

namespace quorlan {

// What a batched call does with item i's factorization.
template <class Numeric>
using NumericUse = std::function<ffi::Error(int64_t, Numeric&)>;

// Storage a new factorization may be built in: the factorization the cache
// is about to replace, handed over only when nothing else holds it. A solver
// that can refactor into an old factorization asks for it at the last moment
// (take) and says whether it used it.
template <class Numeric>
class SpareStorage {
 public:
  using Ptr = std::shared_ptr<Numeric>;

  SpareStorage() = default;
  explicit SpareStorage(std::function<Ptr()> take) : take_(std::move(take)) {}

  // The spare, exclusively the caller's, or empty. At most once per factorization.
  Ptr take() {
    if (!take_) return nullptr;
    auto take = std::move(take_);
    take_ = nullptr;
    return take();
  }

  void mark_used() { used_ = true; }
  bool used() const { return used_; }

 private:
  std::function<Ptr()> take_;
  bool used_ = false;
};

// The bounds in force when a factorization is filed, read under the cache's
// lock: at most `capacity` entries (never 0) and, unless `max_bytes` is 0, at
// most `max_bytes` bytes as `bytes_of` counts them.
template <class Numeric>
struct NumericBounds {
  const std::atomic<uint64_t>& capacity;
  const std::atomic<uint64_t>& max_bytes;
  uint64_t (*bytes_of)(const Numeric&);
};

template <class Numeric>
class NumericCache {
 public:
  using Ptr = std::shared_ptr<Numeric>;

  // The cached factorization of `values` (count doubles, hashed to `hash`), or empty.
  Ptr find(const double* values, int64_t count, uint64_t hash) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      if (e.numeric && e.key->hash == hash && same_values(*e.key, values, count)) {
        recent_ = i;
        return e.numeric;
      }
    }
    return nullptr;
  }

  // The factorization of the entry hit or filed last, when it holds `values`.
  Ptr find_recent(const double* values, int64_t count) {
    std::shared_ptr<const Key> key;
    Ptr numeric;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (recent_ >= entries_.size()) return nullptr;
      key = entries_[recent_].key;
      numeric = entries_[recent_].numeric;
    }
    // Keys are immutable, so the comparison needs no lock.
    if (numeric && same_values(*key, values, count)) return numeric;
    return nullptr;
  }

  // The factorization that filing one more under `capacity` would replace,
  // taken out of the list when the list's reference is its only one: no held
  // factor, no call in progress, no other thread has it, and none can get it
  // (every other reference is copied from one that exists). Its entry stays
  // where it is, empty: it matches no lookup and the next filing goes into
  // it, so the ring turns as before. Empty when the list is not full or the
  // victim is shared.
  Ptr take_victim(uint64_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t size = entries_.size();
    if (size == 0 || size < capacity) return nullptr;
    Entry& victim = entries_[static_cast<size_t>(next_victim_ < size ? next_victim_ : 0)];
    if (!victim.numeric || victim.numeric.use_count() != 1) return nullptr;
    // use_count() is a relaxed read; the fence orders the other holders'
    // last reads of the factorization (before their releasing decrements)
    // before the caller's writes into it.
    std::atomic_thread_fence(std::memory_order_acquire);
    victim.bytes = 0;
    return std::move(victim.numeric);
  }

  // Files a new factorization; the bounds are read under the lock.
  void insert(const double* values, int64_t count, uint64_t hash, Ptr numeric,
              const NumericBounds<Numeric>& bounds) {
    auto key = std::make_shared<const Key>(Key{hash, std::vector<double>(values, values + count)});
    const uint64_t bytes = bounds.bytes_of(*numeric);
    std::vector<Entry> dropped;  // released after unlocking
    std::lock_guard<std::mutex> lock(mutex_);
    file(Entry{std::move(key), std::move(numeric), bytes}, bounds.capacity.load(), dropped);
    drop_over(bounds.max_bytes.load(), dropped);
  }

  // Drops the oldest entries until the list holds at most `max_bytes` (0: no
  // bound), keeping the newest whatever its size.
  void bound_bytes(uint64_t max_bytes) {
    std::vector<Entry> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    drop_over(max_bytes, dropped);
  }

  // Calls f(const Numeric&) for every cached factorization, with the mutex held.
  template <class F>
  void for_each(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.numeric) f(*e.numeric);
    }
  }

  // The cached factorization of `values`, or factor(error) -> Ptr (which
  // factors those values) run without any lock; a success counts in `factorizations` and is
  // filed. A failure is not cached, so the same values are tried again next time.
  template <class Factor>
  Ptr find_or_factor(const double* values, int64_t count, const NumericBounds<Numeric>& bounds,
                     std::atomic<uint64_t>& factorizations, Factor&& factor, std::string& error) {
    if (Ptr hit = find_recent(values, count)) return hit;
    const uint64_t hash = value_hash(values, count);
    if (Ptr hit = find(values, count, hash)) return hit;
    Ptr made = factor(error);
    if (!made) return nullptr;
    factorizations.fetch_add(1);
    insert(values, count, hash, made, bounds);
    return made;
  }

  // Rows 0 .. batch - 1 of `values` (row i starts at values + i * count),
  // each found or factored, then use(i, Numeric&) -> ffi::Error for each.
  // factor(row, error) -> Ptr factors one row; its failure becomes a code-13
  // error. Returns the error of the lowest failing item, as a loop in item
  // order would stop there: items after it are not filed nor counted.
  template <class Factor, class Use>
  ffi::Error run_batch(const char* prefix, const double* values, int64_t count, int64_t batch,
                       const NumericBounds<Numeric>& bounds, std::atomic<uint64_t>& factorizations,
                       Factor&& factor, Use&& use) {
    if (batch <= 0) return ffi::Error::Success();
    BatchPlan plan = plan_batch(values, count, batch, bounds.capacity);
    FirstFailure failure(batch);

    std::vector<Ptr> made(static_cast<size_t>(batch));
    run_items(prefix, batch, failure, [&](int64_t i) -> ffi::Error {
      if (plan.source[i] != kFactor) return ffi::Error::Success();
      std::string error;
      made[i] = factor(values + i * count, error);
      if (!made[i]) return internal_error(std::move(error));
      return ffi::Error::Success();
    });
    const int64_t factored = failure.index();  // items before it all have a factorization

    auto numeric_of = [&](int64_t i) -> Ptr {
      const int64_t s = plan.source[i];
      if (s == kFactor) return made[i];
      if (s == kCached) return plan.cached[i];
      return made[s];
    };
    run_items(prefix, factored, failure,
              [&](int64_t i) -> ffi::Error { return use(i, *numeric_of(i)); });

    // A failing use comes after its item's factorization, which the loop would have filed.
    const int64_t first = failure.index();
    const int64_t filed = first < factored ? first + 1 : factored;
    for (int64_t i = 0; i < filed; ++i) {
      if (plan.source[i] != kFactor) continue;
      factorizations.fetch_add(1);
      insert(values + i * count, count, plan.hashes[i], made[i], bounds);
    }
    if (first < batch) return failure.take();
    return ffi::Error::Success();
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
  struct Key {
    uint64_t hash;
    std::vector<double> values;
  };

  struct Entry {
    std::shared_ptr<const Key> key;
    Ptr numeric;
    uint64_t bytes = 0;  // of the factorization when it was filed
  };

  // Appends `entry` below `capacity`, else puts it in the victim's place (into `dropped`).
  void file(Entry entry, uint64_t capacity, std::vector<Entry>& dropped) {
    const uint64_t size = entries_.size();
    if (size < capacity) {
      entries_.push_back(std::move(entry));
      recent_ = entries_.size() - 1;
      return;
    }
    if (size == 0) return;
    if (next_victim_ >= size) next_victim_ = 0;
    Entry& victim = entries_[static_cast<size_t>(next_victim_)];
    dropped.push_back(std::move(victim));
    victim = std::move(entry);
    recent_ = static_cast<size_t>(next_victim_);
    next_victim_ = (next_victim_ + 1) % size;
  }

  // With the mutex held: the oldest entries into `dropped` until the rest fit
  // `max_bytes` (0: no bound) or one is left. The ring is first turned so
  // that the oldest entry comes first, which keeps appending in age order.
  void drop_over(uint64_t max_bytes, std::vector<Entry>& dropped) {
    if (max_bytes == 0) return;
    uint64_t total = 0;
    for (const Entry& e : entries_) total += e.bytes;
    if (total <= max_bytes) return;
    if (next_victim_ < entries_.size()) {
      std::rotate(entries_.begin(), entries_.begin() + static_cast<ptrdiff_t>(next_victim_),
                  entries_.end());
      recent_ = (recent_ + entries_.size() - static_cast<size_t>(next_victim_)) % entries_.size();
    }
    next_victim_ = 0;
    size_t first_kept = 0;
    while (total > max_bytes && entries_.size() - first_kept > 1) {
      total -= entries_[first_kept].bytes;
      dropped.push_back(std::move(entries_[first_kept]));
      ++first_kept;
    }
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<ptrdiff_t>(first_kept));
    recent_ = recent_ >= first_kept ? recent_ - first_kept : entries_.size();
  }

  // Where each item of a batch gets its factorization: made for it (kFactor),
  // found in the cache (kCached, in `cached`), or that of an earlier item j >= 0.
  static constexpr int64_t kFactor = -1;
  static constexpr int64_t kCached = -2;

  struct BatchPlan {
    std::vector<uint64_t> hashes;
    std::vector<int64_t> source;
    std::vector<Ptr> cached;
  };

  static bool same_values(const Key& key, const double* values, int64_t count) {
    return static_cast<int64_t>(key.values.size()) == count &&
           (count == 0 ||
            std::memcmp(key.values.data(), values, static_cast<size_t>(count) * sizeof(double)) == 0);
  }

  // Replays the lookups and insertions of an in-order loop on a copy of the
  // list, assuming every factorization succeeds (the loop stops at the first
  // that does not, and so does run_batch).
  BatchPlan plan_batch(const double* values, int64_t count, int64_t batch,
                       const std::atomic<uint64_t>& capacity) {
    BatchPlan plan;
    plan.hashes.resize(static_cast<size_t>(batch));
    plan.source.assign(static_cast<size_t>(batch), kFactor);
    plan.cached.resize(static_cast<size_t>(batch));
    parallel_for(batch, [&](int64_t i) { plan.hashes[i] = value_hash(values + i * count, count); });

    struct Slot {
      uint64_t hash;
      const double* values;
      int64_t item;  // the batch item filed here, or -1 for an entry already cached
      Ptr numeric;
    };
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Slot> slots;
    for (const Entry& e : entries_) {
      slots.push_back(Slot{e.key->hash, e.key->values.data(), -1, e.numeric});
    }
    const uint64_t cap = capacity.load();
    uint64_t victim = next_victim_;
    for (int64_t i = 0; i < batch; ++i) {
      const double* row = values + i * count;
      const Slot* hit = nullptr;
      for (const Slot& s : slots) {
        if ((s.item >= 0 || s.numeric) && s.hash == plan.hashes[i] &&
            (count == 0 ||
             std::memcmp(s.values, row, static_cast<size_t>(count) * sizeof(double)) == 0)) {
          hit = &s;
          break;
        }
      }
      if (hit) {
        plan.source[i] = hit->item >= 0 ? hit->item : kCached;
        if (hit->item < 0) plan.cached[i] = hit->numeric;
        continue;
      }
      // As insert() would file it.
      const Slot filed{plan.hashes[i], row, i, nullptr};
      const uint64_t size = slots.size();
      if (size < cap) {
        slots.push_back(filed);
      } else if (size > 0) {
        if (victim >= size) victim = 0;
        slots[static_cast<size_t>(victim)] = filed;
        victim = (victim + 1) % size;
      }
    }
    return plan;
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
  uint64_t next_victim_ = 0;
  size_t recent_ = 0;
};

}  // namespace quorlan
