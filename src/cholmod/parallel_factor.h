// src/cholmod/parallel_factor.h: supernodal Cholesky of one large matrix on several threads.
//
// Fills a supernodal factor from cholmod_analyze with L of P (A + beta I) P' = L L',
// in CHOLMOD's own layout (x of xsize doubles, block s at px[s] with leading
// dimension pi[s+1] - pi[s], zeros above each diagonal block), so every
// CHOLMOD routine and our kernels take the result as if cholmod_factorize
// had made it; only the rounding may differ.
//
// Left-looking over the supernodal elimination tree: a supernode becomes a
// task once its children are done, and takes the updates of every descendant
// whose rows meet its columns. Tasks run on the shared worker pool with one
// BLAS thread each; a supernode with much work (near the root, where the tree
// has no parallelism left) splits its updates by columns and its dense
// factorization into panels, and the pieces go to whichever of the
// factorization's threads are idle. With no idle pool worker the calling
// thread does everything, so concurrent calls never oversubscribe the CPU.
#pragma once

#include <cstdint>

#include "cholmod.h"

namespace quorlan {

// Estimated flops of the numeric factorization of a supernodal factor.
double supernodal_flops(const cholmod_factor* factor);

// Whether parallel_supernodal_factor takes this matrix and factor: real
// int32 upper-triangle CSC (stype > 0), a real or symbolic int32 supernodal factor.
bool parallel_factor_accepts(const cholmod_sparse& upper, const cholmod_factor* factor);

class PlanTreeSlot;

// Factors on up to `threads` threads, on the tree kept in `slot` (built there
// on first use) or, with no slot, on one built for this call alone. Returns CHOLMOD_OK (minor = n),
// CHOLMOD_NOT_POSDEF with factor->minor the first column whose pivot is not
// positive (the column CHOLMOD reports; the values are then unusable), or
// CHOLMOD_OUT_OF_MEMORY. `common` only allocates x. With `logdet` (may be
// null) and CHOLMOD_OK, *logdet is ln det of the factor summed as
// chol_logdet sums it, column by column in order, so with the same bits;
// each supernode takes the logarithms of its diagonal once it is factored.
int parallel_supernodal_factor(const cholmod_sparse& upper, double beta, cholmod_factor* factor,
                               int threads, cholmod_common& common, PlanTreeSlot* slot = nullptr,
                               double* logdet = nullptr);

}  // namespace quorlan
