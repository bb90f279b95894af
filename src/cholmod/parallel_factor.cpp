// src/cholmod/parallel_factor.cpp: the task tree, the descendants' updates and the panel factorization.
#include "cholmod/parallel_factor.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "cholmod/blas.h"
#include "cholmod/parallel_plan.h"
#include "cholmod/supernode.h"
#include "shared/library_threads.h"
#include "shared/parallel.h"

// libgomp, through which MKL runs its threads; null in a build without OpenMP.
extern "C" {
void omp_set_max_active_levels(int) __attribute__((weak));
int omp_get_max_active_levels(void) __attribute__((weak));
}

namespace quorlan {
namespace {

// Columns per panel of a split dense factorization.
constexpr int64_t kPanel = 192;

// ---------------------------------------------------------------------------
// One supernode: assembly, the descendants' updates, the dense factorization.
// ---------------------------------------------------------------------------

// Work arrays of one thread; they grow to the largest supernode it meets.
struct Scratch {
  std::vector<int32_t> map;      // map[row]: place of `row` among the current supernode's rows
  std::vector<double> product;   // one descendant's update
};

struct Shared {
  const cholmod_factor* factor;
  double* x;
  const double* values;  // of the upper triangle, as the tree's a_source counts them
  const Plan& plan;
  double beta;
  int threads;
  double* column_logs;  // per column, the logarithm of L's diagonal entry; null when not wanted
  std::mutex failure_mutex;
  int64_t first_failure;  // the smallest column whose pivot failed, n when none
  std::atomic<bool> out_of_memory{false};

