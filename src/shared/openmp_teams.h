// src/shared/openmp_teams.h: OpenMP teams of one, run on the calling thread.
//
// CHOLMOD's supernodal factorization opens an OpenMP parallel region per
// supernode, also when the calling thread may only have a team of one (the
// per-call thread budget of shared/library_threads.h makes most calls such).
// libgomp still builds that team and ends it with a futex wake, about half the
// time of a one-thread factorization of a 2-D Laplacian of order 90,000. This
// library exports GOMP_parallel, which libcholmod resolves here before
// libgomp (as it does the BLAS routines: blas/trampolines.cpp). A region
// whose team libgomp would make of one thread runs its body directly; every
// other region goes on to libgomp. The body then sees what a team of one
// shows (thread 0 of 1): regions opened inside a team of several always go on.
// Results are those of libgomp's team of one, bit for bit.
#pragma once

#include <cstdint>

namespace quorlan {

// On at load; off sends every region to libgomp (to measure the difference).
void set_openmp_in_place(bool on);
bool openmp_in_place();

struct OpenmpTeamCounts {
  uint64_t in_place = 0;   // regions run on the calling thread
  uint64_t passed_on = 0;  // regions handed to libgomp
};

// Counts since load, over all threads.
OpenmpTeamCounts openmp_team_counts();

}  // namespace quorlan
