// src/klu/export.cpp: klu_extract (klu_z_extract) of a held factorization into 64-bit arrays.
#include "klu/export.h"

#include <algorithm>
#include <mutex>

#include "ffi/errors.h"
#include "klu/complex.h"
#include "klu/solver.h"

namespace quorlan {
namespace {

// KLU's int32 arrays of one sparse factor, and its values (real and imaginary parts apart).
struct Extracted {
  // Column pointers and row indices as KLU writes them. In the values, z stays empty for a real
  // factor, and copy_to tells real from complex by that alone.
  std::vector<int32_t> p, i;
  std::vector<double> x, z;

  void size(int64_t n, int64_t entries, bool complex) {
    p.assign(static_cast<size_t>(n + 1), 0);
    // At least one element even for a factor without entries, such as F when nothing lies above
    // the diagonal blocks. An empty vector's data() may be null, and an empty z would make copy_to
    // take a complex factor for a real one.
    i.assign(static_cast<size_t>(std::max<int64_t>(entries, 1)), 0);
    x.assign(i.size(), 0.0);
    if (complex) z.assign(i.size(), 0.0);
  }

  // Widens the indices and interleaves complex values as (real, imaginary) pairs: entry 3 goes to
  // values[6] and values[7]. The count comes from `entries`, not i.size(), which is 1 for an empty
  // factor.
  void copy_to(int64_t n, int64_t entries, CscParts& out) const {
    const bool complex = !z.empty();
    out.reset(n, n, entries, complex ? 2 : 1);
    out.col_ptr.assign(p.begin(), p.end());
    for (int64_t k = 0; k < entries; ++k) {
      out.row_ind[k] = i[k];
      if (complex) {
        out.values[2 * k] = x[k];
        out.values[2 * k + 1] = z[k];
      } else {
        out.values[k] = x[k];
      }
    }
  }
};

// The range constructor converts each element to 64 bits; `count` must not exceed v.size().
template <class Vector>
std::vector<int64_t> widened(const Vector& v, size_t count) {
  return std::vector<int64_t>(v.begin(), v.begin() + count);
}

// Needs n > 0, a symbolic object and numeric from the same factorization, and the numeric's
// solve_mutex held by the caller. On failure `out` is not restored: its Rs has already been
// overwritten.
bool extract(klu_symbolic* symbolic, klu_numeric* numeric, bool complex, KluFactorExport& out,
             std::string& error) {
  const int64_t n = numeric->n;
  Extracted L, U, F;
  L.size(n, numeric->lnz, complex);
  U.size(n, numeric->unz, complex);
  F.size(n, numeric->nzoff, complex);
  // R takes nblocks + 1 boundaries: two blocks of orders 2 and 3 give {0, 2, 5}.
  std::vector<int32_t> P(n), Q(n), R(static_cast<size_t>(symbolic->nblocks) + 1);
  // KLU's scale factors are doubles already, so they are written straight into `out`, while the
  // integer arrays pass through 32-bit temporaries.
  out.Rs.assign(static_cast<size_t>(n), 1.0);
  // A Common of this call's own, so its status is not shared with factorizations or solves on
  // other threads.
  klu_common common;
  klu_defaults(&common);
  const int ok =
      complex ? klu_z_extract(numeric, symbolic, L.p.data(), L.i.data(), L.x.data(), L.z.data(),
                              U.p.data(), U.i.data(), U.x.data(), U.z.data(), F.p.data(),
                              F.i.data(), F.x.data(), F.z.data(), P.data(), Q.data(),
                              out.Rs.data(), R.data(), &common)
              : klu_extract(numeric, symbolic, L.p.data(), L.i.data(), L.x.data(), U.p.data(),
                            U.i.data(), U.x.data(), F.p.data(), F.i.data(), F.x.data(), P.data(),
                            Q.data(), out.Rs.data(), R.data(), &common);
  if (!ok) {
    error = status_message("quorlan(klu): ", complex ? "klu_z_extract" : "klu_extract",
                           common.status);
    return false;
  }
  out.n = n;
  L.copy_to(n, numeric->lnz, out.L);
  U.copy_to(n, numeric->unz, out.U);
  F.copy_to(n, numeric->nzoff, out.F);
  out.P = widened(P, P.size());
  out.Q = widened(Q, Q.size());
  out.blocks = widened(R, R.size());
  // Without scaling (Common.scale = 0) KLU leaves no Rs; the ones stand.
  if (!numeric->Rs) out.Rs.assign(static_cast<size_t>(n), 1.0);
  return true;
}

// The result for order 0, made without calling KLU because such a pattern has no symbolic object.
// All three factors get one value per entry, for complex requests too, and the single boundary 0
// stands for zero blocks.
bool empty(KluFactorExport& out) {
  out = KluFactorExport{};
  for (CscParts* part : {&out.L, &out.U, &out.F}) part->reset(0, 0, 0, 1);
  out.blocks = {0};
  return true;
}

}  // namespace

// The real and complex branches differ in registry and in where the symbolic object is found. Both
// test for order 0 before they lock the numeric holder or read KLU's objects.
bool klu_export_factor(int64_t id, bool complex, KluFactorExport& out, std::string& error) {
  if (complex) {
    KluComplexSolver::Held held;
    if (!resolve_for_export<KluComplexSolver>(id, held, error)) return false;
    if (held.pattern->n == 0) return empty(out);
    // KLU's solves write into the numeric object; read it between them.
    std::lock_guard<std::mutex> lock(held.numeric->solve_mutex);
    // A complex pattern keeps its symbolic analysis in the real pattern it refers to, since the
    // analysis depends on the structure alone.
    return extract(held.pattern->real->symbolic.get(), held.numeric->numeric.get(), true, out,
                   error);
  }
  KluSolver::Held held;
  if (!resolve_for_export<KluSolver>(id, held, error)) return false;
  if (held.pattern->n == 0) return empty(out);
  std::lock_guard<std::mutex> lock(held.numeric->solve_mutex);
  return extract(held.pattern->symbolic.get(), held.numeric->numeric.get(), false, out, error);
}

}  // namespace quorlan
