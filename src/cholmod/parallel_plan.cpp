// src/cholmod/parallel_plan.cpp: the tree, the grains, the update lists and the permuted matrix.
#include "cholmod/parallel_plan.h"

#include <algorithm>

#include "cholmod/supernode.h"

namespace quorlan {
namespace {

void plan_tree(const cholmod_factor* f, PlanTree& plan) {
  plan.owner.assign(plan.n, 0);
  plan.parent.assign(plan.nsuper, -1);
  plan.children.assign(plan.nsuper, 0);
  for (int64_t s = 0; s < plan.nsuper; ++s) {
    const Supernode sn = supernode(f, s);
    std::fill(plan.owner.begin() + sn.first, plan.owner.begin() + sn.first + sn.ncols,
              static_cast<int32_t>(s));
  }
  for (int64_t s = 0; s < plan.nsuper; ++s) {
    const Supernode sn = supernode(f, s);
    if (sn.below() == 0) continue;
    plan.parent[s] = plan.owner[sn.rows[sn.ncols]];
    ++plan.children[plan.parent[s]];
  }
}

// Subtrees holding less than 1/kGrainsPerThread of a thread's share of the flops become grains.
constexpr double kGrainsPerThread = 8.0;

// Flops of each supernode's whole subtree, and their total.
double plan_work(const cholmod_factor* f, const PlanTree& plan, std::vector<double>& work) {
  work.assign(plan.nsuper, 0.0);
  double total = 0.0;
  for (int64_t s = 0; s < plan.nsuper; ++s) {  // children precede their parents
    const double flops = supernode_flops(supernode(f, s));
    work[s] += flops;
    total += flops;
    if (plan.parent[s] >= 0) work[plan.parent[s]] += work[s];
  }
  return total;
}

void plan_grains(const std::vector<double>& work, double total, int threads, Plan& plan) {
  const double limit = total / (kGrainsPerThread * threads);
  plan.grain.assign(plan.nsuper, -1);
  for (int64_t s = plan.nsuper - 1; s >= 0; --s) {  // parents first
    if (work[s] > limit) continue;
    const int32_t p = plan.tree->parent[s];
    plan.grain[s] = (p >= 0 && plan.grain[p] >= 0) ? plan.grain[p] : static_cast<int32_t>(s);
  }
  plan.grain_start.assign(plan.nsuper + 1, 0);
  for (int64_t s = 0; s < plan.nsuper; ++s) {
    if (plan.grain[s] >= 0) ++plan.grain_start[plan.grain[s] + 1];
  }
  for (int64_t s = 0; s < plan.nsuper; ++s) plan.grain_start[s + 1] += plan.grain_start[s];
  plan.grain_members.resize(plan.grain_start[plan.nsuper]);
  std::vector<int64_t> next(plan.grain_start.begin(), plan.grain_start.end() - 1);
  for (int64_t s = 0; s < plan.nsuper; ++s) {
    if (plan.grain[s] >= 0) plan.grain_members[next[plan.grain[s]]++] = static_cast<int32_t>(s);
  }
}

// A path's length is the flops of its supernodes, those of split ones shared
// by the threads; a grain root's priority adds the rest of its subtree, which
// the same task factors first.
void plan_priorities(const cholmod_factor* f, const std::vector<double>& work, int threads, Plan& plan) {
  plan.split.assign(plan.nsuper, 0);
  plan.priority.assign(plan.nsuper, 0.0);
  for (int64_t s = plan.nsuper - 1; s >= 0; --s) {  // parents first
    const double flops = supernode_flops(supernode(f, s));
    plan.split[s] = threads > 1 && flops > kSplitFlops;
    const int32_t p = plan.tree->parent[s];
    plan.priority[s] = (plan.split[s] ? flops / threads : flops) + (p >= 0 ? plan.priority[p] : 0.0);
  }
  for (int64_t s = 0; s < plan.nsuper; ++s) {
    if (plan.grain[s] == s) plan.priority[s] += work[s] - supernode_flops(supernode(f, s));
  }
  // Supernodes follow their descendants, so only the last can be the root of all.
  const int64_t roots = std::count(plan.tree->parent.begin(), plan.tree->parent.end(), -1);
  const int64_t last = plan.nsuper - 1;
  plan.alone = roots == 1 && last >= 0 && plan.split[last] ? static_cast<int32_t>(last) : -1;
}

// Every descendant d reaches each supernode owning one of its below rows,
// starting at the first such row; walking d's rows once finds them all, in
// increasing order of d for every target, which fixes the order of the sums.
void plan_updates(const cholmod_factor* f, PlanTree& plan) {
  plan.update_start.assign(plan.nsuper + 1, 0);
  auto each_target = [&](auto&& visit) {
    for (int64_t d = 0; d < plan.nsuper; ++d) {
      const Supernode sn = supernode(f, d);
      int32_t last = -1;
      for (int64_t q = sn.ncols; q < sn.nrows; ++q) {
        const int32_t t = plan.owner[sn.rows[q]];
        if (t != last) visit(t, static_cast<int32_t>(d), static_cast<int32_t>(q));
        last = t;
      }
    }
  };
  each_target([&](int32_t t, int32_t, int32_t) { ++plan.update_start[t + 1]; });
  for (int64_t s = 0; s < plan.nsuper; ++s) plan.update_start[s + 1] += plan.update_start[s];
  plan.update_from.resize(plan.update_start[plan.nsuper]);
  plan.update_row.resize(plan.update_start[plan.nsuper]);
  std::vector<int64_t> next(plan.update_start.begin(), plan.update_start.end() - 1);
  each_target([&](int32_t t, int32_t d, int32_t q) {
    plan.update_from[next[t]] = d;
    plan.update_row[next[t]++] = q;
  });
}

// Entry (i, j) of the upper triangle lands at (max, min) of (pinv[i], pinv[j]).
void plan_matrix(const cholmod_sparse& upper, const cholmod_factor* f, PlanTree& plan) {
  const int32_t* ap = static_cast<const int32_t*>(upper.p);
  const int32_t* ai = static_cast<const int32_t*>(upper.i);
  const int32_t* anz = static_cast<const int32_t*>(upper.nz);
  const int32_t* perm = static_cast<const int32_t*>(f->Perm);
  std::vector<int32_t> pinv(plan.n);
  for (int64_t k = 0; k < plan.n; ++k) pinv[perm[k]] = static_cast<int32_t>(k);
  auto each_entry = [&](auto&& visit) {
    for (int64_t j = 0; j < plan.n; ++j) {
      const int64_t end = upper.packed ? ap[j + 1] : ap[j] + anz[j];
      for (int64_t k = ap[j]; k < end; ++k) {
        if (ai[k] > j) continue;  // below the diagonal: not part of the upper triangle
        const int32_t a = pinv[ai[k]], b = pinv[j];
        visit(std::min(a, b), std::max(a, b), static_cast<int32_t>(k));
      }
    }
  };
  plan.a_start.assign(plan.n + 1, 0);
  each_entry([&](int32_t col, int32_t, int32_t) { ++plan.a_start[col + 1]; });
  for (int64_t j = 0; j < plan.n; ++j) plan.a_start[j + 1] += plan.a_start[j];
  plan.a_row.resize(plan.a_start[plan.n]);
  plan.a_source.resize(plan.a_start[plan.n]);
  std::vector<int64_t> next(plan.a_start.begin(), plan.a_start.end() - 1);
  each_entry([&](int32_t col, int32_t row, int32_t source) {
    plan.a_row[next[col]] = row;
    plan.a_source[next[col]++] = source;
  });
}

}  // namespace

std::shared_ptr<const PlanTree> build_plan_tree(const cholmod_sparse& upper, const cholmod_factor* factor) {
  auto tree = std::make_shared<PlanTree>();
  tree->n = static_cast<int64_t>(factor->n);
  tree->nsuper = static_cast<int64_t>(factor->nsuper);
  plan_tree(factor, *tree);
  plan_updates(factor, *tree);
  plan_matrix(upper, factor, *tree);
  return tree;
}

void build_plan(std::shared_ptr<const PlanTree> tree, const cholmod_factor* factor, int threads, Plan& plan) {
  plan.tree = std::move(tree);
  plan.n = plan.tree->n;
  plan.nsuper = plan.tree->nsuper;
  std::vector<double> work;
  const double total = plan_work(factor, *plan.tree, work);
  plan_grains(work, total, threads, plan);
  plan_priorities(factor, work, threads, plan);
}

std::shared_ptr<const Plan> make_plan(std::shared_ptr<const PlanTree> tree, const cholmod_factor* factor,
                                      int threads) {
  auto plan = std::make_shared<Plan>();
  build_plan(std::move(tree), factor, threads, *plan);
  return plan;
}

std::shared_ptr<const Plan> PlanTreeSlot::plan(const cholmod_sparse& upper, const cholmod_factor* factor,
                                               int threads) {
  std::shared_ptr<const PlanTree> tree = get(upper, factor);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (plan_ && plan_threads_ == threads) return plan_;
  }
  // Made outside the lock: callers with other counts need not wait for it.
  std::shared_ptr<const Plan> made = make_plan(std::move(tree), factor, threads);
  std::lock_guard<std::mutex> lock(mutex_);
  plan_ = made;
  plan_threads_ = threads;
  return made;
}

std::shared_ptr<const PlanTree> PlanTreeSlot::get(const cholmod_sparse& upper, const cholmod_factor* factor) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!tree_) tree_ = build_plan_tree(upper, factor);
  return tree_;
}

}  // namespace quorlan
