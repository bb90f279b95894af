"""Selected inversion against a factorization, and a GMRF likelihood gradient against SciPy.

Run on demand:  .venv/bin/python benchmarks/bench_selinv.py [--quick] [--out DIR]

Part 1, on Laplacians (2-D 300 x 300, 3-D 30^3 and 50^3; --quick: 2-D 100 x 100
and 3-D 20^3), through quorlan_cpp's NumPy entry points, which share the
custom calls' caches:
  factor     logdet_np with new values: one numeric factorization (the peer);
  selinv     selinv_np with new values: the factorization plus the selected
             inversion at the matrix's upper triplets;
  repeat     selinv_np again with the same values (the kept answer).
Ratios: selinv / factor and repeat / selinv.

Part 2, the log-likelihood of a GMRF on a k x k lattice with precision
Q = tau (kappa^2 I + L) (L the 5-point Laplacian) and its gradient with respect
to (log tau, log kappa), new parameters every call: quorlan through jax.jit
and jax.value_and_grad (the gradient of logdet runs a selected inversion),
against SciPy (splu of Q for ln det Q, and the diagonal of the dense inverse
from LAPACK dpotrf + dpotri for tr(Q^-1), where that fits in memory).

BLAS runs on one thread per call throughout (OPENBLAS_NUM_THREADS=1 unless
set); quorlan's selected inversion also runs on its worker pool.
Every time is the median of several runs; each row is printed when it is
done. The tables go to DIR/selinv.csv, DIR/selinv.json and the plot to
DIR/selinv.png (DIR defaults to benchmarks/results).
"""

import argparse
import csv
import json
import math
import os
import pathlib
import statistics
import time

# One BLAS thread for the OpenBLAS builds NumPy and SciPy bring (quorlan's BLAS
# starts at one unless set otherwise): equal footing, and no oversubscription.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import jax  # noqa: E402

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import scipy  # noqa: E402
import scipy.linalg as sla  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

import quorlan  # noqa: E402
import quorlan_cpp  # noqa: E402


def api_logdet(rows, cols, values, n):
    """The one use of quorlan's Python API here: ln det of the SPD matrix given by upper triplets."""
    return quorlan.logdet(quorlan.from_triplets(rows, cols, values, n))


# ----------------------------------------------------------------------------
# Matrices and timing
# ----------------------------------------------------------------------------

def laplacian(k, dims):
    """Upper triplets (rows, cols, values) and order of the Dirichlet Laplacian on a k^dims grid."""
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    eye = sp.identity(k)
    terms = []
    for axis in range(dims):
        factors = [t if d == axis else eye for d in range(dims)]
        term = factors[0]
        for f in factors[1:]:
            term = sp.kron(term, f)
        terms.append(term)
    a = sp.triu(sum(terms)).tocoo()
    return a.row.astype(np.int32), a.col.astype(np.int32), a.data.astype(np.float64), a.shape[0]


