// src/shared/openmp_teams.cpp: GOMP_parallel, with teams of one run in place.
#include "shared/openmp_teams.h"

#include <dlfcn.h>

#include <array>
#include <atomic>

// libgomp's, when it is loaded (CHOLMOD links it); null otherwise.
extern "C" {
int omp_get_num_threads(void) __attribute__((weak));
int omp_get_active_level(void) __attribute__((weak));
int omp_get_max_active_levels(void) __attribute__((weak));
int omp_get_max_threads(void) __attribute__((weak));
}

namespace quorlan {
namespace {

using ParallelEntry = void (*)(void (*)(void*), void*, unsigned, unsigned);

std::atomic<bool> in_place_setting{true};

// Counters spread over cache lines: regions open about a hundred thousand
// times per factorization, from many threads at once.
struct alignas(64) CountSlot {
  std::atomic<uint64_t> in_place{0};
  std::atomic<uint64_t> passed_on{0};
};
constexpr size_t kSlots = 32;
std::array<CountSlot, kSlots> slots;
std::atomic<size_t> next_slot{0};

CountSlot& this_thread_slot() {
  thread_local CountSlot& slot = slots[next_slot.fetch_add(1) % kSlots];
  return slot;
}

bool libgomp_present() {
  return omp_get_num_threads && omp_get_active_level && omp_get_max_active_levels &&
         omp_get_max_threads;
}

// Whether libgomp would give this region a team of one thread, seen from a
// thread that is not itself one of several (so thread 0 of 1 inside).
bool team_of_one(unsigned requested) {
  if (!libgomp_present() || omp_get_num_threads() != 1) return false;
  if (requested == 1) return true;
  if (omp_get_active_level() >= omp_get_max_active_levels()) return true;
  return requested == 0 && omp_get_max_threads() == 1;
}

ParallelEntry libgomp_parallel() {
  static const ParallelEntry entry = [] {
    void* found = dlvsym(RTLD_NEXT, "GOMP_parallel", "GOMP_4.0");
    if (!found) found = dlsym(RTLD_NEXT, "GOMP_parallel");
    return reinterpret_cast<ParallelEntry>(found);
  }();
  return entry;
}

}  // namespace

void set_openmp_in_place(bool on) { in_place_setting.store(on); }
bool openmp_in_place() { return in_place_setting.load(); }

OpenmpTeamCounts openmp_team_counts() {
  OpenmpTeamCounts counts;
  for (const CountSlot& slot : slots) {
    counts.in_place += slot.in_place.load(std::memory_order_relaxed);
    counts.passed_on += slot.passed_on.load(std::memory_order_relaxed);
  }
  return counts;
}

}  // namespace quorlan

extern "C" __attribute__((visibility("default"))) void GOMP_parallel(void (*body)(void*),
                                                                     void* data,
                                                                     unsigned num_threads,
                                                                     unsigned flags) {
  using namespace quorlan;
  const ParallelEntry libgomp = libgomp_parallel();
  // Without libgomp's entry there is no team to build: one thread is a valid team.
  if (!libgomp || (openmp_in_place() && team_of_one(num_threads))) {
    this_thread_slot().in_place.fetch_add(1, std::memory_order_relaxed);
    body(data);
    return;
  }
  this_thread_slot().passed_on.fetch_add(1, std::memory_order_relaxed);
  libgomp(body, data, num_threads, flags);
}
