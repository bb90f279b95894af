"""CHOLMOD's new value arrays factored into the storage of the factorization a full cache replaces.

When a pattern's numeric cache is full and nothing else holds its oldest entry,
the next new value array is factored into that entry's arrays instead of a
fresh copy of the analysis. Nothing may change but the speed: results bit for
bit those of a fresh factorization, a factorization that anything else holds
(a token, a call in progress, another thread) never overwritten, and the
cache left consistent when a factorization in reused storage fails.

The oracle of "bit for bit" is the same target after clear_cache, which factors
into a fresh copy; NumPy's dense solve checks that both are right.
"""

import concurrent.futures
import threading

import jax
import numpy as np
import pytest

import quorlan
import quorlan_cpp
import quorlan_ext
from conftest import INTERNAL, coo, f64, fresh_triplets, i64, poisson_2d

K = 12  # 2-D grid: order 144, several supernodes
N = K * K


@pytest.fixture
def capacity():
    """Sets CHOLMOD's numeric-cache capacity for one test, restoring the default after."""
    yield quorlan_cpp.set_num_cache_size
    quorlan_cpp.set_num_cache_size(8)


def reused():
    return quorlan_ext.cache_info()["cholmod"]["reused_storage"]


def cached():
    return quorlan_ext.cache_info()["cholmod"]["cached"]


class Family:
    """Value arrays of one fresh pattern: the Laplacian plus s times the identity."""

    def __init__(self, k=K):
        a = poisson_2d(k).toarray()
        self.n = a.shape[0]
        ai, aj, ax = coo(a, upper=True)
        self.ai, self.aj, self.base = fresh_triplets(ai, aj, ax)
        # s on each diagonal triplet of the matrix, not on the explicit zeros appended at (0, 0)
        self.diagonal = np.zeros(len(self.base))
        self.diagonal[:len(ax)] = ai == aj
        self.b = np.random.default_rng(k).standard_normal(self.n)
        self._a = a

    def values(self, s):
        return self.base + s * self.diagonal

    def dense(self, s):
        return self._a + s * np.eye(self.n)

    def assert_solves(self, x, s):
        # The residual, not a dense solve: NumPy's threaded LAPACK crawls on a busy machine.
        np.testing.assert_allclose(self.dense(s) @ x, self.b, rtol=0, atol=1e-10 * np.abs(self.b).max())


_solve_call = jax.ffi.ffi_call(quorlan.target_name("solve_f64"), f64((N,)))
_logdet_call = jax.ffi.ffi_call(quorlan.target_name("logdet_f64"), f64(()))
_factor_call = jax.ffi.ffi_call(quorlan.target_name("factor_f64"), i64((2,)))
_token_solve_call = jax.ffi.ffi_call(quorlan.target_name("solve_factor_f64"), f64((N,)))
solve_jit = jax.jit(lambda ai, aj, ax, b: _solve_call(ai, aj, ax, b, mode=np.int64(0)))
logdet_jit = jax.jit(lambda ai, aj, ax: _logdet_call(ai, aj, ax, n=np.int64(N)))
factor_jit = jax.jit(lambda ai, aj, ax: _factor_call(ai, aj, ax, n=np.int64(N)))
token_solve_jit = jax.jit(lambda t, b: _token_solve_call(t, b, mode=np.int64(0)))


def solve(f, s):
    return np.asarray(solve_jit(f.ai, f.aj, f.values(s), f.b))


def logdet(f, s):
    return float(logdet_jit(f.ai, f.aj, f.values(s)))


def expect_failure(message, fn, *args):
    """`fn` must fail with code 13 and exactly `message`. A jitted function called before
    raises from JAX's fast dispatch path (ValueError), a first call a JaxRuntimeError."""
    with pytest.raises((jax.errors.JaxRuntimeError, ValueError)) as info:
        jax.block_until_ready(fn(*args))
    assert str(info.value) == f"{INTERNAL}: {message}"


def fresh_results(f, shifts):
    """{s: (x, ln det)} each from a factorization into a fresh copy of the analysis."""
    out = {}
    for s in shifts:
        quorlan_cpp.clear_cache()
        out[s] = (solve(f, s), logdet(f, s))
    quorlan_cpp.clear_cache()
    return out


# ----------------------------------------------------------------------------
# Same results, fewer copies
# ----------------------------------------------------------------------------

