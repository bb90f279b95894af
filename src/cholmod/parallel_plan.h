// src/cholmod/parallel_plan.h: what the parallel supernodal factorization reads, built once per call.
//
// From a supernodal factor's symbolic part (int32, with Perm) and the upper
// triangle of A (stype > 0; entries below the diagonal are ignored): the
// supernodal elimination tree, the small subtrees that run as one task, for
// each supernode the descendants whose rows meet its columns, and the lower
// triangle of P A P' by column, and the order in which ready tasks start.
// Read-only once built, so every thread of the factorization shares it.
#pragma once

#include <cstdint>
#include <vector>

#include "cholmod.h"

namespace quorlan {

struct Plan {
  int64_t n = 0;
  int64_t nsuper = 0;
  std::vector<int32_t> owner;         // owner[j]: the supernode holding column j
  std::vector<int32_t> parent;        // in the supernodal elimination tree, -1 at a root
  std::vector<int32_t> children;      // how many
  // Subtrees too small to share out run as one task, supernode by supernode
  // in increasing order (children first): grain[s] is the root of the
  // subtree holding s, or -1 when s is a task of its own; the members of
  // root r are grain_members[grain_start[r] ...], increasing.
  std::vector<int32_t> grain;
  std::vector<int64_t> grain_start;
  std::vector<int32_t> grain_members;
  // Supernodes with this much work split into pieces when there are threads to share them.
  std::vector<char> split;
  // Of ready tasks the one with the largest priority starts first: the
  // estimated time from its start to the end of the factorization along its
  // path to the root (a grain counts its whole subtree, a split supernode its
  // flops over the threads), so the longest chain never waits behind work
  // that has slack.
  std::vector<double> priority;
  // The supernode that runs with nothing beside it: the root of a tree that
  // holds every other supernode, when it splits; -1 when there is none.
  int32_t alone = -1;
  std::vector<int64_t> update_start;  // updates of s: entries update_start[s] .. update_start[s+1]-1
  std::vector<int32_t> update_from;   // the descendant d that sends it
  std::vector<int32_t> update_row;    // the position in d's rows of its first row among s's columns
  std::vector<int64_t> a_start;       // lower triangle of P A P' by column, rows unsorted
  std::vector<int32_t> a_row;
  std::vector<double> a_value;
};

// Flops above which a supernode splits into pieces when the factorization has threads.
inline constexpr double kSplitFlops = 2e7;

// Builds the whole plan for `threads` threads; throws std::bad_alloc.
void build_plan(const cholmod_sparse& upper, const cholmod_factor* factor, int threads, Plan& plan);

}  // namespace quorlan
