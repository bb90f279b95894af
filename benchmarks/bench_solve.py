"""Sparse solves through JAX with quorlan against SciPy, measured in one run.

Run on demand:  .venv/bin/python benchmarks/bench_solve.py [grid size k]

Cases (n = k * k unknowns):
  repeat     the same matrix and values solved again and again inside jax.jit
             (the analysis and factorization come from the caches), against a
             SciPy factorization made once and reused (scipy.sparse.linalg.factorized);
  new values a new value array every call (analysis cached, factorization fresh),
             against scipy.sparse.linalg.splu of each new matrix;
  token      solves with a held factor token, against the reused SciPy factorization;
  batch      jax.vmap of quorlan.logdet over 16 value arrays of one pattern (one
             batched custom call sharing the analysis), against splu of each
             matrix and the sum of log|diag U|.
Each case is timed as the median of several runs; the ratio column is
quorlan's time divided by the peer's (below 1 means quorlan is faster).
"""

import statistics
import sys
import time

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import scipy  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

import quorlan  # noqa: E402
import quorlan_cpp  # noqa: E402


def median_seconds(fn, repeats):
    fn()  # warm-up: compilation, first analysis
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def laplacian_2d(k):
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    eye = sp.identity(k)
    return (sp.kron(t, eye) + sp.kron(eye, t)).tocoo()


def convection_diffusion_2d(k, wind=0.3):
    """Unsymmetric: the Laplacian plus an upwind first-difference term."""
    d = sp.diags([-1.0 - wind, 2.0 + wind, -1.0], [-1, 0, 1], shape=(k, k))
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    eye = sp.identity(k)
    return (sp.kron(d, eye) + sp.kron(eye, t)).tocoo()


def call(op, shape, dtype=jnp.float64, **attrs):
    fn = jax.ffi.ffi_call(quorlan.target_name(op), jax.ShapeDtypeStruct(shape, dtype))
    attrs = {k: np.int64(v) for k, v in attrs.items()}
    return jax.jit(lambda *xs: fn(*xs, **attrs))


def scaled_values(values, calls):
    """A different value array per call, same pattern (a diagonal shift keeps it well posed)."""
    return [values * (1.0 + 0.01 * i) for i in range(calls)]


def bench_solver(label, a, upper, solve_op, factor_op, token_solve_op, attr, repeats):
    n = a.shape[0]
    keep = a.row <= a.col if upper else np.ones(a.nnz, bool)
    ai = jnp.asarray(a.row[keep], jnp.int32)
    aj = jnp.asarray(a.col[keep], jnp.int32)
    ax = jnp.asarray(a.data[keep])
    b = jnp.asarray(np.random.default_rng(0).standard_normal(n))
    b_np = np.asarray(b)
    csc = a.tocsc()
    rows = []

    solve = call(solve_op, (n,), **{attr: 0})
    peer_solve = spla.factorized(csc)
    rows.append((label, "repeat",
                 median_seconds(lambda: solve(ai, aj, ax, b).block_until_ready(), repeats),
                 median_seconds(lambda: peer_solve(b_np), repeats), "factorized(A)(b)"))

    value_arrays = [jnp.asarray(v) for v in scaled_values(np.asarray(ax), repeats + 1)]
    full_arrays = scaled_values(a.data, repeats + 1)
    it = iter(range(10**9))

    def fresh_quorlan():
        i = next(it) % len(value_arrays)
        solve(ai, aj, value_arrays[i], b).block_until_ready()

    jt = iter(range(10**9))

    def fresh_peer():
        i = next(jt) % len(full_arrays)
        m = sp.csc_matrix((full_arrays[i], (a.row, a.col)), shape=a.shape)
        spla.splu(m).solve(b_np)

    # A cache of one keeps every new value array a fresh factorization without growing memory.
    set_capacity = {"CHOLMOD": quorlan_cpp.set_num_cache_size, "KLU": quorlan_cpp.set_lu_cache_size,
                    "UMFPACK": quorlan_cpp.set_umf_cache_size}[label]
    set_capacity(1)
    rows.append((label, "new values", median_seconds(fresh_quorlan, repeats),
                 median_seconds(fresh_peer, repeats), "splu(A).solve(b)"))
    set_capacity(8 if label == "CHOLMOD" else 32)

    token = call(factor_op, (2,), jnp.int64, n=n)(ai, aj, ax)
    token_solve = call(token_solve_op, (n,), **{attr: 0})
    rows.append((label, "token",
                 median_seconds(lambda: token_solve(token, b).block_until_ready(), repeats),
                 median_seconds(lambda: peer_solve(b_np), repeats), "factorized(A)(b)"))
    rows.append(bench_batched_logdet(label, a, upper, repeats))
    return rows


def bench_batched_logdet(label, a, upper, repeats, batch=16):
    keep = a.row <= a.col if upper else np.ones(a.nnz, bool)
    rows, cols = jnp.asarray(a.row[keep], jnp.int32), jnp.asarray(a.col[keep], jnp.int32)
    base = a.data[keep]
    solver = {"CHOLMOD": "cholmod", "KLU": "klu", "UMFPACK": "umfpack"}[label]
    calls = iter(range(10**9))

    def batch_of_values():
        # New values every call, so every element is a fresh factorization.
        i = next(calls)
        return jnp.asarray(np.stack([base * (1.0 + 0.01 * (i * batch + j)) for j in range(batch)]))

    logdets = jax.jit(jax.vmap(lambda v: quorlan.logdet(quorlan.from_triplets(rows, cols, v, a.shape[0]), solver=solver)))
    inputs = [batch_of_values() for _ in range(repeats + 1)]
    it = iter(range(10**9))

    def peer():
        i = next(it)
        for j in range(batch):
            m = sp.csc_matrix((a.data * (1.0 + 0.01 * (i * batch + j)), (a.row, a.col)), shape=a.shape)
            np.sum(np.log(np.abs(spla.splu(m).U.diagonal())))

    jt = iter(range(10**9))
    ours = median_seconds(lambda: logdets(inputs[next(jt) % len(inputs)]).block_until_ready(), repeats)
    return (label, f"batch {batch}", ours, median_seconds(peer, repeats), "splu(A_i), log|diag U|")


def main(k=200, repeats=15):
    print(f"jax {jax.__version__}, scipy {scipy.__version__}")
    print("BLAS:", ", ".join(quorlan.blas_libraries()))
    print(f"system OpenBLAS threads: {quorlan.blas_threads()}")
    print(f"grid {k} x {k}, n = {k * k}, median of {repeats}\n")
    rows = []
    rows += bench_solver("CHOLMOD", laplacian_2d(k), True, "solve_f64", "factor_f64", "solve_factor_f64",
                         "mode", repeats)
    rows += bench_solver("KLU", convection_diffusion_2d(k), False, "lu_solve_f64", "lu_factor_f64",
                         "lu_solve_factor_f64", "trans", repeats)
    rows += bench_solver("UMFPACK", convection_diffusion_2d(k), False, "umf_solve_f64", "umf_factor_f64",
                         "umf_solve_factor_f64", "trans", repeats)
    print(f"{'solver':8} {'case':11} {'quorlan ms':>11} {'SciPy ms':>10} {'ratio':>7}  peer")
    for solver, case, ours, peer, what in rows:
        print(f"{solver:8} {case:11} {ours * 1e3:11.3f} {peer * 1e3:10.3f} {ours / peer:7.3f}  {what}")


if __name__ == "__main__":
    main(*(int(v) for v in sys.argv[1:]))