  void fail_at(int64_t column) {
    std::lock_guard<std::mutex> lock(failure_mutex);
    first_failure = std::min(first_failure, column);
  }
};

void map_rows(const Supernode& sn, int64_t n, Scratch& w) {
  if (w.map.size() < static_cast<size_t>(n)) w.map.resize(static_cast<size_t>(n));
  for (int64_t k = 0; k < sn.nrows; ++k) w.map[sn.rows[k]] = static_cast<int32_t>(k);
}

// Columns [c1, c2) of the block := those of P (A + beta I) P', zero elsewhere.
void assemble(const Shared& run, const Supernode& sn, int64_t c1, int64_t c2, const Scratch& w) {
  double* xs = run.x + sn.offset;
  std::fill(xs + c1 * sn.nrows, xs + c2 * sn.nrows, 0.0);
  const PlanTree& tree = *run.plan.tree;
  for (int64_t j = c1; j < c2; ++j) {
    double* column = xs + j * sn.nrows;
    const int64_t col = sn.first + j;
    for (int64_t k = tree.a_start[col]; k < tree.a_start[col + 1]; ++k) {
      column[w.map[tree.a_row[k]]] += run.values[tree.a_source[k]];
    }
    if (run.beta != 0.0) column[j] += run.beta;
  }
}

// The update of one descendant: c (nr x nc, leading dimension nr) := L L' for
// the nr rows of L (leading dimension ld, k columns) against their first nc;
// its lower trapezoid is what the caller reads. A dsyrk on the square part and a
// dgemm below, or a single dgemm when the rows below dominate: the upper
// triangle of its top square, computed for nothing, costs less than a
// second, smaller BLAS call.
void descendant_product(const double* l, int64_t ld, int64_t nr, int64_t nc, int64_t k, double* c) {
  if (nr >= 2 * nc) {
    blas::gemm("N", "T", nr, nc, k, 1.0, l, ld, l, ld, 0.0, c, nr);
    return;
  }
  blas::syrk_lower(nc, k, 1.0, l, ld, 0.0, c, nr);
  if (nr > nc) blas::gemm("N", "T", nr - nc, nc, k, 1.0, l + nc, ld, l, ld, 0.0, c + nc, nr);
}

// Columns jj in [j1, j2) of a product whose rows are d's rows from q on,
// taken away from the supernode's block through the map; rows above the
// diagonal of each column are not part of it.
void scatter_product(const Shared& run, const Supernode& sn, const Supernode& d, int64_t q,
                     const double* c, int64_t nr, int64_t j1, int64_t j2, const Scratch& w) {
  double* xs = run.x + sn.offset;
  const int32_t* rows = d.rows + q;
  for (int64_t jj = j1; jj < j2; ++jj) {
    double* column = xs + (rows[jj] - sn.first) * sn.nrows;
    const double* from = c + jj * nr;
    for (int64_t ii = jj; ii < nr; ++ii) column[w.map[rows[ii]]] -= from[ii];
  }
}

// Products of a split supernode's small updates, made once each before its
// column pieces apply them: cut by columns, such an update would be computed
// in several narrow pieces that each read all of its descendant's rows.
// at[u - update_start[s]] is the product's place in `values`, -1 for an
// update the column pieces compute themselves.
struct StagedProducts {
  std::vector<int64_t> at;
  std::vector<int64_t> staged;        // the updates u with a place, increasing
  std::vector<double> flops_before;   // flops of staged[0 .. i), one more entry than staged
  std::unique_ptr<double[]> values;
};

// Largest product staged (doubles), and the most a supernode stages in all.
constexpr int64_t kStagedProduct = int64_t{1} << 16;
constexpr int64_t kStagedTotal = int64_t{1} << 24;

// Rows of d from q on that fall among the supernode's columns: [q, end).
int64_t rows_among_columns(const Supernode& d, int64_t q, const Supernode& sn) {
  return std::lower_bound(d.rows + q, d.rows + d.nrows, sn.first + sn.ncols) - d.rows;
}

void stage_products(const Shared& run, int64_t s, const Supernode& sn, StagedProducts& out) {
  const Plan& plan = run.plan;
  const int64_t first = plan.tree->update_start[s], last = plan.tree->update_start[s + 1];
  out.at.assign(static_cast<size_t>(last - first), -1);
  out.flops_before.assign(1, 0.0);
  int64_t total = 0;
  for (int64_t u = first; u < last; ++u) {
    const Supernode d = supernode(run.factor, plan.tree->update_from[u]);
    const int64_t q = plan.tree->update_row[u];
    const int64_t size = (d.nrows - q) * (rows_among_columns(d, q, sn) - q);
    if (size > kStagedProduct || total + size > kStagedTotal) continue;
    out.at[u - first] = total;
    out.staged.push_back(u);
    out.flops_before.push_back(out.flops_before.back() +
                               static_cast<double>(size) * static_cast<double>(d.ncols));
    total += size;
  }
  out.values.reset(new double[static_cast<size_t>(std::max<int64_t>(total, 1))]);
}

void make_staged(const Shared& run, int64_t s, const Supernode& sn, const StagedProducts& staged,
                 int64_t i1, int64_t i2) {
  const Plan& plan = run.plan;
  for (int64_t i = i1; i < i2; ++i) {
    const int64_t u = staged.staged[i];
    const Supernode d = supernode(run.factor, plan.tree->update_from[u]);
    const int64_t q = plan.tree->update_row[u];
    descendant_product(run.x + d.offset + q, d.nrows, d.nrows - q, rows_among_columns(d, q, sn) - q,
                       d.ncols, staged.values.get() + staged.at[u - plan.tree->update_start[s]]);
  }
}

// Columns [c1, c2) of supernode s -= L_d L_d' restricted to them, for every
// descendant d in increasing order, which fixes the order of the sums: a
// staged product is scattered, any other computed here for these columns.
void apply_updates(const Shared& run, int64_t s, const Supernode& sn, int64_t c1, int64_t c2,
                   const StagedProducts* staged, Scratch& w) {
  const Plan& plan = run.plan;
  const int64_t lo = sn.first + c1, hi = sn.first + c2;
  for (int64_t u = plan.tree->update_start[s]; u < plan.tree->update_start[s + 1]; ++u) {
    const Supernode d = supernode(run.factor, plan.tree->update_from[u]);
    // d's rows increase: its rows among columns [lo, hi) are found by bisection.
    const int32_t* end = d.rows + d.nrows;
    const int64_t q = plan.tree->update_row[u];
    const int64_t q1 = std::lower_bound(d.rows + q, end, lo) - d.rows;
    const int64_t q2 = std::lower_bound(d.rows + q1, end, hi) - d.rows;
    if (q1 == q2) continue;
    const int64_t place = staged ? staged->at[u - plan.tree->update_start[s]] : -1;
    if (place >= 0) {
      scatter_product(run, sn, d, q, staged->values.get() + place, d.nrows - q, q1 - q, q2 - q, w);
      continue;
    }
    const int64_t nc = q2 - q1, nr = d.nrows - q1;
    if (w.product.size() < static_cast<size_t>(nr * nc)) w.product.resize(static_cast<size_t>(nr * nc));
    descendant_product(run.x + d.offset + q1, d.nrows, nr, nc, d.ncols, w.product.data());
    scatter_product(run, sn, d, q1, w.product.data(), nr, 0, nc, w);
  }
}

// The calling thread's BLAS on `threads` threads for its lifetime, where the
// bound BLAS has a count of its own per thread (MKL); `active()` says whether
// it took. For the supernode that runs alone, whose threads would otherwise
// meet at a barrier per panel; MKL's threaded dpotrf and dtrsm give the same
// bits on every run at a given count.
class ThreadedBlas {
 public:
  explicit ThreadedBlas(int threads) {
    if (!omp_set_max_active_levels || !omp_get_max_active_levels) return;
    previous_local_ = blas::set_local_threads(threads);
    if (previous_local_ < 0) return;
    previous_levels_ = omp_get_max_active_levels();
    omp_set_max_active_levels(std::max(1, previous_levels_));
  }
  ~ThreadedBlas() {
    if (previous_local_ < 0) return;
    blas::set_local_threads(previous_local_);
    omp_set_max_active_levels(previous_levels_);
  }
  ThreadedBlas(const ThreadedBlas&) = delete;
  ThreadedBlas& operator=(const ThreadedBlas&) = delete;

