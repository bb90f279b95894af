// src/shared/pair_cache.h: BCOO index arrays already read, one cache per solver.
//
// A jitted call hands the custom call a BCOO's (nnz, 2) index array as it is.
// The first time an array is seen it is read into triplets
// (assembly/pairs.h) and their pattern is found in the solver's pattern
// cache, so that it shares the analysis (and the factorizations) of calls
// that pass the same matrix as triplets; the entry keeps both. A repeat costs
// one comparison of the array, without a hash or a lock when the thread saw
// it last. Entries are immutable once filed; the cache never evicts, and
// `clear` empties it together with the pattern cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "assembly/hash.h"
#include "assembly/pairs.h"

namespace quorlan {

template <class Pattern>
struct PairEntry {
  int64_t n = 0;
  bool lower = false;
  std::vector<int32_t> pairs;  // the index array as given, 2 per pair
  PairReading reading;
  std::shared_ptr<Pattern> pattern;

  bool matches(const int32_t* p, int64_t count, int64_t order, bool low) const {
    return n == order && lower == low && static_cast<int64_t>(pairs.size()) == 2 * count &&
           (count == 0 || std::memcmp(pairs.data(), p, 2 * count * sizeof(int32_t)) == 0);
  }
};

template <class Pattern>
class PairCache {
 public:
  using Entry = PairEntry<Pattern>;
  using Ptr = std::shared_ptr<const Entry>;

  // The entry of (pairs, count, n, lower). On a miss `find_pattern(reading,
  // error)` gives the pattern of the triplets read; a failure files nothing
  // and returns empty with its message in `error`.
  template <class FindPattern>
  Ptr lookup(const int32_t* pairs, int64_t count, int64_t n, bool lower, bool symmetric,
             FindPattern&& find_pattern, std::string& error) {
    Memo& memo = memo_();
    const uint64_t generation = generation_.load();
    if (memo.generation == generation) {
      if (Ptr last = memo.last.lock(); last && last->matches(pairs, count, n, lower)) return last;
    }
    Ptr found = shared_lookup(pairs, count, n, lower, symmetric, find_pattern, error);
    if (found) {
      memo.last = found;
      memo.generation = generation;
    }
    return found;
  }

  // Drops every entry; threads' remembered entries are void from now on.
  void clear() {
    std::unordered_map<uint64_t, std::vector<Ptr>> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    generation_.fetch_add(1);
    dropped.swap(map_);
  }

 private:
  struct Memo {
    std::weak_ptr<const Entry> last;
    uint64_t generation = 0;
  };

  // One per thread and cache instance: the caches are one per solver and process.
  Memo& memo_() {
    thread_local std::unordered_map<const PairCache*, Memo> memos;
    return memos[this];
  }

  template <class FindPattern>
  Ptr shared_lookup(const int32_t* pairs, int64_t count, int64_t n, bool lower, bool symmetric,
                    FindPattern& find_pattern, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The interleaved array hashes as two halves of `count` int32 each.
    const uint64_t h = pattern_hash(pairs, pairs + count, count, n) ^ (lower ? 1u : 0u);
    std::vector<Ptr>& bucket = map_[h];
    for (const Ptr& p : bucket) {
      if (p->matches(pairs, count, n, lower)) return p;
    }
    auto entry = std::make_shared<Entry>();
    entry->n = n;
    entry->lower = lower;
    entry->pairs.assign(pairs, pairs + 2 * count);
    read_pairs(pairs, count, n, symmetric, lower, entry->reading);
    entry->pattern = find_pattern(entry->reading, error);
    if (!entry->pattern) return nullptr;
    bucket.push_back(entry);
    return entry;
  }

  std::mutex mutex_;
  std::atomic<uint64_t> generation_{1};
  std::unordered_map<uint64_t, std::vector<Ptr>> map_;
};

}  // namespace quorlan
