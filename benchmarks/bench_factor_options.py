"""Factor options against what a user would write without them, and against scikit-sparse.

Three jobs, each on matrices where it is common, every call factoring anew
(beta or the values change from call to call, so no numeric-cache hit):

- shift: ``quorlan.solve(A, b, beta=t)`` and ``quorlan.cholesky(A,
  beta=t).solve(b)`` against building ``A + t I`` in SciPy and
  ``quorlan.solve`` of it, and scikit-sparse's ``analyze(A).cholesky(A, beta=t)(b)``;
  A a 2-D or 3-D Laplacian (SciPy CSC, full). scikit-sparse analyses once
  (``analyze(A)``) and factors with that analysis, as quorlan's pattern cache does.
- A A': ``quorlan.cholesky_AAt(A, beta=t).solve(b)`` against forming
  ``A @ A.T + t I`` in SciPy and ``quorlan.solve`` of it, and scikit-sparse's
  ``analyze_AAt(A).cholesky_AAt(A, beta=t)(b)``; A the node-edge incidence matrix of a 2-D
  grid (A A' is the grid's Laplacian) and a banded random "features" matrix.
- update: ``f.update(C).solve(b)`` of a held factor (a new factor each call,
  the held one unchanged) against ``quorlan.solve(A + C C', b)`` of the
  matrix built in SciPy, and scikit-sparse's ``f.copy()`` then
  ``update_inplace(C)`` and a solve; C has k columns of 4 neighbouring
  entries each (a local change, so A + C C' stays sparse).

All calls are eager, as a SciPy user writes them; the first quorlan row of
each job is the reference of the ratios.

Medians of interleaved rounds (benchmarks/common.py); every row is printed as
it finishes, the table goes to benchmarks/results/factor_options.csv/.json
and .md, and a bar plot of the ratios to factor_options.png.

    .venv/bin/python benchmarks/bench_factor_options.py [--quick] [--jobs shift,aat,update]

CHOLMOD 3.x (Debian 12) opens OpenMP teams of its own size in the supernodal
factorization; quorlan caps them per call, scikit-sparse does not, so on a
shared or pinned machine run it with OMP_THREAD_LIMIT set to the cores it has
(the README's table says which).
"""

import argparse
import itertools
import os
import sys

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import quorlan  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (RESULTS, interleaved, laplacian, machine_facts, print_facts, python_timed,  # noqa: E402
                    pyplot, set_private_blas_threads, write_table)

try:
    import sksparse.cholmod as sks  # noqa: E402
except ImportError:
    sks = None


def incidence(k):
    """Node-edge incidence matrix of the k x k grid: (k^2, 2k(k-1)); A A' is the grid's Laplacian."""
    idx = np.arange(k * k).reshape(k, k)
    heads = np.concatenate([idx[:, :-1].ravel(), idx[:-1, :].ravel()])
    tails = np.concatenate([idx[:, 1:].ravel(), idx[1:, :].ravel()])
    e = np.arange(heads.size)
    return sp.csc_matrix((np.r_[np.ones(e.size), -np.ones(e.size)], (np.r_[heads, tails], np.r_[e, e])),
                         shape=(k * k, e.size))


def banded_features(m, k, per_column=4, band=60, seed=0):
    """m x k, each column with `per_column` entries among `band` neighbouring rows."""
    rng = np.random.default_rng(seed)
    start = rng.integers(0, m - band, size=k)
    rows = (start[:, None] + rng.integers(0, band, size=(k, per_column))).ravel()
    cols = np.repeat(np.arange(k), per_column)
    return sp.csc_matrix((rng.standard_normal(rows.size), (rows, cols)), shape=(m, k))


def local_columns(n, k, seed=0):
    """Dense (n, k) C whose columns hold 4 neighbouring entries each."""
    rng = np.random.default_rng(seed)
    c = np.zeros((n, k))
    for j in range(k):
        r = rng.integers(0, n - 4)
        c[r:r + 4, j] = 0.5 * rng.standard_normal(4)
    return c


def _counter(start, step):
    it = itertools.count()
    return lambda: start + step * next(it)


def shift_runners(a, b):
    n = a.shape[0]
    beta = _counter(0.5, 1e-7)
    eye = sp.identity(n, format="csc")
    runners = {
        "quorlan solve(A, b, beta=)": lambda: np.asarray(quorlan.solve(a, b, beta=beta())),
        "quorlan cholesky(A, beta=)": lambda: np.asarray(quorlan.cholesky(a, beta=beta()).solve(b)),
        "solve(A + beta I, b)": lambda: np.asarray(quorlan.solve(sp.csc_matrix(a + beta() * eye), b)),
    }
    if sks is not None:
        analysis = sks.analyze(a)  # its cholesky(A) would analyse again at every call
        runners["scikit-sparse analysed.cholesky(A, beta)"] = lambda: analysis.cholesky(a, beta=beta())(b)
    return runners


def aat_runners(a, b):
    m = a.shape[0]
    beta = _counter(0.1, 1e-7)
    eye = sp.identity(m, format="csc")
    runners = {
        "quorlan cholesky_AAt": lambda: np.asarray(quorlan.cholesky_AAt(a, beta=beta()).solve(b)),
        "solve(A A' + beta I, b)": lambda: np.asarray(quorlan.solve(sp.csc_matrix(a @ a.T + beta() * eye), b)),
    }
    if sks is not None:
        analysis = sks.analyze_AAt(a)
        runners["scikit-sparse analysed.cholesky_AAt"] = lambda: analysis.cholesky_AAt(a, beta=beta())(b)
    return runners


