/* benchmarks/raw_klu.c: KLU called directly, the floor for quorlan's LU refactorization.
 *
 * Built by benchmarks/raw_klu.py into a shared library and called through
 * ctypes in the benchmark's own process, so it runs on the same libklu as
 * quorlan. It times each library call of a new-values factorization alone:
 * klu_factor, klu_refactor in place on the context's own Numeric, and the
 * measures that can judge the old pivots (klu_rgrowth, klu_rcond,
 * klu_condest), and reports the counts that tell where refactoring pays
 * (raw_klu_stats).
 *
 * Contract:
 *   - The matrix is handed over in CSC form, int32 indices: colptr (n + 1),
 *     rowidx (nnz), values (nnz). The context copies the indices; values
 *     passed to the timing calls are read during the call only.
 *   - The analysis uses klu_defaults (AMD on the blocks of the BTF form), as
 *     quorlan's default ordering does.
 *   - Every timing is CLOCK_MONOTONIC around the library call only, in
 *     seconds; -1 when the call fails.
 *   - One context belongs to one thread at a time: it owns its Common.
 */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <klu.h>

typedef struct {
  klu_common common;
  klu_symbolic *symbolic;
  klu_numeric *numeric; /* the latest factorization, refactored in place */
  int *colptr, *rowidx;
  int n;
} raw_klu;

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

void raw_klu_free(raw_klu *ctx) {
  if (!ctx) return;
  if (ctx->numeric) klu_free_numeric(&ctx->numeric, &ctx->common);
  if (ctx->symbolic) klu_free_symbolic(&ctx->symbolic, &ctx->common);
  free(ctx->colptr);
  free(ctx->rowidx);
  free(ctx);
}

/* Analyses the pattern and factors `values`; NULL when either fails. */
raw_klu *raw_klu_create(int n, const int *colptr, const int *rowidx, const double *values) {
  raw_klu *ctx = calloc(1, sizeof(raw_klu));
  if (!ctx) return NULL;
  klu_defaults(&ctx->common);
  ctx->n = n;
  const int nnz = colptr[n];
  ctx->colptr = malloc(sizeof(int) * (size_t)(n + 1));
  ctx->rowidx = malloc(sizeof(int) * (size_t)(nnz > 0 ? nnz : 1));
  if (!ctx->colptr || !ctx->rowidx) {
    raw_klu_free(ctx);
    return NULL;
  }
  memcpy(ctx->colptr, colptr, sizeof(int) * (size_t)(n + 1));
  memcpy(ctx->rowidx, rowidx, sizeof(int) * (size_t)nnz);
  ctx->symbolic = klu_analyze(n, ctx->colptr, ctx->rowidx, &ctx->common);
  if (ctx->symbolic) {
    ctx->numeric = klu_factor(ctx->colptr, ctx->rowidx, (double *)values, ctx->symbolic,
                              &ctx->common);
  }
  if (!ctx->numeric) {
    raw_klu_free(ctx);
    return NULL;
  }
  return ctx;
}

/* KLU's pivot tolerance (Common.tol) for the context's later klu_factor
 * calls: a candidate pivot is taken on the diagonal when it is at least tol
 * times the column's largest. */
void raw_klu_set_tol(raw_klu *ctx, double tol) { ctx->common.tol = tol; }

/* klu_factor of `values`; the result replaces the context's Numeric (the
 * old one is freed outside the timing). */
double raw_klu_factor(raw_klu *ctx, const double *values) {
  const double start = now_seconds();
  klu_numeric *fresh = klu_factor(ctx->colptr, ctx->rowidx, (double *)values, ctx->symbolic,
                                  &ctx->common);
  const double seconds = now_seconds() - start;
  if (!fresh) return -1.0;
  klu_free_numeric(&ctx->numeric, &ctx->common);
  ctx->numeric = fresh;
  return seconds;
}

/* klu_refactor of `values` into the context's Numeric, with its pivots. */
double raw_klu_refactor(raw_klu *ctx, const double *values) {
  const double start = now_seconds();
  const int ok = klu_refactor(ctx->colptr, ctx->rowidx, (double *)values, ctx->symbolic,
                              ctx->numeric, &ctx->common);
  const double seconds = now_seconds() - start;
  return ok && ctx->common.status == KLU_OK ? seconds : -1.0;
}

