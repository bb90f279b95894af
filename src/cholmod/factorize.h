// src/cholmod/factorize.h: the one numeric factorization call of the real CHOLMOD paths.
//
// cholmod_factorize, unless the companion has turned on the parallel
// factorization (settings.h) and this one is large: then the supernodal
// kernel of parallel_factor.h fills the same factor on the threads this call
// may use (the setting, capped by the CPU budget, shared among the library
// calls in flight). With one thread CHOLMOD factors, so quorlan_cpp alone and
// a setting of 1 keep CHOLMOD's results bit for bit.
#pragma once

#include <string>

#include "cholmod.h"
#include "cholmod/parallel_plan.h"
#include "cholmod/workspace.h"

namespace quorlan {

// Factors `matrix` + beta I (the matrix as CHOLMOD takes it; the parallel
// kernel takes an upper triangle, stype 1) into `factor` (a copy of the
// symbolic factor, or a factor of the same analysis to refill); leaves
// ws.common.status and factor->minor as cholmod_factorize_p does. `tree`
// (may be null) keeps the parallel kernel's tree of the pattern whose upper
// triangle `matrix` is, for its later factorizations.
void chol_factorize(cholmod_sparse* matrix, cholmod_factor* factor, CholWorkspace& ws,
                    double beta = 0.0, PlanTreeSlot* tree = nullptr);

// Threads the parallel kernel would factor `matrix` into `factor` on if the
// call started now; 1 when CHOLMOD factors (the setting is off or gives the
// call one thread, the kernel does not take the matrix, or the factorization
// is below the size floor). The matrix's values are not read.
int chol_kernel_threads(const cholmod_sparse& matrix, const cholmod_factor* factor);

// As chol_factorize, on the `threads` chol_kernel_threads chose for this call
// (so that the work around the factorization can use them too). With the
// kernel (threads > 1) and on success, `logdet` (may be null) receives ln det
// of the factor, the bits chol_logdet gives, and the result is true: the
// kernel takes each supernode's logarithms while its block is in cache,
// which on one thread would cost a pass of cache misses over the factor.
bool chol_factorize_on(cholmod_sparse* matrix, cholmod_factor* factor, CholWorkspace& ws,
                       double beta, PlanTreeSlot* tree, int threads, double* logdet);

// Whether the factorization into `factor` that left `status` succeeded; else
// the error text ("not positive definite (failure at column k)" or the
// status of `routine`).
bool factorization_succeeded(const cholmod_factor& factor, int status, const char* routine,
                             std::string& error);

// A factor's ln det is finite (a positive definite matrix's is); else the error text.
bool logdet_is_finite(double logdet, std::string& error);

// Threads a factorization starting now would use: 1 when the setting is off.
int parallel_factor_thread_count();

}  // namespace quorlan