def update_runners(a, b, k):
    n = a.shape[0]
    cs = [local_columns(n, k, seed=s) for s in range(8)]
    pick = itertools.cycle(cs)
    held = quorlan.cholesky(a)

    def refactor():
        c = sp.csc_matrix(next(pick))
        return np.asarray(quorlan.solve(sp.csc_matrix(a + c @ c.T), b))

    runners = {
        "quorlan f.update(C)": lambda: np.asarray(held.update(next(pick)).solve(b)),
        "solve(A + C C', b)": refactor,
    }
    if sks is not None:
        base = sks.cholesky(a)

        def sks_update():
            f = base.copy()
            f.update_inplace(sp.csc_matrix(next(pick)))
            return f(b)

        runners["scikit-sparse update_inplace"] = sks_update
    return runners, held


def measure(job, name, n, nnz, runners, rounds, budget, rows, ours):
    for fn in runners.values():  # compilation and the first analysis stay out of every sample
        fn()
    timed = interleaved({k: python_timed(fn) for k, fn in runners.items()}, rounds, budget)
    for peer, (t, calls) in timed.items():
        row = {"job": job, "matrix": name, "n": n, "nnz": nnz, "call": peer, "ms": round(1e3 * t, 3),
               "calls": calls, "ours_vs_this": round(timed[ours][0] / t, 3)}
        rows.append(row)
        print(f"{job:7s} {name:28s} n={n:>7,} {peer:30s} {1e3 * t:10.2f} ms   quorlan option / this = "
              f"{timed[ours][0] / t:6.3f}   ({calls} calls)", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="small matrices, few rounds")
    parser.add_argument("--jobs", default="shift,aat,update", help="comma-separated: shift, aat, update")
    args = parser.parse_args()
    jobs = set(args.jobs.split(","))
    set_private_blas_threads(1)
    quorlan.set_blas_threads(1)
    facts = machine_facts()
    facts["scikit_sparse"] = getattr(sks, "__version__", None) if sks else None
    facts["jobs"] = sorted(jobs)
    print_facts(facts)
    print(f"scikit-sparse: {'installed' if sks else 'not installed (its column is skipped)'}")
    rounds, budget = (3, 0.2) if args.quick else (7, 1.0)

    rows = []
    grids = [("2-D Laplacian", 60, 2), ("3-D Laplacian", 12, 3)] if args.quick else \
        [("2-D Laplacian", 300, 2), ("3-D Laplacian", 30, 3)]
    for label, k, dim in grids if "shift" in jobs else ():
        a = laplacian(k, dim)
        b = np.random.default_rng(1).standard_normal(a.shape[0])
        measure("shift", f"{label} {k}^{dim}", a.shape[0], a.nnz, shift_runners(a, b), rounds, budget, rows,
                "quorlan solve(A, b, beta=)")

    products = [("grid incidence 60^2", incidence(60)), ("banded features", banded_features(2000, 20000))] \
        if args.quick else [("grid incidence 300^2", incidence(300)),
                            ("banded features", banded_features(20000, 200000))]
    for label, a in products if "aat" in jobs else ():
        b = np.random.default_rng(2).standard_normal(a.shape[0])
        measure("aat", f"{label} ({a.shape[0]}x{a.shape[1]})", a.shape[0], a.nnz, aat_runners(a, b), rounds,
                budget, rows, "quorlan cholesky_AAt")

    k_grid = 60 if args.quick else 300
    a = laplacian(k_grid, 2)
    b = np.random.default_rng(3).standard_normal(a.shape[0])
    for rank in (1, 8) if "update" in jobs else ():
        runners, held = update_runners(a, b, rank)
        measure("update", f"2-D Laplacian {k_grid}^2, k={rank}", a.shape[0], a.nnz, runners, rounds, budget,
                rows, "quorlan f.update(C)")
        held.release()

    csv_path, json_path = write_table(rows, facts, "factor_options")
    md_path = os.path.join(RESULTS, "factor_options.md")
    with open(md_path, "w") as f:
        f.write("| job | matrix | n | call | ms | quorlan option ÷ this |\n|---|---|---:|---|---:|---:|\n")
        for r in rows:
            f.write(f"| {r['job']} | {r['matrix']} | {r['n']:,} | {r['call']} | {r['ms']} | {r['ours_vs_this']} |\n")
    print("wrote", csv_path, json_path, md_path)
    plot(rows)


def plot(rows):
    plt = pyplot()
    if plt is None:
        return
    peers = [r for r in rows if not r["call"].startswith("quorlan")]
    labels = [f"{r['matrix']}\nvs {r['call']}" for r in peers]
    fig, ax = plt.subplots(figsize=(10, 0.45 * len(peers) + 1.5))
    ax.barh(range(len(peers)), [r["ours_vs_this"] for r in peers])
    ax.axvline(1.0, color="k", lw=0.8)
    ax.set_yticks(range(len(peers)), labels, fontsize=7)
    ax.set_xscale("log")
    ax.set_xlabel("quorlan option time ÷ peer time (below 1: quorlan faster)")
    ax.set_title("factor options: every call factors anew")
    fig.tight_layout()
    path = os.path.join(RESULTS, "factor_options.png")
    fig.savefig(path, dpi=110)
    print("wrote", path)


if __name__ == "__main__":
    main()