@pytest.mark.parametrize("cap", [1, 2, 3])
def test_a_loop_of_new_values_refactors_in_place_with_fresh_results(factor_kind, capacity, cap):
    capacity(cap)
    f = Family()
    shifts = [0.5 * i for i in range(2 * cap + 4)]
    want = fresh_results(f, shifts)
    start = reused()
    for s in shifts:
        x, ld = solve(f, s), logdet(f, s)  # the ln det of the same values is a cache hit
        np.testing.assert_array_equal(x, want[s][0])
        assert ld == want[s][1]
        f.assert_solves(x, s)
        np.testing.assert_allclose(ld, np.linalg.slogdet(f.dense(s))[1], rtol=1e-12)
    # The first `cap` fill the cache; every later one takes the oldest entry's storage.
    assert reused() - start == len(shifts) - cap


def test_below_capacity_nothing_is_reused(capacity):
    capacity(8)
    f = Family()
    start = reused()
    for s in range(8):
        logdet(f, float(s))
    assert reused() == start
    logdet(f, 8.0)
    assert reused() == start + 1


def test_the_numpy_entry_points_reuse_too(capacity):
    capacity(1)
    f = Family()
    want = fresh_results(f, [1.0, 2.0, 3.0])
    start = reused()
    for s in (1.0, 2.0, 3.0):
        np.testing.assert_array_equal(quorlan_cpp.solve_np(f.ai, f.aj, f.values(s), f.b, 0), want[s][0])
    assert quorlan_cpp.logdet_np(f.ai, f.aj, f.values(3.0), f.n) == want[3.0][1]
    assert reused() - start == 2


# ----------------------------------------------------------------------------
# Held factorizations are never overwritten
# ----------------------------------------------------------------------------

@pytest.mark.parametrize("cap", [1, 2])
def test_a_held_victim_is_copied_around_and_keeps_solving(factor_kind, capacity, cap):
    capacity(cap)
    f = Family()
    want = fresh_results(f, [0.0])[0.0][0]
    token = np.asarray(factor_jit(f.ai, f.aj, f.values(0.0)))  # held and cached
    start = reused()
    for i in range(1, 12):
        logdet(f, float(i))
        np.testing.assert_array_equal(np.asarray(token_solve_jit(token, f.b)), want)
    # Only the first replacement meets the held entry; it is copied around, the rest reuse.
    assert reused() - start == 11 - cap
    quorlan_ext.release_factor("cholmod", int(token[0]))


def test_a_factor_object_of_the_victim_stays_right(capacity):
    capacity(1)
    f = Family()
    a0 = quorlan.cholesky(quorlan.from_triplets(f.ai, f.aj, f.values(0.0), f.n))
    x0 = np.asarray(a0.solve(f.b))
    for i in range(1, 8):
        logdet(f, float(i))
    np.testing.assert_array_equal(np.asarray(a0.solve(f.b)), x0)
    f.assert_solves(x0, 0.0)


# ----------------------------------------------------------------------------
# Failures in reused storage
# ----------------------------------------------------------------------------

def test_not_positive_definite_values_in_reused_storage_leave_the_cache_consistent(factor_kind, capacity):
    capacity(1)
    f = Family()
    want = fresh_results(f, [1.0, 2.0])
    solve(f, 1.0)
    start_reused, start_cached = reused(), cached()
    bad = -10.0  # shifts the Laplacian's spectrum (0, 8) below zero
    expect_failure("quorlan: matrix is not positive definite (failure at column 0)", logdet, f, bad)
    # The failed array took the victim's storage: the entry is gone, nothing half-made is cached.
    assert cached() == start_cached - 1
    assert reused() == start_reused
    for s in (1.0, 2.0, 1.0):
        np.testing.assert_array_equal(solve(f, s), want[s][0])
        assert logdet(f, s) == want[s][1]
    assert cached() == start_cached


def test_refused_values_cost_the_cache_nothing(capacity, factor_count):
    capacity(1)
    f = Family()
    logdet(f, 1.0)
    values = f.values(1.0).copy()
    values[0] = np.nan
    made = factor_count()
    expect_failure("quorlan: matrix has a non-finite value (NaN or Inf) at row 0, column 0",
                   logdet_jit, f.ai, f.aj, values)
    logdet(f, 1.0)  # still cached: NaN is refused before any storage is taken
    assert factor_count() == made


# ----------------------------------------------------------------------------
# Many threads
# ----------------------------------------------------------------------------

