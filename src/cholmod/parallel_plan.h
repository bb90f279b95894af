// src/cholmod/parallel_plan.h: what the parallel supernodal factorization reads.
//
// From a supernodal factor's symbolic part (int32, with Perm) and the upper
// triangle of A (stype > 0; entries below the diagonal are ignored): the
// supernodal elimination tree, the small subtrees that run as one task, for
// each supernode the descendants whose rows meet its columns, and the lower
// triangle of P A P' by column, and the order in which ready tasks start.
// Read-only once built, so every thread of the factorization shares it; the
// part that depends on the pattern alone is kept with the pattern.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "cholmod.h"

namespace quorlan {

// What the plan takes from the pattern alone (the supernodal elimination
// tree, the update lists and where each entry of P A P' comes from), which
// new values of the pattern never change. Immutable once built.
struct PlanTree {
  int64_t n = 0;
  int64_t nsuper = 0;
  std::vector<int32_t> owner;         // owner[j]: the supernode holding column j
  std::vector<int32_t> parent;        // in the supernodal elimination tree, -1 at a root
  std::vector<int32_t> children;      // how many
  std::vector<int64_t> update_start;  // updates of s: entries update_start[s] .. update_start[s+1]-1
  std::vector<int32_t> update_from;   // the descendant d that sends it
  std::vector<int32_t> update_row;    // the position in d's rows of its first row among s's columns
  std::vector<int64_t> a_start;       // lower triangle of P A P' by column, rows unsorted
  std::vector<int32_t> a_row;
  std::vector<int32_t> a_source;      // the entry's place among the upper triangle's values
};

// The tree and what depends on the thread count.
struct Plan {
  std::shared_ptr<const PlanTree> tree;
  int64_t n = 0;
  int64_t nsuper = 0;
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
};

// Flops above which a supernode splits into pieces when the factorization has threads.
inline constexpr double kSplitFlops = 2e7;

// The tree of a supernodal factor (int32, with Perm) and the upper triangle
// of A (stype > 0; entries below the diagonal are ignored); throws std::bad_alloc.
std::shared_ptr<const PlanTree> build_plan_tree(const cholmod_sparse& upper, const cholmod_factor* factor);

// The plan on `tree` for `threads` threads; throws std::bad_alloc.
void build_plan(std::shared_ptr<const PlanTree> tree, const cholmod_factor* factor, int threads, Plan& plan);
std::shared_ptr<const Plan> make_plan(std::shared_ptr<const PlanTree> tree, const cholmod_factor* factor,
                                      int threads);

// A pattern's tree, built by its first parallel factorization and shared by
// the later ones, and the plan of the thread count used last (its grains and
// priorities take a pass over the supernodes that new values never change);
// safe to use from several threads at once.
class PlanTreeSlot {
 public:
  // The kept tree, or one built now from this matrix and factor, which must
  // be of the pattern the slot belongs to; throws std::bad_alloc.
  std::shared_ptr<const PlanTree> get(const cholmod_sparse& upper, const cholmod_factor* factor);

  // The plan on the kept tree for `threads`: the last one when it was made
  // for that count, else one made now (and kept); throws std::bad_alloc.
  std::shared_ptr<const Plan> plan(const cholmod_sparse& upper, const cholmod_factor* factor, int threads);

 private:
  std::mutex mutex_;
  std::shared_ptr<const PlanTree> tree_;
  std::shared_ptr<const Plan> plan_;
  int plan_threads_ = 0;
};

}  // namespace quorlan