def median_of(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


class FreshValues:
    """A new value array per call (a growing diagonal shift), so each call factors anew."""

    def __init__(self, rows, cols, values):
        self.diagonal = rows == cols
        self.values, self.calls = values, 0

    def __call__(self):
        self.calls += 1
        return self.values + self.diagonal * (1e-3 * self.calls)


# ----------------------------------------------------------------------------
# Part 1: selected inversion against one factorization
# ----------------------------------------------------------------------------

def bench_selinv(label, k, dims, repeats):
    rows, cols, values, n = laplacian(k, dims)
    fresh = FreshValues(rows, cols, values)
    quorlan_cpp.logdet_np(rows, cols, fresh(), n)  # the analysis, once
    factor, selinv, repeat = [], [], []
    for _ in range(repeats):  # interleaved, so that load changes hit all three alike
        v = fresh()
        start = time.perf_counter()
        quorlan_cpp.logdet_np(rows, cols, v, n)
        factor.append(time.perf_counter() - start)
        v = fresh()
        start = time.perf_counter()
        first = quorlan_cpp.selinv_np(rows, cols, v, n)
        selinv.append(time.perf_counter() - start)
        start = time.perf_counter()
        again = quorlan_cpp.selinv_np(rows, cols, v, n)
        repeat.append(time.perf_counter() - start)
        assert np.array_equal(first, again)
    f, s, r = (statistics.median(t) for t in (factor, selinv, repeat))
    return {"problem": label, "n": n, "triplets": int(rows.size), "factor_s": f, "selinv_s": s,
            "repeat_s": r, "selinv_over_factor": s / f, "repeat_over_selinv": r / s}


# ----------------------------------------------------------------------------
# Part 2: GMRF log-likelihood and gradient
# ----------------------------------------------------------------------------

def gmrf(k, seed=0):
    rows, cols, lap, n = laplacian(k, 2)
    y = np.random.default_rng(seed).standard_normal(n)
    return rows, cols, lap, n, y


def precision_values(rows, cols, lap, theta):
    tau, kappa = jnp.exp(theta[0]), jnp.exp(theta[1])
    return tau * (lap + kappa**2 * (rows == cols))


def quorlan_loglik(rows, cols, lap, n, y):
    r, c = jnp.asarray(rows), jnp.asarray(cols)
    weight = jnp.where(r == c, 1.0, 2.0)  # an off-diagonal upper value enters Q twice
    yy = jnp.asarray(y[rows] * y[cols])

    def loglik(theta):
        v = precision_values(r, c, jnp.asarray(lap), theta)
        quad = jnp.sum(weight * v * yy)
        return 0.5 * api_logdet(r, c, v, n) - 0.5 * quad - 0.5 * n * math.log(2 * math.pi)

    return jax.jit(jax.value_and_grad(loglik))


def scipy_loglik(rows, cols, lap, n, y, theta, dense_ok):
    tau, kappa = math.exp(theta[0]), math.exp(theta[1])
    upper = sp.coo_matrix((lap, (rows, cols)), shape=(n, n))
    m = (upper + sp.triu(upper, 1).T).tocsc()
    q = tau * (m + kappa**2 * sp.identity(n, format="csc"))
    lu = spla.splu(q, permc_spec="MMD_AT_PLUS_A", diag_pivot_thresh=0.0)
    logdet = float(np.sum(np.log(lu.U.diagonal())))
    quad = float(y @ (q @ y))
    value = 0.5 * logdet - 0.5 * quad - 0.5 * n * math.log(2 * math.pi)
    if not dense_ok:
        return value, None
    chol, info = sla.lapack.dpotrf(q.toarray(), lower=1)
    inverse, info = sla.lapack.dpotri(chol, lower=1)
    trace = float(np.sum(np.diag(inverse)))
    # d/dlog tau: n/2 - quad/2; d/dlog kappa: tau kappa^2 (tr(Q^-1) - y'y).
    grad = np.array([0.5 * n - 0.5 * quad, tau * kappa**2 * (trace - y @ y)])
    return value, grad


def bench_gmrf(k, repeats, dense_limit):
    rows, cols, lap, n, y = gmrf(k)
    fn = quorlan_loglik(rows, cols, lap, n, y)
    thetas = iter(np.array([0.1 + 1e-3 * i, -0.5 + 1e-3 * i]) for i in range(10**9))
    jax.block_until_ready(fn(next(thetas)))  # compilation and analysis
    ours = median_of(lambda: jax.block_until_ready(fn(next(thetas))), repeats)
    dense_ok = n <= dense_limit
    peer = median_of(lambda: scipy_loglik(rows, cols, lap, n, y, next(thetas), dense_ok), repeats)
    theta = next(thetas)
    value, grad = fn(theta)
    peer_value, peer_grad = scipy_loglik(rows, cols, lap, n, y, theta, dense_ok)
    err = abs(float(value) - peer_value) / abs(peer_value)
    if peer_grad is not None:
        err = max(err, float(np.max(np.abs(np.asarray(grad) - peer_grad) / np.abs(peer_grad))))
    return {"lattice": f"{k} x {k}", "n": n, "quorlan_s": ours, "scipy_s": peer,
            "scipy_has_gradient": dense_ok, "ratio": ours / peer, "max_rel_diff": err}


# ----------------------------------------------------------------------------
# Output
# ----------------------------------------------------------------------------

def write_tables(out_dir, part1, part2):
    out_dir.mkdir(parents=True, exist_ok=True)
    with open(out_dir / "selinv.json", "w") as f:
        json.dump({"blas": quorlan.blas_vendor(), "blas_libraries": quorlan.blas_libraries(),
                   "blas_threads": quorlan.blas_threads(),
                   "selinv": part1, "gmrf": part2}, f, indent=2)
    with open(out_dir / "selinv.csv", "w", newline="") as f:
        for table in (part1, part2):
            if table:
                writer = csv.DictWriter(f, fieldnames=list(table[0]))
                writer.writeheader()
                writer.writerows(table)
                f.write("\n")


def plot(out_dir, part1, part2):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
    x = np.arange(len(part1))
    left.bar(x - 0.2, [r["selinv_over_factor"] for r in part1], 0.4, label="selinv / factorization")
    left.bar(x + 0.2, [r["repeat_over_selinv"] for r in part1], 0.4, label="repeat / first selinv")
    left.axhline(2.0, color="C0", ls="--", lw=1)
    left.axhline(0.1, color="C1", ls="--", lw=1)
    left.set_xticks(x, [f"{r['problem']}\nn={r['n']}" for r in part1])
    left.set_ylabel("time ratio")
    left.set_title("selected inversion with new values")
    left.legend()
    ns = [r["n"] for r in part2]
    right.loglog(ns, [r["quorlan_s"] for r in part2], "o-", label="quorlan (jax.value_and_grad)")
    peer = [r for r in part2 if r["scipy_has_gradient"]]
    right.loglog([r["n"] for r in peer], [r["scipy_s"] for r in peer], "s-",
                 label="SciPy (splu + dense inverse diagonal)")
    right.set_xlabel("lattice size n")
    right.set_ylabel("seconds per log-likelihood and gradient")
    right.set_title("GMRF on a 2-D lattice")
    right.legend()
    fig.tight_layout()
    fig.savefig(out_dir / "selinv.png", dpi=120)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small problems only")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path(__file__).parent / "results")
    args = parser.parse_args()

    print(f"jax {jax.__version__}, scipy {scipy.__version__}")
    print(f"BLAS under SuiteSparse and selected inversion: {quorlan.blas_vendor()}, "
          f"{quorlan.blas_threads()} thread(s); worker pool on {len(os.sched_getaffinity(0))} CPUs at most; "
          f"median of {args.repeats}")
    print("loaded:", ", ".join(quorlan.blas_libraries()), "\n")
    quorlan_cpp.set_num_cache_size(1)  # every new value array replaces the last: memory stays flat

    problems = ([("2-D 100^2", 100, 2), ("3-D 20^3", 20, 3)] if args.quick else
                [("2-D 300^2", 300, 2), ("3-D 30^3", 30, 3), ("3-D 50^3", 50, 3)])
    print(f"{'problem':10} {'n':>7} {'factor s':>9} {'selinv s':>9} {'repeat s':>9} "
          f"{'selinv/factor':>13} {'repeat/selinv':>13}", flush=True)
    part1 = []
    for label, k, dims in problems:
        r = bench_selinv(label, k, dims, args.repeats)
        part1.append(r)
        print(f"{label:10} {r['n']:7} {r['factor_s']:9.4f} {r['selinv_s']:9.4f} {r['repeat_s']:9.5f} "
              f"{r['selinv_over_factor']:13.2f} {r['repeat_over_selinv']:13.4f}", flush=True)

    lattices = [20, 40, 60] if args.quick else [30, 50, 70, 150, 300]
    dense_limit = 5000
    print(f"\n{'lattice':9} {'n':>6} {'quorlan s':>10} {'SciPy s':>9} {'ratio':>7} {'max rel diff':>12}  SciPy")
    part2 = []
    for k in lattices:
        r = bench_gmrf(k, args.repeats, dense_limit)
        part2.append(r)
        what = "ln det + gradient" if r["scipy_has_gradient"] else "ln det only (dense inverse too large)"
        print(f"{r['lattice']:9} {r['n']:6} {r['quorlan_s']:10.4f} {r['scipy_s']:9.4f} {r['ratio']:7.3f} "
              f"{r['max_rel_diff']:12.2e}  {what}", flush=True)

    quorlan_cpp.set_num_cache_size(8)
    write_tables(args.out, part1, part2)
    plot(args.out, part1, part2)
    print(f"\nwrote {args.out / 'selinv.csv'}, {args.out / 'selinv.json'}, {args.out / 'selinv.png'}")


if __name__ == "__main__":
    main()
