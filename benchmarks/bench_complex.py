"""Complex matrices: quorlan's KLU, UMFPACK and CHOLMOD against SciPy's complex splu, and against their real twins.

Matrices: a 2-D and a 3-D damped Helmholtz operator (Laplacian - k^2 I + i
sigma I; complex symmetric, not Hermitian) for the LU solvers, and a 2-D
magnetic Laplacian (Hermitian positive definite: off-diagonal entries
-e^(i theta), shifted) for CHOLMOD. SciPy has no complex Cholesky, so
CHOLMOD's peer is splu of the full Hermitian matrix.

Per row, median seconds from interleaved rounds (benchmarks/common.py):
- factor + solve: a jitted ``quorlan.solve(A, b, solver=s)`` from a BCOO
  whose values change every call (so every call factors; the refinement step
  UMFPACK takes by default included), and ``splu(A).solve(b)``;
- held solve: a jitted ``f.solve(b)`` of ``f = quorlan.lu(A, solver=s)``
  (``quorlan.cholesky``) and ``splu``'s ``solve(b)``;
- the same quorlan factor + solve on the real twin of the matrix (its real
  parts on the same pattern), for what complex arithmetic costs;
- the relative residual of quorlan's solve.

Writes benchmarks/results/complex.csv/.json and complex.md, and complex.png
(factor + solve time of each solver against the order).

    .venv/bin/python benchmarks/bench_complex.py [--quick]
"""

import argparse
import itertools
import os
import sys

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402
from jax.experimental import sparse as jsparse  # noqa: E402

import quorlan  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (RESULTS, interleaved, laplacian, machine_facts, print_facts, python_timed,  # noqa: E402
                    set_private_blas_threads, write_table)


def helmholtz(k, dim):
    a = laplacian(k, dim)
    shift = (2.0 if dim == 2 else 3.0) * (1 - np.cos(np.pi * 7 / (k + 1)))  # a few eigenvalues pass zero
    return sp.csc_matrix(a.astype(complex) - (shift - 0.05j) * sp.identity(a.shape[0]))


def magnetic(k):
    """2-D Laplacian whose couplings carry a phase e^(i theta(x, y)): Hermitian, shifted positive definite."""
    n = k * k
    idx = np.arange(n).reshape(k, k)
    rows, cols, vals = [], [], []
    for di, dj in ((0, 1), (1, 0)):
        a, b = idx[: k - di, : k - dj].ravel(), idx[di:, dj:].ravel()
        theta = 0.3 * (a % k) * dj - 0.2 * (a // k) * di
        rows += [a, b]
        cols += [b, a]
        vals += [-np.exp(1j * theta), -np.exp(-1j * theta)]
    off = sp.csc_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))), shape=(n, n))
    return sp.csc_matrix(off + 4.05 * sp.identity(n))


def cases(quick):
    # SciPy's splu (its defaults) takes 40 s on the 2-D Helmholtz matrix of order 120^2 here: the
    # orders stay where the peer finishes in seconds.
    sizes2 = (40, 60) if quick else (40, 60, 90)
    sizes3 = (10,) if quick else (10, 14)
    for k in sizes2:
        yield f"helmholtz 2-D {k}^2", helmholtz(k, 2), ("klu", "umfpack")
    for k in sizes3:
        yield f"helmholtz 3-D {k}^3", helmholtz(k, 3), ("klu", "umfpack")
    for k in sizes2 + ((150,) if not quick else ()):
        yield f"magnetic 2-D {k}^2", magnetic(k), ("cholmod",)


def factor_of(a, solver):
    if solver == "cholmod":
        return quorlan.cholesky(sp.triu(a, format="csc"))
    return quorlan.lu(a, solver=solver)


def given(a, solver):
    return sp.triu(a, format="coo") if solver == "cholmod" else a.tocoo()


def jitted_solve(a, solver):
    """solve(b) of a jitted program from triplets, with new values every call (a relative change of 1e-13), so every call factors."""
    m = given(a, solver)
    indices = np.stack([m.row, m.col], axis=1).astype(np.int32)
    program = jax.jit(lambda v, b: quorlan.solve(jsparse.BCOO((v, indices), shape=m.shape), b, solver=solver))
    counter = itertools.count(1)
    return lambda b: program(m.data * (1 + 1e-13 * next(counter)), b)