  bool active() const { return previous_local_ >= 0; }

 private:
  int previous_local_ = -1;
  int previous_levels_ = 0;
};

// ---------------------------------------------------------------------------
// Schedule: a ready list of supernodes whose children are done, longest
// path to the root first, served by the factorization's threads; a split
// supernode hands out pieces, which idle threads take before any new supernode.
// ---------------------------------------------------------------------------

using PieceBody = std::function<void(int64_t, Scratch&)>;

// Pieces of one split step. Helpers hold it by shared_ptr: one that arrives
// after the owner moved on finds no piece left and never touches `body`.
struct Pieces {
  const PieceBody* body;
  int64_t count;
  Shared* run;
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> finished{0};
  std::mutex mutex;
  std::condition_variable all_done;

  bool open() const { return next.load() < count; }

  void work(Scratch& w) {
    for (int64_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      try {
        (*body)(i, w);
      } catch (...) {
        run->out_of_memory = true;  // the only thing the pieces can throw is bad_alloc
      }
      if (finished.fetch_add(1) + 1 == count) {
        std::lock_guard<std::mutex> lock(mutex);
        all_done.notify_all();
      }
    }
  }

  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    all_done.wait(lock, [this] { return finished.load() == count; });
  }
};

class Scheduler {
 public:
  explicit Scheduler(Shared& run)
      : run_(run), pending_(run.plan.tree->children), poisoned_(run.plan.nsuper, 0) {
    ready_.reserve(static_cast<size_t>(run.plan.nsuper));
    for (int64_t s = 0; s < run.plan.nsuper; ++s) {
      const int32_t g = run.plan.grain[s];
      if (g == s || (g < 0 && pending_[s] == 0)) ready_.push_back(static_cast<int32_t>(s));
    }
    std::make_heap(ready_.begin(), ready_.end(), starts_later_);
  }

