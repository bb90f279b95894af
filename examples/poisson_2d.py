"""Solve a 2-D Poisson problem with CHOLMOD inside a jitted JAX function.

Prints the size, the relative residual, the solve time (cached analysis and
factorization after the first call) and which BLAS the process loaded.
"""

import sys
import time

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from jax.experimental import sparse as jsparse  # noqa: E402

import quorlan  # noqa: E402


def laplacian_2d(k):
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    eye = sp.identity(k)
    return (sp.kron(t, eye) + sp.kron(eye, t)).tocoo()


def main(k=300):
    a = laplacian_2d(k)
    upper = sp.triu(a).tocsr()  # CHOLMOD needs the upper triangle only (the full matrix works too)
    n = k * k
    b = jnp.asarray(np.random.default_rng(0).standard_normal(n))

    matrix = jsparse.BCOO.from_scipy_sparse(upper)
    solve = jax.jit(quorlan.solve)  # n and the pattern come from the BCOO

    start = time.perf_counter()
    x = solve(matrix, b).block_until_ready()
    first = time.perf_counter() - start
    start = time.perf_counter()
    x = solve(matrix, b).block_until_ready()
    again = time.perf_counter() - start

    residual = np.linalg.norm(a.tocsr() @ np.asarray(x) - np.asarray(b)) / np.linalg.norm(b)
    print(f"2-D Poisson, {k} x {k} grid: n = {n}, nnz(upper) = {upper.nnz}")
    print(f"relative residual |Ax - b| / |b| = {residual:.3e}")
    print(f"first call {first * 1e3:.1f} ms (compile, analyse, factor), repeat {again * 1e3:.2f} ms")
    print("BLAS loaded:", ", ".join(quorlan.blas_libraries()) or "none found")
    print("BLAS:", quorlan.blas_vendor(), "threads:", quorlan.blas_threads())
    return 0 if residual < 1e-10 else 1


if __name__ == "__main__":
    sys.exit(main(*(int(v) for v in sys.argv[1:])))