class Targets:
    """The solve, token solve, factor and ln det targets jitted once for order n."""

    def __init__(self, n):
        def call(op, shape):
            return jax.ffi.ffi_call(quorlan.target_name(op), shape)
        solve, token, factor, ld = (call("solve_f64", f64((n,))), call("solve_factor_f64", f64((n,))),
                                    call("factor_f64", i64((2,))), call("logdet_f64", f64(())))
        self.solve = jax.jit(lambda ai, aj, ax, b: solve(ai, aj, ax, b, mode=np.int64(0)))
        self.token_solve = jax.jit(lambda t, b: token(t, b, mode=np.int64(0)))
        self.factor = jax.jit(lambda ai, aj, ax: factor(ai, aj, ax, n=np.int64(n)))
        self.logdet = jax.jit(lambda ai, aj, ax: ld(ai, aj, ax, n=np.int64(n)))


def run_threads(job, threads):
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        for done in [pool.submit(job, seed) for seed in range(threads)]:
            done.result()


@pytest.mark.parametrize("cap", [1, 2])
def test_concurrent_new_values_and_held_tokens_stay_right(factor_kind, capacity, cap):
    capacity(cap)
    f = Family(k=20)  # order 400: factorizations long enough to overlap
    t = Targets(f.n)
    shifts = [0.25 * i for i in range(12)]
    want = {}
    for s in shifts:
        quorlan_cpp.clear_cache()
        want[s] = np.asarray(t.solve(f.ai, f.aj, f.values(s), f.b))
    quorlan_cpp.clear_cache()
    start = reused()

    def churn(seed):
        rng = np.random.default_rng(seed)
        mine = shifts[seed]
        token = np.asarray(t.factor(f.ai, f.aj, f.values(mine)))  # cached, then only held
        for _ in range(30):
            s = shifts[rng.integers(len(shifts))]
            np.testing.assert_array_equal(np.asarray(t.solve(f.ai, f.aj, f.values(s), f.b)), want[s])
            np.testing.assert_array_equal(np.asarray(t.token_solve(token, f.b)), want[mine])
        quorlan_ext.release_factor("cholmod", int(token[0]))

    run_threads(churn, 8)
    assert reused() > start


@pytest.mark.parametrize("cap", [1, 2])
def test_clear_cache_during_concurrent_new_values(capacity, cap):
    capacity(cap)
    f = Family(k=20)
    t = Targets(f.n)
    shifts = [0.1 * i for i in range(16)]
    want = {}
    for s in shifts:
        quorlan_cpp.clear_cache()
        want[s] = float(t.logdet(f.ai, f.aj, f.values(s)))
    quorlan_cpp.clear_cache()
    stop = threading.Event()

    def clears():
        while not stop.wait(0.01):
            quorlan_cpp.clear_cache()

    def churn(seed):
        order = np.random.default_rng(seed).permutation(len(shifts))
        for i in np.concatenate([order, order]):
            assert float(t.logdet(f.ai, f.aj, f.values(shifts[i]))) == want[shifts[i]]

    clearer = threading.Thread(target=clears)
    clearer.start()
    try:
        run_threads(churn, 6)
    finally:
        stop.set()
        clearer.join()


@pytest.fixture
def parallel_kernel():
    """The companion's parallel supernodal factorization on for every size, off again after."""
    before = quorlan_ext.parallel_factor()
    quorlan_ext.set_parallel_factor(4, min_flops=0.0)
    yield
    quorlan_ext.set_parallel_factor(0, min_flops=before["min_flops"])


def test_the_parallel_kernel_refills_reused_storage_with_fresh_results(capacity, parallel_kernel):
    capacity(1)
    quorlan_cpp.set_supernodal(2)
    try:
        f = Family(k=20)
        t = Targets(f.n)
        shifts = [0.5 * i for i in range(5)]
        want = {}
        for s in shifts:
            quorlan_cpp.clear_cache()
            want[s] = np.asarray(t.solve(f.ai, f.aj, f.values(s), f.b))
        quorlan_cpp.clear_cache()
        start, parallel = reused(), quorlan_ext.parallel_factor()["factorizations"]
        for s in shifts:
            np.testing.assert_array_equal(np.asarray(t.solve(f.ai, f.aj, f.values(s), f.b)), want[s])
        assert reused() - start == len(shifts) - 1
        assert quorlan_ext.parallel_factor()["factorizations"] - parallel == len(shifts)
    finally:
        quorlan_cpp.set_supernodal(1)
        quorlan_cpp.clear_cache()
