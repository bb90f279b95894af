// src/shared/factor_registry.h: held factorizations named by factor tokens.
//
// One registry per solver maps a factor id to the pattern and factorization
// it keeps alive, whatever the caches do later. Ids come from one counter
// shared by all solvers (1, 2, 3, ... in order of registration, never reused
// in the process, 0 meaning "no factor"), so a token handed to a solver that
// did not issue it names nothing there and is refused as stale.
// The token targets never remove an entry; `clear` empties the registry and
// every earlier token becomes stale. The Python package removes the entries
// of the factors it made once nothing refers to them (`remove`). A lookup
// returns its own copy of the references, so a concurrent clear or removal
// cannot free a factor in use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quorlan {

template <class Pattern, class Numeric>
struct HeldFactor {
  std::shared_ptr<Pattern> pattern;
  std::shared_ptr<Numeric> numeric;
};

// The next factor id of every registry in the process.
inline std::atomic<uint64_t> next_factor_id{1};

// Message texts of one solver's token lookups, each after the solver prefix.
struct TokenMessages {
  const char* prefix;  // "quorlan: ", "quorlan(klu): "
  const char* stale;   // text for an id that is not registered
};

template <class Held>
class FactorRegistry {
 public:
  // Registers `held` and returns its id.
  uint64_t add(Held held) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = next_factor_id.fetch_add(1);
    map_.emplace(id, std::move(held));
    return id;
  }

  // Copies the entry for token id `id` into `out`, or writes the message.
  bool resolve(int64_t id, const TokenMessages& messages, Held& out, std::string& error) {
    if (id == 0) {
      error = std::string(messages.prefix) + "invalid factor token (empty)";
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(static_cast<uint64_t>(id));
    if (it == map_.end()) {
      error = std::string(messages.prefix) + messages.stale;
      return false;
    }
    out = it->second;
    return true;
  }

  // Drops the entry of `id` (after unlocking); false when there is none.
  bool remove(uint64_t id) {
    Held dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return false;
    dropped = std::move(it->second);
    map_.erase(it);
    return true;
  }

  // Calls f(const Held&) for every entry, with the mutex held.
  template <class F>
  void for_each(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : map_) f(entry.second);
  }

  // Drops every entry (after unlocking); the id counter keeps counting.
  void clear() {
    std::unordered_map<uint64_t, Held> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(map_);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<uint64_t, Held> map_;
};

}  // namespace quorlan
