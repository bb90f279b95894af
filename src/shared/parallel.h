// src/shared/parallel.h: one parallel loop for the batched calls of every solver.
//
// Items of a batch are independent factorizations and solves, so they run on
// a process-wide pool of worker threads sized to the CPUs this process may
// use (its affinity mask and cgroup quota). The calling thread always works
// on items itself and waits only for items some worker has already begun, so
// a loop finishes even when every worker is busy elsewhere, and loops started
// from several threads at once never wait on each other.
//
// Whatever a solver keeps per thread is made for each worker on its first
// item, as for any other thread.
#pragma once

#include <cstdint>
#include <functional>

namespace quorlan {

// CPUs this process may use: the affinity mask, capped by a cgroup CPU quota; at least 1.
int cpu_budget();

// Runs body(i) once for every i in [0, count), on the calling thread and up to
// cpu_budget() - 1 workers; returns when every call has returned. body must
// not throw. Single items and a budget of one run inline, in order.
void parallel_for(int64_t count, const std::function<void(int64_t)>& body);

}  // namespace quorlan