/* The measures of the context's Numeric against `values` (the values it was
 * factored from): which = 0 klu_rgrowth, 1 klu_rcond, 2 klu_condest. The
 * measure goes to *measure. */
double raw_klu_measure(raw_klu *ctx, const double *values, int which, double *measure) {
  int ok = 0;
  const double start = now_seconds();
  if (which == 0) {
    ok = klu_rgrowth(ctx->colptr, ctx->rowidx, (double *)values, ctx->symbolic, ctx->numeric,
                     &ctx->common);
  } else if (which == 1) {
    ok = klu_rcond(ctx->symbolic, ctx->numeric, &ctx->common);
  } else {
    ok = klu_condest(ctx->colptr, (double *)values, ctx->symbolic, ctx->numeric, &ctx->common);
  }
  const double seconds = now_seconds() - start;
  *measure = which == 0 ? ctx->common.rgrowth : which == 1 ? ctx->common.rcond
                                                           : ctx->common.condest;
  return ok ? seconds : -1.0;
}

/* Entries of L and U (diagonals included) and off-diagonal blocks. */
double raw_klu_lu_nnz(raw_klu *ctx) {
  return (double)ctx->numeric->lnz + (double)ctx->numeric->unz + (double)ctx->numeric->nzoff;
}

/* x = A \ b with the context's Numeric, no refinement; b is overwritten
 * with x. Seconds, -1 on failure. */
double raw_klu_solve(raw_klu *ctx, double *b) {
  const double start = now_seconds();
  const int ok = klu_solve(ctx->symbolic, ctx->numeric, ctx->n, 1, b, &ctx->common);
  const double seconds = now_seconds() - start;
  return ok ? seconds : -1.0;
}

/* The largest |multiplier| in L of the context's Numeric (blocks of one row
 * have none), read with KLU's packing: column k of a block starts Lip[k]
 * doubles into that block's LUbx, Llen[k] row indices (int, padded to whole
 * doubles) followed by as many values. Its cost is the scan, timed to
 * *seconds. */
double raw_klu_max_multiplier(raw_klu *ctx, double *seconds) {
  const double start = now_seconds();
  const klu_numeric *num = ctx->numeric;
  const int *block_start = ctx->symbolic->R;
  double largest = 0.0;
  for (int b = 0; b < num->nblocks; ++b) {
    const int k1 = block_start[b], k2 = block_start[b + 1];
    if (k2 - k1 == 1) continue;
    const double *lu = (const double *)num->LUbx[b];
    for (int k = k1; k < k2; ++k) {
      const size_t len = (size_t)num->Llen[k];
      const size_t index_units = (len * sizeof(int) + sizeof(double) - 1) / sizeof(double);
      const double *lx = lu + num->Lip[k] + index_units;
      for (size_t p = 0; p < len; ++p) {
        const double v = lx[p] < 0 ? -lx[p] : lx[p];
        if (!(v <= largest)) largest = v;
      }
    }
  }
  *seconds = now_seconds() - start;
  return largest;
}

/* Facts of the context's analysis and latest factorization, for telling
 * where refactoring pays: out[0] nnz(L) + nnz(U) (diagonals included),
 * out[1] klu_flops, out[2] diagonal blocks, out[3] the largest block's
 * order, out[4] off-diagonal pivots of the latest klu_factor, out[5] the
 * analysis's own estimates of the flops and of nnz(L) + nnz(U) (without
 * pivoting across the diagonal, from the pattern alone). 0 when klu_flops
 * fails. */
int raw_klu_stats(raw_klu *ctx, double *out) {
  if (!klu_flops(ctx->symbolic, ctx->numeric, &ctx->common)) return 0;
  out[0] = (double)ctx->numeric->lnz + (double)ctx->numeric->unz;
  out[1] = ctx->common.flops;
  out[2] = (double)ctx->symbolic->nblocks;
  out[3] = (double)ctx->symbolic->maxblock;
  out[4] = (double)ctx->common.noffdiag;
  out[5] = ctx->symbolic->est_flops;
  out[6] = ctx->symbolic->lnz + ctx->symbolic->unz;
  return 1;
}
