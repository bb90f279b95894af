"""KLU refactorization with remembered pivots, and UMFPACK's strategy chosen from the pattern.

Three tables, each row printed as soon as it is measured:

- ``klu``: the factorization of new values of a cached pattern (``quorlan.lu(A, solver="klu")``,
  eager, until its token is ready), median over a sequence of value arrays, with
  ``quorlan_ext.set_klu_refactor`` off and on; how many of them klu_refactor kept; the worst
  bare residual ||A x - b||_inf / (||A||_inf ||x||_inf + ||b||_inf) of one solve without
  refinement, and SciPy's splu's on the same matrices. Sequences: a circuit-like matrix of
  order 10^5 whose conductances drift (each entry times exp(0.2 N(0, 1))), and 2-D
  convection-diffusion 300^2 with the Peclet number rising 10 % per step.
- ``umfpack``: with ``quorlan_ext.set_umfpack_strategy`` "auto" and "pattern": the strategy
  UMFPACK took, nnz(L) + nnz(U) (umfpack_dl_get_lunz), the factorization of a second value
  array of the cached pattern, and the bare residual against splu's.
- ``rss``: peak resident memory of a child process that factors and solves the 3-D
  Laplacian 40^3 with UMFPACK under each strategy.

Writes benchmarks/results/lu_refactor.csv and .json (with the machine facts, the BLAS named).

    .venv/bin/python benchmarks/bench_lu_refactor.py [--quick]
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

import quorlan  # noqa: E402
import quorlan_cpp  # noqa: E402
import quorlan_ext  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_lu_accuracy import circuit, convection_diffusion, residual  # noqa: E402
from common import laplacian, machine_facts, print_facts, set_private_blas_threads, write_table  # noqa: E402


def circuit_sequence(n, steps, seed=7):
    a = circuit(n)
    rng = np.random.default_rng(seed)
    out = [a]
    for _ in range(steps):
        b = a.copy()
        b.data = a.data * np.exp(0.2 * rng.normal(size=a.nnz))
        out.append(b)
    return out


def convection_sequence(k, steps):
    return [convection_diffusion(k, 2, peclet=50.0 * (1 + 0.1 * i)) for i in range(steps + 1)]


def timed_factor(a, solver):
    start = time.perf_counter()
    f = quorlan.lu(a, solver=solver)
    jax.block_until_ready(f.token)
    return time.perf_counter() - start, f


def bare_residual(f, a, b):
    return residual(a, np.asarray(f.solve(b, refine=False)), b)


def splu_residual(a, b):
    return residual(a, spla.splu(sp.csc_matrix(a)).solve(b), b)


def klu_rows(label, sequence):
    b = np.random.default_rng(1234).normal(size=sequence[0].shape[0])
    reference = max(splu_residual(a, b) for a in sequence[1:])
    for on in (False, True):
        quorlan_ext.set_klu_refactor(on)
        quorlan_cpp.clear_cache()
        timed_factor(sequence[0], "klu")  # the analysis and the first pivots
        kept = quorlan_ext.klu_refactorizations()
        times, residuals = [], []
        for a in sequence[1:]:
            t, f = timed_factor(a, "klu")
            times.append(t)
            residuals.append(bare_residual(f, a, b))
        yield {"table": "klu", "matrix": label, "refactor": on, "factor_s": statistics.median(times),
               "refactor_kept": f"{quorlan_ext.klu_refactorizations() - kept}/{len(times)}",
               "residual": max(residuals), "splu_residual": reference}


def csc_fill(a):
    m = sp.csc_matrix(a)
    m.sort_indices()
    return quorlan_ext.umfpack_fill(m.indptr.astype(np.int64), m.indices.astype(np.int64), m.data)


def umfpack_rows(label, first, second):
    b = np.random.default_rng(1234).normal(size=first.shape[0])
    reference = splu_residual(second, b)
    for strategy in ("auto", "pattern"):
        quorlan_ext.set_umfpack_strategy(strategy)
        quorlan_cpp.clear_cache()
        fill = csc_fill(second)
        timed_factor(first, "umfpack")  # the analysis
        times = []
        for r in range(3):  # values the numeric cache has not seen, each time
            a = second.copy()
            a.data = second.data * (1.0 + 1e-9 * r)
            t, f = timed_factor(a, "umfpack")
            times.append(t)
        yield {"table": "umfpack", "matrix": label, "strategy": strategy, "used": fill["strategy"],
               "lu_nnz": fill["lnz"] + fill["unz"], "factor_s": min(times),
               "residual": bare_residual(f, a, b), "splu_residual": reference}


def rss_child(strategy, k):
    """Runs in a child: factor and solve the 3-D Laplacian k^3 under `strategy`; prints peak RSS in MB."""
    quorlan_ext.set_umfpack_strategy(strategy)
    a = laplacian(k, 3)
    f = quorlan.lu(a, solver="umfpack")
    np.asarray(f.solve(np.ones(a.shape[0]), refine=False))
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)


def rss_rows(k):
    for strategy in ("auto", "pattern"):
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--rss-child", strategy, str(k)],
                             capture_output=True, text=True, check=True, cwd="/")
        yield {"table": "rss", "matrix": f"3-D Laplacian {k}^3", "strategy": strategy,
               "peak_rss_mb": float(out.stdout.split()[-1])}


def show(row):
    cells = []
    for key, value in row.items():
        if isinstance(value, float):
            value = f"{value:.3g}"
        cells.append(f"{key}={value}")
    print("  ".join(cells), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="smaller matrices")
    parser.add_argument("--rss-child", nargs=2, metavar=("STRATEGY", "K"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rss_child:
        rss_child(args.rss_child[0], int(args.rss_child[1]))
        return

    facts = machine_facts()
    set_private_blas_threads(1)
    print_facts(facts)
    n, k, k3, steps = (10_000, 60, 20, 3) if args.quick else (100_000, 300, 40, 5)
    rows = []
    circuits = circuit_sequence(n, steps)
    convections = convection_sequence(k, steps)
    groups = [klu_rows(f"circuit-like n={n:,}", circuits),
              klu_rows(f"convection-diffusion {k}^2", convections),
              umfpack_rows(f"convection-diffusion {k}^2", convections[0], convections[1]),
              umfpack_rows(f"circuit-like n={n:,}", circuits[0], circuits[1]),
              rss_rows(k3)]
    try:
        for group in groups:
            for row in group:
                show(row)
                rows.append(row)
    finally:
        quorlan_ext.set_klu_refactor(True)
        quorlan_ext.set_umfpack_strategy("pattern")
    csv_path, _ = write_table(rows, facts, "lu_refactor")
    print(f"wrote {csv_path}")


if __name__ == "__main__":
    main()
