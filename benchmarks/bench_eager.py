"""Eager calls against the same calls inside jax.jit, on the same data.

Run on demand:  .venv/bin/python benchmarks/bench_eager.py [--quick]

What a SciPy user writes, `quorlan.solve(A, b)` with A a SciPy CSR matrix and
b a NumPy array, or the same with A a BCOO, called again and again without
jax.jit, is timed against `jax.jit(quorlan.solve)(A_bcoo, b)` with the BCOO
made once. The matrices are given in full (both triangles, as assemblers
write them), so CHOLMOD's eager calls also pay the host check of the
triangles. Every call after the first finds its analysis and factorization in
the extension's caches (same pattern, same values), so what is measured is
the triangular solve (or the cached ln det) plus everything around the custom
call: the part eager calls used to multiply.

Matrices: 2-D Laplacian 10^2 (n=100), 3-D Laplacian 10^3 (n=1,000), 2-D
Laplacian 300^2, and linear elasticity on a tetrahedral mesh of the unit cube
clamped on one face (n=13,872; assembled with scikit-fem, else a 3-D
Laplacian 24^3 of similar order). Ratio: eager time / jitted time.

Two jitted references: the JAX b made once (`jnp.asarray(b)`, no transfer in
the timed call), and the same b the eager call gets (the "same data"
column): for SciPy input a NumPy b, which the jitted call then puts on the
device too. They differ only for SciPy solves; elsewhere the second is the
first. Writes results/bench_eager.csv and .json.
"""

import functools
import sys

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from jax.experimental import sparse as jsparse  # noqa: E402

import quorlan  # noqa: E402
from common import interleaved, laplacian, machine_facts, print_facts, python_timed, write_table  # noqa: E402


def elasticity():
    """Linear elasticity (P1 tetrahedra, unit cube refined 4 times, clamped at x = 0), or None without scikit-fem."""
    try:
        from skfem import Basis, ElementTetP1, ElementVector, MeshTet, asm
        from skfem.models.elasticity import lame_parameters, linear_elasticity
    except ImportError:
        return None
    basis = Basis(MeshTet().refined(4), ElementVector(ElementTetP1()))
    k = asm(linear_elasticity(*lame_parameters(1e3, 0.3)), basis)
    free = basis.complement_dofs(basis.get_dofs(lambda x: np.isclose(x[0], 0.0)))
    return sp.csr_matrix(k[free][:, free])


def matrices(quick):
    yield "2-D Laplacian 10^2", laplacian(10, 2).tocsr()
    yield "3-D Laplacian 10^3", laplacian(10, 3).tocsr()
    if quick:
        return
    yield "2-D Laplacian 300^2", laplacian(300, 2).tocsr()
    k = elasticity()
    if k is not None:
        yield "elasticity (scikit-fem)", k
    else:
        print("scikit-fem is not installed: a 3-D Laplacian 24^3 stands in for the elasticity matrix")
        yield "3-D Laplacian 24^3", laplacian(24, 3).tocsr()


def blocked(fn):
    return lambda: jax.block_until_ready(fn())


def calls(op, solver, a, kind):
    """The eager call of `op` on matrix `a` given as `kind` ("scipy" or "bcoo"), and its jitted references.

    Returns (eager, jitted with the JAX b, jitted with the eager call's b or None when that is the JAX b).
    """
    b = np.random.default_rng(0).standard_normal(a.shape[0])
    a_bcoo, b_jax = jsparse.BCOO.from_scipy_sparse(a), jnp.asarray(b)
    given, rhs = (a, b) if kind == "scipy" else (a_bcoo, b_jax)
    if op == "solve":
        fn = functools.partial(quorlan.solve, solver=solver)
        jitted = jax.jit(fn)
        same_data = blocked(lambda: jitted(a_bcoo, rhs)) if rhs is not b_jax else None
        return blocked(lambda: fn(given, rhs)), blocked(lambda: jitted(a_bcoo, b_jax)), same_data
    fn = functools.partial(quorlan.logdet, solver=solver)
    jitted = jax.jit(fn)
    return blocked(lambda: fn(given)), blocked(lambda: jitted(a_bcoo)), None


def main():
    quick = "--quick" in sys.argv[1:]
    facts = machine_facts()
    print_facts(facts)
    rows = []
    header = f"{'matrix':<26} {'n':>7} {'nnz':>9} {'input':<6} {'solver':<8} {'op':<7} " \
             f"{'eager (ms)':>11} {'jitted (ms)':>12} {'ratio':>6} {'same b (ms)':>12} {'ratio':>6}"
    print(header)
    for name, a in matrices(quick):
        for solver in ("cholmod", "umfpack"):
            for kind in ("scipy", "bcoo"):
                for op in ("solve", "logdet"):
                    eager, jitted, same_data = calls(op, solver, a, kind)
                    runners = {"eager": python_timed(eager), "jitted": python_timed(jitted)}
                    if same_data is not None:
                        runners["same_data"] = python_timed(same_data)
                    times = interleaved(runners, rounds=5, round_budget=0.2)
                    row = {"matrix": name, "n": a.shape[0], "nnz": a.nnz, "input": kind, "solver": solver,
                           "op": op, "eager_ms": 1e3 * times["eager"][0], "jitted_ms": 1e3 * times["jitted"][0]}
                    row["ratio"] = row["eager_ms"] / row["jitted_ms"]
                    row["same_data_ms"] = 1e3 * times["same_data" if same_data is not None else "jitted"][0]
                    row["same_data_ratio"] = row["eager_ms"] / row["same_data_ms"]
                    rows.append(row)
                    print(f"{name:<26} {row['n']:>7} {row['nnz']:>9} {kind:<6} {solver:<8} {op:<7} "
                          f"{row['eager_ms']:>11.3f} {row['jitted_ms']:>12.3f} {row['ratio']:>6.2f} "
                          f"{row['same_data_ms']:>12.3f} {row['same_data_ratio']:>6.2f}", flush=True)
    paths = write_table(rows, facts, "bench_eager")
    print("wrote", ", ".join(paths))


if __name__ == "__main__":
    main()
