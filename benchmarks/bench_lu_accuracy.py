"""Accuracy and speed of quorlan's LU solvers (KLU, UMFPACK) against SciPy's splu.

Two tables, each row printed as soon as it is measured:

- ``accuracy``: the residual ||A x - b||_inf / (||A||_inf ||x||_inf + ||b||_inf)
  of one solve, for KLU and UMFPACK with and without refinement
  (``refine=True`` and ``refine=False``; the default is True for UMFPACK, False for KLU) and for SciPy's
  ``splu`` (SuperLU, its defaults), on SciPy's smoke-test matrix (order 40,
  condition number about 720, transposed solve), a 3-D convection-diffusion
  matrix of order 27,000 (30^3) and a random circuit-like matrix of order
  50,000.
- ``timing``: factor + one solve (each solver's default refinement), in seconds (``quorlan.lu(A, solver=s).solve(b)``
  eagerly, caches cleared first; ``splu(A).solve(b)``), on circuit-like,
  2-D and 3-D convection-diffusion and Laplacian matrices of moderate order.

Writes benchmarks/results/lu_accuracy.md (both tables, Markdown).

    .venv/bin/python benchmarks/bench_lu_accuracy.py [--quick] [--only accuracy|timing]
"""

import argparse
import os
import sys
import time

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402
from jax.experimental import sparse as jsparse  # noqa: E402

import quorlan  # noqa: E402
import quorlan_cpp  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import RESULTS, laplacian  # noqa: E402


# ----------------------------------------------------------------------------
# Matrices
# ----------------------------------------------------------------------------

def smoke_test():
    """SciPy's test_linsolve smoke-test matrix: spdiags((d, 2d, d[::-1]), (-3, 0, 5)), n = 40."""
    n = 40
    d = np.arange(n) + 1.0
    return sp.spdiags((d, 2 * d, d[::-1]), (-3, 0, 5), n, n).tocsc()


def convection_diffusion(k, dim, peclet=50.0):
    """-Laplace(u) + w . grad(u) on a k^dim grid, central differences, w = (1, 1/2, 1/4) * peclet."""
    h = 1.0 / (k + 1)
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    c = sp.diags([-1.0, 1.0], [-1, 1], shape=(k, k)) * (h / 2)
    eye = sp.identity(k)
    w = [1.0, 0.5, 0.25]
    terms = []
    for axis in range(dim):
        ops = [eye] * dim
        ops[axis] = t + peclet * w[axis] * c
        m = ops[0]
        for o in ops[1:]:
            m = sp.kron(m, o)
        terms.append(m)
    a = sp.csc_matrix(sum(terms))
    a.sort_indices()
    return a