def row_of(name, a, solver, b, rounds, budget):
    n = a.shape[0]
    real = a.copy()
    real.data = np.real(real.data).copy()
    if solver == "cholmod":
        real = sp.csc_matrix(real + 0.5 * sp.identity(n))  # the real parts' shift keeps it positive definite
    complex_solve, real_solve = jitted_solve(a, solver), jitted_solve(real, solver)
    held = factor_of(a, solver)
    held_solve = jax.jit(lambda f, b: f.solve(b))
    jax.block_until_ready(held_solve(held, b))
    lu = spla.splu(a)
    runners = {
        "quorlan factor+solve": python_timed(lambda: jax.block_until_ready(complex_solve(b))),
        "quorlan real twin": python_timed(lambda: jax.block_until_ready(real_solve(b.real))),
        "splu factor+solve": python_timed(lambda: spla.splu(a).solve(b)),
        "quorlan held solve": python_timed(lambda: jax.block_until_ready(held_solve(held, b))),
        "splu solve": python_timed(lambda: lu.solve(b)),
    }
    med = {k: v[0] for k, v in interleaved(runners, rounds, budget).items()}
    x = np.asarray(held.solve(b))
    residual = np.abs(a @ x - b).max() / (abs(a).sum(axis=1).max() * np.abs(x).max() + np.abs(b).max())
    held.release()
    return {
        "matrix": name, "n": n, "nnz": a.nnz, "solver": solver,
        "factor_solve_s": med["quorlan factor+solve"], "splu_factor_solve_s": med["splu factor+solve"],
        "factor_solve_vs_splu": med["quorlan factor+solve"] / med["splu factor+solve"],
        "held_solve_s": med["quorlan held solve"], "splu_solve_s": med["splu solve"],
        "held_solve_vs_splu": med["quorlan held solve"] / med["splu solve"],
        "real_twin_factor_solve_s": med["quorlan real twin"],
        "complex_vs_real": med["quorlan factor+solve"] / med["quorlan real twin"],
        "residual": residual,
    }


COLUMNS = [("matrix", "{}"), ("n", "{}"), ("solver", "{}"), ("factor_solve_s", "{:.4f}"),
           ("splu_factor_solve_s", "{:.4f}"), ("factor_solve_vs_splu", "{:.3g}"), ("held_solve_s", "{:.5f}"),
           ("splu_solve_s", "{:.5f}"), ("held_solve_vs_splu", "{:.3g}"), ("complex_vs_real", "{:.2f}"),
           ("residual", "{:.1e}")]


def line(row):
    return "| " + " | ".join(fmt.format(row[k]) for k, fmt in COLUMNS) + " |"


def plot(rows, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib not installed: no plot")
        return
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for (family, solver), group in itertools.groupby(
            sorted(rows, key=lambda r: (r["matrix"].rsplit(" ", 1)[0], r["solver"], r["n"])),
            key=lambda r: (r["matrix"].rsplit(" ", 1)[0], r["solver"])):
        group = list(group)
        ax.loglog([r["n"] for r in group], [r["factor_solve_s"] for r in group], "o-", label=f"{solver}, {family}")
        ax.loglog([r["n"] for r in group], [r["splu_factor_solve_s"] for r in group], "x--",
                  label=f"splu, {family}" if solver != "cholmod" else f"splu (full), {family}")
    ax.set_xlabel("order n")
    ax.set_ylabel("factor + solve, median seconds")
    ax.set_title("Complex matrices: quorlan against SciPy's splu")
    ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print("plot:", path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--budget", type=float, default=0.4, help="seconds per runner per round")
    args = parser.parse_args()
    set_private_blas_threads(1)  # SciPy's own OpenBLAS, one thread like the BLAS SuiteSparse calls here
    facts = machine_facts()
    print_facts(facts)
    print("| " + " | ".join(k for k, _ in COLUMNS) + " |")
    print("|" + "---|" * len(COLUMNS))
    rows = []
    rng = np.random.default_rng(0)
    for name, a, solvers in cases(args.quick):
        b = rng.standard_normal(a.shape[0]) + 1j * rng.standard_normal(a.shape[0])
        for solver in solvers:
            rows.append(row_of(name, a, solver, b, args.rounds, args.budget))
            print(line(rows[-1]), flush=True)
    os.makedirs(RESULTS, exist_ok=True)
    write_table(rows, facts, "complex")
    with open(os.path.join(RESULTS, "complex.md"), "w") as out:
        out.write("| " + " | ".join(k for k, _ in COLUMNS) + " |\n|" + "---|" * len(COLUMNS) + "\n")
        out.write("\n".join(line(r) for r in rows) + "\n")
    plot(rows, os.path.join(RESULTS, "complex.png"))


if __name__ == "__main__":
    main()