  // One thread's share: pieces first, then ready supernodes, until all are done.
  void serve(Scratch& w) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      std::shared_ptr<Pieces> pieces;
      wake_.wait(lock, [&] {
        pieces = open_pieces();
        return pieces || !ready_.empty() || done_ == run_.plan.nsuper;
      });
      if (pieces) {
        lock.unlock();
        pieces->work(w);
        lock.lock();
        continue;
      }
      if (ready_.empty()) return;
      std::pop_heap(ready_.begin(), ready_.end(), starts_later_);
      const int32_t s = ready_.back();
      ready_.pop_back();
      const bool skip = poisoned_[s] != 0;
      lock.unlock();
      int64_t count = 1;
      const bool ok = run_.plan.grain[s] == s ? factor_grain(s, w, count) : !skip && factor_supernode(s, w);
      lock.lock();
      finish(s, ok, count);
    }
  }

 private:
  std::shared_ptr<Pieces> open_pieces() const {
    for (const std::shared_ptr<Pieces>& p : groups_) {
      if (p->open()) return p;
    }
    return nullptr;
  }

  // A failed supernode poisons its ancestors, which are skipped; the other
  // subtrees go on, so the smallest failing column is the one a sequential
  // factorization stops at.
  void finish(int32_t s, bool ok, int64_t count) {
    done_ += count;
    const int32_t p = run_.plan.tree->parent[s];
    if (p >= 0) {
      if (!ok) poisoned_[p] = 1;
      if (--pending_[p] == 0) {
        ready_.push_back(p);
        std::push_heap(ready_.begin(), ready_.end(), starts_later_);
        wake_.notify_one();
      }
    }
    if (done_ == run_.plan.nsuper) wake_.notify_all();
  }

  // The grain rooted at r, on this thread alone; whether r itself came out
  // right. Only this task touches its members' poison marks, so they need no lock.
  bool factor_grain(int32_t r, Scratch& w, int64_t& count) {
    const Plan& plan = run_.plan;
    count = plan.grain_start[r + 1] - plan.grain_start[r];
    bool ok = true;
    for (int64_t k = plan.grain_start[r]; k < plan.grain_start[r + 1]; ++k) {
      const int32_t s = plan.grain_members[k];
      ok = poisoned_[s] == 0 && factor_supernode(s, w);
      if (!ok && s != r) poisoned_[plan.tree->parent[s]] = 1;
    }
    return ok;
  }

  // Runs body(i) for i in [0, count) on this thread and whichever threads are idle.
  void in_pieces(int64_t count, const PieceBody& body, Scratch& w) {
    if (count <= 1) {
      if (count == 1) body(0, w);
      return;
    }
    auto pieces = std::make_shared<Pieces>();
    pieces->body = &body;
    pieces->count = count;
    pieces->run = &run_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      groups_.push_back(pieces);
    }
    wake_.notify_all();
    pieces->work(w);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      groups_.erase(std::find(groups_.begin(), groups_.end(), pieces));
    }
    pieces->wait();
  }

  int64_t piece_size(int64_t total, int64_t least) const {
    return std::max(least, (total + 2 * run_.threads - 1) / (2 * run_.threads));
  }

  // L of the block (nrows x c at a) in place: by the BLAS when the supernode
  // does not split or runs alone on a threaded BLAS, else panel by panel, each
  // panel's rows below it in pieces of rows, the trailing columns in pieces
  // of columns. Returns 0, or the 1-based column of the first failed pivot.
  int64_t factor_dense(int32_t s, const Supernode& sn, double* a, Scratch& w) {
    const int64_t c = sn.ncols, ld = sn.nrows;
    const bool split = run_.plan.split[s] != 0;
    std::optional<ThreadedBlas> threaded;
    if (s == run_.plan.alone) threaded.emplace(run_.threads);
    if (!split || (threaded && threaded->active())) {
      const int info = blas::potrf_lower(c, a, ld);
      if (info != 0) return info;
      if (ld > c) blas::trsm_right_lower_transposed(ld - c, c, a, ld, a + c, ld);
      return 0;
    }
    for (int64_t j = 0; j < c; j += kPanel) {
      const int64_t width = std::min(kPanel, c - j);
      double* diag = a + j + j * ld;
      const int info = blas::potrf_lower(width, diag, ld);
      if (info != 0) return j + info;
      const int64_t first_row = j + width, rows = ld - first_row;
      if (rows > 0) {
        const int64_t size = piece_size(rows, 128);
        in_pieces((rows + size - 1) / size, [&](int64_t i, Scratch&) {
          const int64_t r = first_row + i * size;
          blas::trsm_right_lower_transposed(std::min(size, ld - r), width, diag, ld, a + r + j * ld, ld);
        }, w);
      }
      const int64_t trailing = c - first_row;
      if (trailing > 0) {
        const int64_t size = piece_size(trailing, 48);
        in_pieces((trailing + size - 1) / size, [&](int64_t i, Scratch&) {
          const int64_t b1 = first_row + i * size, b2 = std::min(c, b1 + size);
          const double* panel = a + j * ld;
          blas::syrk_lower(b2 - b1, width, -1.0, panel + b1, ld, 1.0, a + b1 + b1 * ld, ld);
          if (ld > b2) {
            blas::gemm("N", "T", ld - b2, b2 - b1, width, -1.0, panel + b2, ld, panel + b1, ld, 1.0,
                       a + b2 + b1 * ld, ld);
          }
        }, w);
      }
    }
    return 0;
  }

  // The staged products of a split supernode, made in pieces of about equal flops.
  void make_products(int64_t s, const Supernode& sn, StagedProducts& staged, Scratch& w) {
    stage_products(run_, s, sn, staged);
    const int64_t count = static_cast<int64_t>(staged.staged.size());
    if (count == 0) return;
    const std::vector<double>& flops = staged.flops_before;
    const int64_t pieces = std::min<int64_t>(count, 4 * run_.threads);
    std::vector<int64_t> cut(static_cast<size_t>(pieces) + 1, count);
    cut[0] = 0;
    for (int64_t p = 1; p < pieces; ++p) {
      const double target = flops[count] * static_cast<double>(p) / static_cast<double>(pieces);
      cut[p] = std::lower_bound(flops.begin(), flops.end(), target) - flops.begin();
    }
    in_pieces(pieces, [&](int64_t i, Scratch&) {
      make_staged(run_, s, sn, staged, cut[i], cut[i + 1]);
    }, w);
  }

  // False when the supernode failed (a pivot, or memory).
  bool factor_supernode(int32_t s, Scratch& w) {
    try {
      const Supernode sn = supernode(run_.factor, s);
      const bool split = run_.plan.split[s] != 0;
      StagedProducts staged;
      if (split) make_products(s, sn, staged, w);
      if (run_.out_of_memory) return false;
      const int64_t size = split ? piece_size(sn.ncols, 16) : sn.ncols;
      in_pieces((sn.ncols + size - 1) / size, [&](int64_t i, Scratch& pw) {
        const int64_t c1 = i * size, c2 = std::min(sn.ncols, c1 + size);
        map_rows(sn, run_.plan.n, pw);
        assemble(run_, sn, c1, c2, pw);
        apply_updates(run_, s, sn, c1, c2, split ? &staged : nullptr, pw);
      }, w);
      if (run_.out_of_memory) return false;
      const int64_t info = factor_dense(s, sn, run_.x + sn.offset, w);
      if (info != 0) run_.fail_at(sn.first + info - 1);
      if (info == 0 && run_.column_logs) take_logs(sn);
      return info == 0 && !run_.out_of_memory;
    } catch (...) {
      run_.out_of_memory = true;
      return false;
    }
  }

  // The diagonal's logarithms while the block is still in this thread's cache.
  void take_logs(const Supernode& sn) {
    const double* xs = run_.x + sn.offset;
    for (int64_t j = 0; j < sn.ncols; ++j) run_.column_logs[sn.first + j] = std::log(xs[j * sn.nrows + j]);
  }

  // Heap order of ready_: the largest priority on top, the smaller supernode on ties.
  struct StartsLater {
    const std::vector<double>& priority;
    bool operator()(int32_t a, int32_t b) const {
      return priority[a] < priority[b] || (priority[a] == priority[b] && a > b);
    }
  };

  Shared& run_;
  const StartsLater starts_later_{run_.plan.priority};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<int32_t> ready_;  // a heap under starts_later_
  std::vector<std::shared_ptr<Pieces>> groups_;
  std::vector<int32_t> pending_;
  std::vector<char> poisoned_;
  int64_t done_ = 0;
};

