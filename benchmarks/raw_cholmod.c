/* benchmarks/raw_cholmod.c: CHOLMOD called directly, the floor the benchmarks hold quorlan to.
 *
 * Built by benchmarks/raw_cholmod.py into a shared library and called through
 * ctypes in the benchmark's own process, so it runs on the same libcholmod, the
 * same BLAS and the same BLAS thread count as quorlan. It does what quorlan's
 * CHOLMOD path does minus everything around the library calls (no triplet
 * assembly, no hashing, no caches, no XLA): one cholmod_analyze, then
 * cholmod_factorize and cholmod_solve2 with persistent X, Y, E workspaces.
 *
 * Contract:
 *   - The matrix is handed over in CSC form, upper triangle only (stype = 1),
 *     int32 indices: colptr (n + 1), rowidx (nnz), values (nnz). The context
 *     copies all three; the caller keeps ownership of its arrays.
 *   - Every timing is measured here with CLOCK_MONOTONIC around the library
 *     calls only, and returned in seconds.
 *   - One context belongs to one thread at a time: it owns its Common.
 *   - CHOLMOD's OpenMP regions run as teams of one on every thread that
 *     factors here, as quorlan runs them with one BLAS thread per call; the
 *     BLAS thread count is the process's setting.
 */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <cholmod.h>

/* Resolved when libgomp is loaded (CHOLMOD links it), null otherwise. */
extern void omp_set_max_active_levels(int) __attribute__((weak));

static void openmp_teams_of_one(void) {
  if (omp_set_max_active_levels) omp_set_max_active_levels(0);
}

typedef struct {
  cholmod_common common;
  cholmod_sparse *A;  /* upper triangle, values replaced by raw_refactor */
  cholmod_factor *L;
  cholmod_factor *S;        /* a symbolic copy of the analysis, for raw_refactor_copy */
  cholmod_dense *X, *Y, *E; /* cholmod_solve2's reusable workspaces */
  int n;
} raw_ctx;

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

static void quiet_handler(int status, const char *file, int line, const char *message) {
  (void)status; (void)file; (void)line; (void)message;
}

/* ---------------------------------------------------------------------------
 * Create, analyse and factor; free
 * ------------------------------------------------------------------------ */

/* supernodal: CHOLMOD_SIMPLICIAL 0, CHOLMOD_AUTO 1, CHOLMOD_SUPERNODAL 2 (the
 * Common's own encoding, passed through). Writes the analysis and first
 * factorization times. Returns NULL when any step fails. */
raw_ctx *raw_create(int n, const int *colptr, const int *rowidx, const double *values,
                    int supernodal, double *analyse_seconds, double *factor_seconds) {
  raw_ctx *ctx = calloc(1, sizeof(raw_ctx));
  if (!ctx) return NULL;
  openmp_teams_of_one();
  cholmod_start(&ctx->common);
  ctx->common.print = 0;
  ctx->common.error_handler = quiet_handler;
  ctx->common.final_ll = 1; /* as quorlan sets it */
  ctx->common.supernodal = supernodal;
  ctx->n = n;

  const int nnz = colptr[n];
  ctx->A = cholmod_allocate_sparse(n, n, nnz, 1, 1, 1, CHOLMOD_REAL, &ctx->common);
  if (!ctx->A) goto fail;
  memcpy(ctx->A->p, colptr, sizeof(int) * (size_t)(n + 1));
  memcpy(ctx->A->i, rowidx, sizeof(int) * (size_t)nnz);
  memcpy(ctx->A->x, values, sizeof(double) * (size_t)nnz);

  double t0 = now_seconds();
  ctx->L = cholmod_analyze(ctx->A, &ctx->common);
  double t1 = now_seconds();
  if (!ctx->L) goto fail;
  ctx->S = cholmod_copy_factor(ctx->L, &ctx->common);
  if (!ctx->S) goto fail;
  double t1b = now_seconds();
  cholmod_factorize(ctx->A, ctx->L, &ctx->common);
  double t2 = now_seconds();
  if (ctx->common.status != CHOLMOD_OK) goto fail;
  if (analyse_seconds) *analyse_seconds = t1 - t0;
  if (factor_seconds) *factor_seconds = t2 - t1b;
  return ctx;

fail:
  if (ctx->S) cholmod_free_factor(&ctx->S, &ctx->common);
  if (ctx->L) cholmod_free_factor(&ctx->L, &ctx->common);
  if (ctx->A) cholmod_free_sparse(&ctx->A, &ctx->common);
  cholmod_finish(&ctx->common);
  free(ctx);
  return NULL;
}

void raw_free(raw_ctx *ctx) {
  if (!ctx) return;
  if (ctx->X) cholmod_free_dense(&ctx->X, &ctx->common);
  if (ctx->Y) cholmod_free_dense(&ctx->Y, &ctx->common);
  if (ctx->E) cholmod_free_dense(&ctx->E, &ctx->common);
  cholmod_free_factor(&ctx->S, &ctx->common);
  cholmod_free_factor(&ctx->L, &ctx->common);
  cholmod_free_sparse(&ctx->A, &ctx->common);
  cholmod_finish(&ctx->common);
  free(ctx);
}

/* CHOLMOD's version as major * 10000 + minor * 100 + patch. */
int raw_cholmod_version(void) {
  int v[3] = {0, 0, 0};
  cholmod_version(v);
  return v[0] * 10000 + v[1] * 100 + v[2];
}

/* Facts about the factor: is_super, nnz(L) counted by the analysis, flops. */
int raw_is_super(const raw_ctx *ctx) { return ctx->L->is_super; }
double raw_lnz(const raw_ctx *ctx) { return ctx->common.lnz; }
double raw_flops(const raw_ctx *ctx) { return ctx->common.fl; }

