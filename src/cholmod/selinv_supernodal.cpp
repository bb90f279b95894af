// src/cholmod/selinv_supernodal.cpp: supernodal selected inversion with dense kernels.
#include "cholmod/selinv_supernodal.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <queue>
#include <utility>

#include "cholmod/blas.h"
#include "cholmod/small_dense.h"
#include "cholmod/supernode.h"
#include "shared/parallel.h"

namespace quorlan {
namespace {

// Work arrays of one thread's share of an inversion; they grow to its largest supernode.
struct Scratch {
  std::vector<double> y;      // m x c, leading dimension m
  std::vector<double> zrr;    // m x m, lower triangle, leading dimension m
  std::vector<int64_t> place; // place[k]: position of row R[k] in the ancestor's rows
  std::vector<double> inverse;  // inv(L_DD) of a small supernode
};

// Supernodes above this many flops split their products into blocks that
// run in parallel: near the root a few huge supernodes hold most of the
// work, and there is no other supernode to run beside them.
constexpr double kSplitFlops = 5e7;

// Runs part(begin, end) over [0, total) cut into pieces of at least `least`,
// in parallel when `split`, else as one piece. part must not throw.
template <class Part>
void in_pieces(bool split, int64_t total, int64_t least, const Part& part) {
  if (!split || total <= least) {
    part(int64_t{0}, total);
    return;
  }
  const int64_t size = std::max(least, (total + 2 * cpu_budget() - 1) / (2 * cpu_budget()));
  parallel_for((total + size - 1) / size, [&](int64_t i) {
    part(i * size, std::min(total, (i + 1) * size));
  });
}

// Lower triangle of Z_RR, for the below rows R of `sn`. R splits into runs
// of rows that are columns of one ancestor t; for the run R[a..b), column
// R[j] of t holds Z(R[k], R[j]) for every k >= j, at the place of R[k] among
// t's rows: R[k] - first(t) inside the run, found by a merge walk after it.
ffi::Error gather_ancestors(bool split, const cholmod_factor* f, const std::vector<int32_t>& owner,
                            const Supernode& sn, const double* z, Scratch& w) {
  const int64_t m = sn.below();
  const int32_t* r = sn.rows + sn.ncols;
  w.place.resize(static_cast<size_t>(m));
  for (int64_t a = 0; a < m;) {
    const Supernode t = supernode(f, owner[r[a]]);
    int64_t b = a;
    for (; b < m && r[b] < t.first + t.ncols; ++b) w.place[b] = r[b] - t.first;
    int64_t q = t.ncols;
    for (int64_t k = b; k < m; ++k) {
      while (q < t.nrows && t.rows[q] < r[k]) ++q;
      if (q == t.nrows || t.rows[q] != r[k]) {
        return internal_error("quorlan: supernodal factor breaks the ancestor row property");
      }
      w.place[k] = q;
    }
    in_pieces(split, b - a, 16, [&](int64_t first, int64_t last) {
      for (int64_t j = a + first; j < a + last; ++j) {
        const double* column = z + t.offset + (r[j] - t.first) * t.nrows;
        double* out = w.zrr.data() + j * m;
        for (int64_t k = j; k < m; ++k) out[k] = column[w.place[k]];
      }
    });
    a = b;
  }
  return ffi::Error::Success();
}

// Columns per product when updating only the lower triangle of Z_DD.
constexpr int64_t kPanel = 64;

// Lower triangle of Z_DD (c x c) -= Y' Z_RD, with Y m x c (leading dimension
// m) and Z_RD m x c (leading dimension ld): one product per panel of kPanel
// columns, each starting at the panel's diagonal, which halves the work of a
// single full product whose upper half is never read.
void lower_update(bool split, int64_t c, int64_t m, const double* y, const double* zrd, int64_t ld,
                  double* zdd) {
  in_pieces(split, (c + kPanel - 1) / kPanel, 1, [&](int64_t first, int64_t last) {
    for (int64_t p = first; p < last; ++p) {
      const int64_t j = p * kPanel, width = std::min(kPanel, c - j);
      blas::gemm("T", "N", c - j, width, m, -1.0, y + j * m, m, zrd + j * ld, ld, 1.0,
                 zdd + j + j * ld, ld);
    }
  });
}

double flops(const Supernode& sn) {
  const double c = static_cast<double>(sn.ncols), m = static_cast<double>(sn.below());
  return c * c * c * (2.0 / 3.0) + 2.0 * m * m * c + 2.0 * m * c * c;
}

// Supernodes below this many flops use the loops of small_dense.h, not BLAS.
constexpr double kSmallFlops = 3e4;

// Z's block of supernode `sn`, from L's block and the ancestors' blocks of Z.
ffi::Error invert_supernode(const cholmod_factor* f, const std::vector<int32_t>& owner,
                            const Supernode& sn, double* z, Scratch& w) {
  const double* l = static_cast<const double*>(f->x) + sn.offset;
  double* zs = z + sn.offset;
  const int64_t c = sn.ncols, m = sn.below(), ld = sn.nrows;
  const bool small = flops(sn) < kSmallFlops;
  const bool split = flops(sn) > kSplitFlops;

  // Z_DD = inv(L_DD L_DD'), from the lower triangle of L_DD.
  for (int64_t j = 0; j < c; ++j) {
    std::fill(zs + j * ld, zs + j * ld + j, 0.0);
    std::copy(l + j * ld + j, l + j * ld + c, zs + j * ld + j);
  }
  const int info = small ? small_dense::potri_lower(c, zs, ld, w.inverse) : blas::potri_lower(c, zs, ld);
  if (info != 0) return internal_error(status_message("quorlan: ", "dpotri", info));
  if (m == 0) return ffi::Error::Success();

  // Y = L_RD inv(L_DD).
  w.y.resize(static_cast<size_t>(m * c));
  for (int64_t j = 0; j < c; ++j) std::copy(l + j * ld + c, l + j * ld + ld, w.y.data() + j * m);
  if (small) {
    small_dense::trsm_right_lower(m, c, l, ld, w.y.data(), m);
  } else {
    in_pieces(split, m, 64, [&](int64_t first, int64_t last) {  // rows of Y are independent
      blas::trsm_right_lower(last - first, c, l, ld, w.y.data() + first, m);
    });
  }

  // Z_RD = -Z_RR Y, then Z_DD -= Y' Z_RD.
  if (w.zrr.size() < static_cast<size_t>(m * m)) w.zrr.resize(static_cast<size_t>(m * m));
  QUORLAN_RETURN_IF_ERROR(gather_ancestors(split, f, owner, sn, z, w));
  if (small) {
    small_dense::symm_left_lower_negated(m, c, w.zrr.data(), m, w.y.data(), m, zs + c, ld);
    small_dense::lower_update(c, m, w.y.data(), m, zs + c, ld, zs, ld);
  } else {
    in_pieces(split, c, 32, [&](int64_t first, int64_t last) {  // and so are columns of Z_RD
      blas::symm_left_lower(m, last - first, -1.0, w.zrr.data(), m, w.y.data() + first * m, m, 0.0,
                            zs + c + first * ld, ld);
    });
    lower_update(split, c, m, w.y.data(), zs + c, ld, zs);
  }
  return ffi::Error::Success();
}

// ---------------------------------------------------------------------------
// Schedule: a supernode needs only its ancestors, so disjoint subtrees of the
// supernodal elimination tree run in parallel. The largest subtrees are split
// at their roots until there are enough pieces; the split-off roots (the top
// of the tree, few supernodes holding the largest blocks) run level by level
// first, each level in parallel, then the remaining subtrees in parallel,
// each one parents first on one thread.
// ---------------------------------------------------------------------------

// Below this many (estimated) flops the whole inversion runs on the caller's thread.
constexpr double kParallelFlops = 2e6;

// Subtrees per CPU: enough pieces to even out their unequal sizes.
constexpr int kPiecesPerCpu = 4;

struct Schedule {
  std::vector<std::vector<int32_t>> top;  // top[d]: split-off supernodes at depth d
  std::vector<int32_t> pieces;            // roots of the subtrees left
  std::vector<int32_t> child_start;       // children of s: child[child_start[s] ...]
  std::vector<int32_t> child;
  double total = 0.0;
};

Schedule plan(const cholmod_factor* f, const std::vector<int32_t>& owner, int cpus) {
  const int64_t nsuper = static_cast<int64_t>(f->nsuper);
  std::vector<int32_t> parent(nsuper, -1);
  std::vector<double> work(nsuper, 0.0);  // of the subtree rooted at s
  Schedule plan;
  plan.child_start.assign(nsuper + 1, 0);
  for (int64_t s = 0; s < nsuper; ++s) {  // children precede their parents
    const Supernode sn = supernode(f, s);
    work[s] += flops(sn);
    plan.total += flops(sn);
    if (sn.below() > 0) {
      parent[s] = owner[sn.rows[sn.ncols]];
      work[parent[s]] += work[s];
      ++plan.child_start[parent[s] + 1];
    }
  }
  for (int64_t s = 0; s < nsuper; ++s) plan.child_start[s + 1] += plan.child_start[s];
  plan.child.resize(plan.child_start[nsuper]);
  std::vector<int32_t> fill(plan.child_start.begin(), plan.child_start.end() - 1);
  for (int64_t s = 0; s < nsuper; ++s) {
    if (parent[s] >= 0) plan.child[fill[parent[s]]++] = static_cast<int32_t>(s);
  }

  // Split the heaviest subtree until there are enough pieces or it is a leaf.
  std::vector<int32_t> depth(nsuper, 0);
  auto lighter = [&](int32_t a, int32_t b) { return work[a] < work[b]; };
  std::priority_queue<int32_t, std::vector<int32_t>, decltype(lighter)> heap(lighter);
  for (int64_t s = 0; s < nsuper; ++s) {
    if (parent[s] < 0) heap.push(static_cast<int32_t>(s));
  }
  const size_t wanted = static_cast<size_t>(cpus) * kPiecesPerCpu;
  while (!heap.empty() && heap.size() < wanted) {
    const int32_t r = heap.top();
    if (plan.child_start[r] == plan.child_start[r + 1]) break;
    heap.pop();
    if (plan.top.size() <= static_cast<size_t>(depth[r])) plan.top.resize(depth[r] + 1);
    plan.top[depth[r]].push_back(r);
    for (int32_t q = plan.child_start[r]; q < plan.child_start[r + 1]; ++q) {
      depth[plan.child[q]] = depth[r] + 1;
      heap.push(plan.child[q]);
    }
  }
  for (; !heap.empty(); heap.pop()) plan.pieces.push_back(heap.top());
  return plan;
}

// Runs job(i) for i in [0, count) in parallel; the first failure (an error
// value or an exception, rethrown here) is the result.
template <class Job>
ffi::Error run_parallel(int64_t count, const Job& job) {
  std::mutex mutex;
  ffi::Error first;
  std::exception_ptr thrown;
  parallel_for(count, [&](int64_t i) {
    ffi::Error error;
    try {
      error = job(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!thrown) thrown = std::current_exception();
      return;
    }
    if (error.failure()) {
      std::lock_guard<std::mutex> lock(mutex);
      if (first.success()) first = std::move(error);
    }
  });
  if (thrown) std::rethrow_exception(thrown);
  return first;
}

}  // namespace

ffi::Error SupernodalInverse::compute(const cholmod_factor* factor) {
  factor_ = factor;
  const int64_t nsuper = static_cast<int64_t>(factor->nsuper);
  const int32_t* px = static_cast<const int32_t*>(factor->px);
  // Every entry is written before it is read, so no zero fill.
  z_.reset(new double[static_cast<size_t>(nsuper > 0 ? px[nsuper] : 0)]);
  owner_.resize(factor->n);
  for (int64_t s = 0; s < nsuper; ++s) {
    const Supernode sn = supernode(factor, s);
    std::fill(owner_.begin() + sn.first, owner_.begin() + sn.first + sn.ncols,
              static_cast<int32_t>(s));
  }
  const int cpus = cpu_budget();
  const Schedule schedule = plan(factor, owner_, cpus);
  auto invert = [&](int32_t s, Scratch& w) {
    return invert_supernode(factor, owner_, supernode(factor, s), z_.get(), w);
  };
  if (cpus == 1 || schedule.total < kParallelFlops) {
    Scratch w;
    for (int64_t s = nsuper - 1; s >= 0; --s) QUORLAN_RETURN_IF_ERROR(invert(static_cast<int32_t>(s), w));
    return ffi::Error::Success();
  }
  for (const std::vector<int32_t>& level : schedule.top) {
    QUORLAN_RETURN_IF_ERROR(run_parallel(static_cast<int64_t>(level.size()), [&](int64_t i) {
      Scratch w;
      return invert(level[i], w);
    }));
  }
  return run_parallel(static_cast<int64_t>(schedule.pieces.size()), [&](int64_t i) {
    Scratch w;
    std::vector<int32_t> stack{schedule.pieces[i]};
    while (!stack.empty()) {
      const int32_t s = stack.back();
      stack.pop_back();
      QUORLAN_RETURN_IF_ERROR(invert(s, w));
      for (int32_t q = schedule.child_start[s]; q < schedule.child_start[s + 1]; ++q) {
        stack.push_back(schedule.child[q]);
      }
    }
    return ffi::Error::Success();
  });
}

bool SupernodalInverse::find(int32_t a, int32_t b, double& value) const {
  const int32_t lo = std::min(a, b), hi = std::max(a, b);
  const Supernode sn = supernode(factor_, owner_[lo]);
  int64_t place = hi - sn.first;
  if (hi >= sn.first + sn.ncols) {
    const int32_t* end = sn.rows + sn.nrows;
    const int32_t* it = std::lower_bound(sn.rows + sn.ncols, end, hi);
    if (it == end || *it != hi) return false;
    place = it - sn.rows;
  }
  value = z_[sn.offset + (lo - sn.first) * sn.nrows + place];
  return true;
}

}  // namespace quorlan
