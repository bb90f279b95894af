// src/module/numpy.cpp: NumPy entry points of the CHOLMOD solver.
#include "module/numpy.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "cholmod/selinv.h"
#include "cholmod/solve.h"
#include "cholmod/solver.h"
#include "shared/factored.h"
#include "shared/float_modes.h"

namespace quorlan {
namespace {

void check_triplet_arrays(const IndexArray& Ai, const IndexArray& Aj, const ValueArray& Ax) {
  const size_t nnz = Ai.shape(0);
  // The index arrays are 1D by type, but Ax may have any rank, so its rank is tested before its
  // length is read.
  if (Aj.shape(0) != nnz || Ax.ndim() != 1 || Ax.shape(0) != nnz) {
    throw std::runtime_error("quorlan: Ai, Aj, Ax must be 1D with the same length");
  }
}

CholSolver::Held factor_for_numpy(const IndexArray& Ai, const IndexArray& Aj, const ValueArray& Ax,
                                  int64_t n) {
  CholSolver::Held f;
  ffi::Error found = find_factored<CholSolver>(Ai.data(), Aj.data(), Ax.data(),
                                               static_cast<int64_t>(Ai.shape(0)), n, f);
  // The analysis or factorization message reaches Python unchanged, while later solve and
  // inversion failures get a fixed text.
  if (found.failure()) throw std::runtime_error(found.message());
  return f;
}

// A new float64 block of `count` values (at least one) that the returned array will own.
std::unique_ptr<double[]> new_block(size_t count) {
  // The values start uninitialised, so the solver has to write all of them before the block is
  // handed over.
  return std::unique_ptr<double[]>(new double[count > 0 ? count : 1]);
}

ResultArray hand_to_numpy(std::unique_ptr<double[]> block, std::initializer_list<size_t> shape) {
  // The capsule is made while block still owns the memory, so a throw here frees it once; after
  // release() the capsule is the sole owner.
  nb::capsule owner(block.get(), [](void* p) noexcept { delete[] static_cast<double*>(p); });
  double* data = block.release();
  return ResultArray(data, shape, owner);
}

}  // namespace

ResultArray solve_np(IndexArray Ai, IndexArray Aj, ValueArray Ax, ValueArray b, int64_t mode) {
  // Declared first so that it covers both the factorization and the solve.
  IeeeDenormals modes;
  check_triplet_arrays(Ai, Aj, Ax);
  if (b.ndim() != 1 && b.ndim() != 2) throw std::runtime_error("quorlan: b must be 1D or 2D");
  // The cast turns a negative mode into a huge value, so one comparison rejects both ends: -1
  // becomes 2^64 - 1.
  if (static_cast<uint64_t>(mode) > 8) throw std::runtime_error("quorlan: invalid solve mode");
  const size_t n = b.shape(0);
  // b is row-major, so with shape (3, 2) the block holds 6 values and x(2, 1) is at index 5.
  const size_t nrhs = b.ndim() == 2 ? b.shape(1) : 1;
  auto block = new_block(n * nrhs);

  // f must outlive the solve, which borrows its raw factor pointer.
  CholSolver::Held f = factor_for_numpy(Ai, Aj, Ax, static_cast<int64_t>(n));
  ffi::Error solved = chol_solve_into(f.numeric->factor.get(), static_cast<int>(mode), b.data(),
                                      static_cast<int64_t>(n), static_cast<int64_t>(nrhs), block.get());
  if (solved.failure()) throw std::runtime_error("quorlan: solve failed");
  if (b.ndim() == 2) return hand_to_numpy(std::move(block), {n, nrhs});
  return hand_to_numpy(std::move(block), {n});
}

double logdet_np(IndexArray Ai, IndexArray Aj, ValueArray Ax, int64_t n) {
  IeeeDenormals modes;
  check_triplet_arrays(Ai, Aj, Ax);
  // The temporary holder lasts until logdet has been copied out.
  return factor_for_numpy(Ai, Aj, Ax, n).numeric->logdet;
}

ResultArray selinv_np(IndexArray Ai, IndexArray Aj, ValueArray Ax, int64_t n) {
  IeeeDenormals modes;
  check_triplet_arrays(Ai, Aj, Ax);
  const size_t nnz = Ai.shape(0);
  auto block = new_block(nnz);
  CholSolver::Held f = factor_for_numpy(Ai, Aj, Ax, n);
  // Results follow triplet order, so repeated coordinates each get their own slot.
  ffi::Error inverted = selected_inverse(*f.pattern, *f.numeric, static_cast<int64_t>(nnz), block.get());
  if (inverted.failure()) throw std::runtime_error("quorlan: selinv failed");
  return hand_to_numpy(std::move(block), {nnz});
}

}  // namespace quorlan
