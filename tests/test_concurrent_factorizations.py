"""Many threads factoring and solving at once, each answer checked.

Every thread has its own supernodal matrix (so BLAS runs in all of them at
once) and alternates refactors with new values, cache-hit solves and batched
solves; with several BLAS threads allowed, concurrent calls share them out.
"""

import concurrent.futures as cf
import os

import jax
import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import quorlan
import quorlan_cpp
import quorlan_ext
from conftest import coo, f64, poisson_2d

ROUNDS = 6
THREADS = max(2, min(8, len(os.sched_getaffinity(0))))


def compiled(op, results, **attrs):
    call = jax.ffi.ffi_call(quorlan.target_name(op), results)
    attrs = {k: np.int64(v) for k, v in attrs.items()}
    return jax.jit(lambda *xs: call(*xs, **attrs))


@pytest.fixture(params=[1, 4], ids=["one-blas-thread", "four-blas-threads"])
def supernodal(request):
    # The package's thread rule would give CHOLMOD's own calls one BLAS thread
    # whatever the setting: off, the calls share the setting with their BLAS.
    before = quorlan.blas_threads()
    quorlan_ext.set_thread_rule(request.param == 1)
    quorlan.set_blas_threads(request.param)
    quorlan_cpp.set_supernodal(2)
    quorlan_cpp.clear_cache()
    yield
    quorlan_ext.set_thread_rule(True)
    quorlan.set_blas_threads(before)
    quorlan_cpp.set_supernodal(1)
    quorlan_cpp.clear_cache()


class Oracle:
    """SuperLU's solution and ln det of a + shift I: single-threaded, unlike NumPy's dense solver."""

    def __init__(self, a, shift):
        self.lu = spla.splu((a + shift * sp.identity(a.shape[0])).tocsc())

    def solve(self, b):
        return self.lu.solve(b)

    def logdet(self):
        return float(np.sum(np.log(np.abs(self.lu.U.diagonal()))))


def worker(seed):
    k = 18 + seed  # a pattern per thread
    a = poisson_2d(k)
    n = k * k
    ai, aj, ax = coo(a, upper=True)
    diag = ai == aj
    rng = np.random.default_rng(seed)
    solve = compiled("solve_f64", f64((n,)), mode=0)
    logdet = compiled("logdet_f64", f64(()), n=n)
    batched = compiled("solve_batched_f64", f64((3, n, 2)), mode=0)
    for r in range(ROUNDS):
        shift = 0.1 + rng.random()
        values = ax + diag * shift
        oracle = Oracle(a, shift)
        b = rng.standard_normal(n)
        want = oracle.solve(b)
        np.testing.assert_allclose(logdet(ai, aj, values), oracle.logdet(), rtol=1e-10)
        for _ in range(3):  # cache hits
            np.testing.assert_allclose(solve(ai, aj, values, b), want, rtol=1e-9, atol=1e-12)
        shifts = shift + np.arange(3)
        bs = rng.standard_normal((3, n, 2))
        xs = batched(ai, aj, ax[None, :] + diag[None, :] * shifts[:, None], bs)
        for m in range(3):
            np.testing.assert_allclose(xs[m], Oracle(a, shifts[m]).solve(bs[m]), rtol=1e-9, atol=1e-12)


def test_concurrent_refactors_and_solves_are_right(supernodal):
    with cf.ThreadPoolExecutor(max_workers=THREADS) as pool:
        for future in [pool.submit(worker, seed) for seed in range(THREADS)]:
            future.result()