// ln det from the columns' logarithms, added in column order as chol_logdet adds them.
double sum_of_logs(const double* column_logs, int64_t n) {
  double sum = 0.0;
  for (int64_t j = 0; j < n; ++j) sum = (column_logs[j] + column_logs[j]) + sum;
  return sum;
}

}  // namespace

double supernodal_flops(const cholmod_factor* factor) {
  double total = 0.0;
  for (int64_t s = 0; s < static_cast<int64_t>(factor->nsuper); ++s) {
    total += supernode_flops(supernode(factor, s));
  }
  return total;
}

bool parallel_factor_accepts(const cholmod_sparse& upper, const cholmod_factor* factor) {
  return upper.stype > 0 && upper.xtype == CHOLMOD_REAL && upper.itype == CHOLMOD_INT &&
         upper.dtype == CHOLMOD_DOUBLE && upper.nrow == upper.ncol && upper.ncol == factor->n &&
         factor->is_super && factor->itype == CHOLMOD_INT && factor->Perm != nullptr &&
         (factor->xtype == CHOLMOD_PATTERN ||
          (factor->xtype == CHOLMOD_REAL && factor->dtype == CHOLMOD_DOUBLE));
}

int parallel_supernodal_factor(const cholmod_sparse& upper, double beta, cholmod_factor* factor,
                               int threads, cholmod_common& common, PlanTreeSlot* slot,
                               double* logdet) {
  if (factor->xtype == CHOLMOD_PATTERN &&
      !cholmod_change_factor(CHOLMOD_REAL, /*to_ll=*/1, /*to_super=*/1, /*to_packed=*/1,
                             /*to_monotonic=*/1, factor, &common)) {
    return CHOLMOD_OUT_OF_MEMORY;
  }
  threads = std::max(1, threads);
  std::shared_ptr<const Plan> kept;
  std::unique_ptr<double[]> column_logs;
  try {
    kept = slot ? slot->plan(upper, factor, threads) : make_plan(build_plan_tree(upper, factor), factor, threads);
    if (logdet) column_logs.reset(new double[static_cast<size_t>(std::max<int64_t>(kept->n, 1))]);
  } catch (...) {
    return CHOLMOD_OUT_OF_MEMORY;
  }
  const Plan& plan = *kept;
  Shared run{factor, static_cast<double*>(factor->x), static_cast<const double*>(upper.x),
             plan, beta, threads, column_logs.get(), {}, plan.n};
  {
    Scheduler scheduler(run);
    parallel_for(run.threads, [&](int64_t) {
      OneBlasThread one;  // the tree and the pieces are the parallelism
      Scratch w;
      scheduler.serve(w);
    });
  }
  factor->is_ll = 1;
  if (run.out_of_memory) return CHOLMOD_OUT_OF_MEMORY;
  factor->minor = static_cast<size_t>(run.first_failure);
  if (run.first_failure < plan.n) return CHOLMOD_NOT_POSDEF;
  if (logdet) *logdet = sum_of_logs(column_logs.get(), plan.n);
  return CHOLMOD_OK;
}

}  // namespace quorlan