def circuit(n, seed=0):
    """A random circuit-like matrix: a resistor network with local wiring (about 3 edges per
    node, mostly to nearby nodes, 0.1% long wires; conductances over six decades), leaks to
    ground, unsymmetric controlled sources between nearby nodes and a few dense rows and
    columns (supply rails); node numbers shuffled."""
    rng = np.random.default_rng(seed)
    m = 3 * n
    i = rng.integers(0, n, m)
    j = (i + rng.geometric(0.3, m)) % n
    far = rng.random(m) < 0.001
    j[far] = rng.integers(0, n, far.sum())
    keep = i != j
    i, j = i[keep], j[keep]
    g = 10.0 ** rng.uniform(-3, 3, i.size)
    lap = sp.coo_matrix((np.concatenate([-g, -g]), (np.concatenate([i, j]), np.concatenate([j, i]))), shape=(n, n))
    deg = -np.asarray(lap.sum(axis=1)).ravel()
    diag = sp.diags(deg + 10.0 ** rng.uniform(-4, 0, n))
    k = n // 2
    si = rng.integers(0, n, k)
    sj = (si + rng.integers(-5, 6, k)) % n
    src = sp.coo_matrix((rng.normal(size=k) * 10.0 ** rng.uniform(-2, 2, k), (si, sj)), shape=(n, n))
    rails = 4
    ri = np.repeat(rng.integers(0, n, rails), n // 100)
    rj = rng.integers(0, n, ri.size)
    dense = sp.coo_matrix((rng.uniform(-1, 1, ri.size), (ri, rj)), shape=(n, n))
    a = (lap + diag + src + dense + dense.T).tocsr()
    perm = rng.permutation(n)
    a = sp.csc_matrix(a[perm][:, perm])
    a.sum_duplicates()
    a.sort_indices()
    return a


# ----------------------------------------------------------------------------
# Measurements
# ----------------------------------------------------------------------------

def residual(a, x, b, transpose=False):
    op = a.T if transpose else a
    r = op @ x - b
    return np.abs(r).max() / (spla.norm(op, np.inf) * np.abs(x).max() + np.abs(b).max())


def quorlan_x(a, b, solver, refine, transpose):
    return np.asarray(quorlan.solve(a, b, solver=solver, refine=refine, transpose=transpose))


def splu_x(a, b, transpose):
    return spla.splu(sp.csc_matrix(a)).solve(b, trans="T" if transpose else "N")


def accuracy(quick):
    k, n = (12, 5000) if quick else (30, 50_000)
    cases = [("SciPy smoke test (n=40), transposed", smoke_test(), True),
             (f"3-D convection-diffusion {k}^3", convection_diffusion(k, 3), False),
             (f"circuit-like, n={n:,}", circuit(n), False)]
    methods = [("KLU refine=True", lambda a, b, t: quorlan_x(a, b, "klu", True, t)),
               ("KLU refine=False (default)", lambda a, b, t: quorlan_x(a, b, "klu", False, t)),
               ("UMFPACK refine=True (default)", lambda a, b, t: quorlan_x(a, b, "umfpack", True, t)),
               ("UMFPACK refine=False", lambda a, b, t: quorlan_x(a, b, "umfpack", False, t)),
               ("splu", splu_x)]
    header = "| matrix | " + " | ".join(name for name, _ in methods) + " |"

    def row(case):
        label, a, transpose = case
        b = np.random.default_rng(1234).normal(size=a.shape[0])
        cells = [f"{residual(a, fn(a, b, transpose), b, transpose):.1e}" for fn in cold(methods)]
        return f"| {label} | " + " | ".join(cells) + " |"

    return table(header, "|---|" + "---|" * len(methods), cases, row)


def cold(methods):
    """Each method's function, with the extension's caches emptied before it runs."""
    for _, fn in methods:
        quorlan_cpp.clear_cache()
        yield fn


def table(header, separator, cases, row):
    """A Markdown table of one row per case, each printed as it finishes."""
    print(header, flush=True)
    rows = []
    for case in cases:
        rows.append(row(case))
        print(rows[-1], flush=True)
    return [header, separator] + rows


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def as_bcoo(a):
    return a if isinstance(a, jsparse.BCOO) else jsparse.BCOO.from_scipy_sparse(a)


def timing(quick):
    s = 2 if quick else 1
    cases = [("circuit-like", f"n={100_000 // s:,}", circuit(100_000 // s)),
             ("2-D convection-diffusion", f"{300 // s}^2", convection_diffusion(300 // s, 2)),
             ("3-D convection-diffusion", f"{20 // s}^3", convection_diffusion(20 // s, 3)),
             ("3-D convection-diffusion", f"{30 // s}^3", convection_diffusion(30 // s, 3)),
             ("3-D convection-diffusion", f"{40 // s}^3", convection_diffusion(40 // s, 3)),
             ("2-D Laplacian", f"{300 // s}^2", laplacian(300 // s, 2)),
             ("3-D Laplacian", f"{20 // s}^3", laplacian(20 // s, 3)),
             ("3-D Laplacian", f"{40 // s}^3", laplacian(40 // s, 3))]
    methods = [("KLU", lambda a, b: quorlan.lu(as_bcoo(a), solver="klu").solve(b).block_until_ready()),
               ("UMFPACK", lambda a, b: quorlan.lu(as_bcoo(a), solver="umfpack").solve(b).block_until_ready()),
               ("splu", lambda a, b: spla.splu(a).solve(b))]
    # Compile the eager paths for each (order, nnz) first, on a diagonal matrix of the same
    # sizes (its nnz entries summed on the diagonal), so that the table holds factor + solve only.
    for name, fn in methods[:2]:
        for _, _, a in cases:
            n, d = a.shape[0], np.arange(a.nnz) % a.shape[0]
            fn(jsparse.BCOO((np.ones(a.nnz), np.stack([d, d], 1)), shape=a.shape), np.ones(n))
    header = "| matrix | order | nnz | " + " | ".join(f"{name} (s)" for name, _ in methods) + " |"

    def row(case):
        family, size, a = case
        b = np.random.default_rng(0).normal(size=a.shape[0])
        cells = [f"{seconds(lambda: fn(a, b)):.2f}" for fn in cold(methods)]
        return f"| {family} | {size} | {a.nnz:,} | " + " | ".join(cells) + " |"

    return table(header, "|---|---|---|" + "---|" * len(methods), cases, row)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small matrices, for a check that it runs")
    parser.add_argument("--only", choices=["accuracy", "timing"])
    parser.add_argument("--out", default="lu_accuracy", help="file stem under benchmarks/results/")
    args = parser.parse_args()
    lines = []
    if args.only in (None, "accuracy"):
        lines += ["Residual ||Ax-b||_inf / (||A||_inf ||x||_inf + ||b||_inf):", ""] + accuracy(args.quick) + [""]
    if args.only in (None, "timing"):
        lines += ["Factor + one solve, seconds:", ""] + timing(args.quick) + [""]
    os.makedirs(RESULTS, exist_ok=True)
    path = os.path.join(RESULTS, f"{args.out}.md")
    with open(path, "w") as f:
        f.write("\n".join(lines))
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
