// src/shared/library_threads.cpp: the thread setting, its division among calls, the rule.
#include "shared/library_threads.h"

#include <algorithm>
#include <atomic>

#include "blas/binding.h"
#include "shared/parallel.h"

// libgomp, which CHOLMOD loads; null when a build of CHOLMOD without OpenMP runs.
extern "C" {
void omp_set_max_active_levels(int) __attribute__((weak));
int omp_get_max_active_levels(void) __attribute__((weak));
}

namespace quorlan {
namespace {

std::atomic<int> calls_in_flight{0};
std::atomic<int> setting{0};  // 0: not set yet, the variable's value or 1
std::atomic<bool> rule{false};

// The bound BLAS's process-wide count serves the calls no scope covers and,
// for OpenBLAS, which has no per-thread count, every call: the whole setting
// with the rule off, as quorlan_cpp alone has it; one thread with it on, as
// the scopes then give the libraries' own calls.
void apply_process_count() { blas::set_threads(rule.load() ? 1 : thread_setting()); }

// Level 0 makes every OpenMP team this thread opens a team of one. The
// thread's own level comes back afterwards: it may run the caller's OpenMP code.
int limit_openmp_teams(int threads) {
  if (!omp_set_max_active_levels || !omp_get_max_active_levels) return -1;
  const int previous = omp_get_max_active_levels();
  omp_set_max_active_levels(threads > 1 ? std::max(1, previous) : 0);
  return previous;
}

int share_among(int active) {
  return std::max(1, std::min(thread_setting(), cpu_budget()) / std::max(1, active));
}

}  // namespace

int thread_setting() {
  const int stored = setting.load();
  return stored > 0 ? stored : std::max(1, blas::requested_threads());
}

void set_thread_setting(int threads) {
  setting.store(std::max(1, threads));
  apply_process_count();
}

int default_threads() {
  const int requested = blas::requested_threads();
  return requested > 0 ? requested : std::min(kDefaultThreads, cpu_budget());
}

bool thread_rule() { return rule.load(); }

void set_thread_rule(bool on) {
  rule.store(on);
  apply_process_count();
}

LibraryThreads::LibraryThreads() {
  share_ = share_among(calls_in_flight.fetch_add(1) + 1);
  count_ = rule.load() ? 1 : share_;
  previous_local_ = blas::set_local_threads(count_);
  previous_levels_ = limit_openmp_teams(count_);
}

LibraryThreads::~LibraryThreads() {
  if (previous_local_ >= 0) blas::set_local_threads(previous_local_);
  if (previous_levels_ >= 0) omp_set_max_active_levels(previous_levels_);
  calls_in_flight.fetch_sub(1);
}

int library_calls_in_flight() { return std::max(1, calls_in_flight.load()); }

int thread_share() { return share_among(calls_in_flight.load()); }

OneBlasThread::OneBlasThread() {
  previous_local_ = blas::set_local_threads(1);
  previous_levels_ = limit_openmp_teams(1);
}

OneBlasThread::~OneBlasThread() {
  if (previous_local_ >= 0) blas::set_local_threads(previous_local_);
  if (previous_levels_ >= 0) omp_set_max_active_levels(previous_levels_);
}

}  // namespace quorlan