/* ---------------------------------------------------------------------------
 * One solve, one refactor
 * ------------------------------------------------------------------------ */

/* x = A \ b for one right-hand side; returns 1 on success. */
int raw_solve(raw_ctx *ctx, const double *b, double *x) {
  cholmod_dense B;
  memset(&B, 0, sizeof(B));
  B.nrow = B.nzmax = B.d = (size_t)ctx->n;
  B.ncol = 1;
  B.x = (void *)b; /* read only */
  B.xtype = CHOLMOD_REAL;
  B.dtype = CHOLMOD_DOUBLE;
  if (!cholmod_solve2(CHOLMOD_A, ctx->L, &B, NULL, &ctx->X, NULL, &ctx->Y, &ctx->E,
                      &ctx->common))
    return 0;
  if (x) memcpy(x, ctx->X->x, sizeof(double) * (size_t)ctx->n);
  return 1;
}

/* Numeric factorization of new values on the kept analysis; returns 1 on success. */
int raw_refactor(raw_ctx *ctx, const double *values) {
  openmp_teams_of_one();
  memcpy(ctx->A->x, values, sizeof(double) * ctx->A->nzmax);
  cholmod_factorize(ctx->A, ctx->L, &ctx->common);
  return ctx->common.status == CHOLMOD_OK;
}

/* ---------------------------------------------------------------------------
 * Timed loops
 * ------------------------------------------------------------------------ */

/* repeats solves of b; the time of each into seconds[]. Returns 1 on success. */
int raw_time_solves(raw_ctx *ctx, const double *b, double *x, int repeats, double *seconds) {
  for (int r = 0; r < repeats; ++r) {
    double t0 = now_seconds();
    if (!raw_solve(ctx, b, x)) return 0;
    seconds[r] = now_seconds() - t0;
  }
  return 1;
}

/* repeats refactor + solve rounds, round r on value set r % sets (sets rows of
 * nnz values each, row-major). Returns 1 on success. */
int raw_time_refactor_solves(raw_ctx *ctx, const double *value_sets, int sets, const double *b,
                             double *x, int repeats, double *seconds) {
  const size_t nnz = ctx->A->nzmax;
  for (int r = 0; r < repeats; ++r) {
    double t0 = now_seconds();
    if (!raw_refactor(ctx, value_sets + (size_t)(r % sets) * nnz)) return 0;
    if (!raw_solve(ctx, b, x)) return 0;
    seconds[r] = now_seconds() - t0;
  }
  return 1;
}

/* Numeric factorization of new values into a fresh copy of the analysis,
 * freed afterwards: what a cache that never reuses storage pays. Returns 1 on
 * success. */
int raw_refactor_copy(raw_ctx *ctx, const double *values) {
  openmp_teams_of_one();
  memcpy(ctx->A->x, values, sizeof(double) * ctx->A->nzmax);
  cholmod_factor *F = cholmod_copy_factor(ctx->S, &ctx->common);
  if (!F) return 0;
  cholmod_factorize(ctx->A, F, &ctx->common);
  const int ok = ctx->common.status == CHOLMOD_OK;
  cholmod_free_factor(&F, &ctx->common);
  return ok;
}

/* repeats refactorizations alone, in place (copy = 0: cholmod_factorize into
 * the context's numeric factor) or into a fresh copy of the analysis (copy =
 * 1), round r on value set r % sets. Returns 1 on success. */
int raw_time_refactors(raw_ctx *ctx, const double *value_sets, int sets, int copy, int repeats,
                       double *seconds) {
  const size_t nnz = ctx->A->nzmax;
  for (int r = 0; r < repeats; ++r) {
    const double *values = value_sets + (size_t)(r % sets) * nnz;
    double t0 = now_seconds();
    if (!(copy ? raw_refactor_copy(ctx, values) : raw_refactor(ctx, values))) return 0;
    seconds[r] = now_seconds() - t0;
  }
  return 1;
}

/* ---------------------------------------------------------------------------
 * Throughput on several threads, one context (matrix) per thread
 * ------------------------------------------------------------------------ */

typedef struct {
  raw_ctx *ctx;
  const double *b;
  const double *values; /* refactor job when not NULL */
  int count;
  int ok;
} raw_job;

static void *run_job(void *arg) {
  raw_job *job = arg;
  double *x = malloc(sizeof(double) * (size_t)job->ctx->n);
  job->ok = x != NULL;
  for (int k = 0; job->ok && k < job->count; ++k) {
    if (job->values) job->ok = raw_refactor(job->ctx, job->values);
    if (job->ok) job->ok = raw_solve(job->ctx, job->b, x);
  }
  free(x);
  return NULL;
}

/* threads threads, thread t running count solves (or refactor + solve rounds
 * when values[t] is not NULL) on ctxs[t] with right-hand side bs[t]. Returns
 * the wall time in seconds, or a negative number when a call failed. */
double raw_throughput(raw_ctx **ctxs, const double **bs, const double **values, int threads,
                      int count) {
  pthread_t ids[64];
  raw_job jobs[64];
  if (threads < 1 || threads > 64) return -1.0;
  double t0 = now_seconds();
  for (int t = 0; t < threads; ++t) {
    jobs[t] = (raw_job){ctxs[t], bs[t], values ? values[t] : NULL, count, 0};
    pthread_create(&ids[t], NULL, run_job, &jobs[t]);
  }
  int ok = 1;
  for (int t = 0; t < threads; ++t) {
    pthread_join(ids[t], NULL);
    ok = ok && jobs[t].ok;
  }
  double wall = now_seconds() - t0;
  return ok ? wall : -1.0;
}
