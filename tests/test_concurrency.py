"""Solves on several threads while another thread clears and resizes the caches.

Every solve must still be right: a call that found its pattern and factorization
keeps them alive, whatever the caches do meanwhile. Token solves may fail only
as stale, once a clear has emptied the registries.
"""

import concurrent.futures as cf
import threading

import jax
import numpy as np
import pytest

import quorlan
import quorlan_cpp
from conftest import ALL_SOLVERS, INVALID, f64, fresh_spd, i64, random_general
N = 12
CALLS_PER_WORKER = 30


def compiled(op, results, **attrs):
    call = jax.ffi.ffi_call(quorlan.target_name(op), results)
    attrs = {k: np.int64(v) for k, v in attrs.items()}
    return jax.jit(lambda *xs: call(*xs, **attrs))


@pytest.fixture
def small_caches():
    # Capacity 1 makes nearly every new value array evict the previous one.
    for s in ALL_SOLVERS:
        s.set_cache_size(1)
    yield
    for s in ALL_SOLVERS:
        s.set_cache_size(s.default_cache_size)


def worker(solver, seed):
    stale = f"{INVALID}: {solver.prefix}{solver.stale}"
    solve = compiled(solver.ops + "solve_f64", f64((N, 2)), **solver.flag(0))
    factor = compiled(solver.ops + "factor_f64", i64((2,)), n=N)
    token_solve = compiled(solver.ops + "solve_factor_f64", f64((N, 2)), **solver.flag(0))
    rng = np.random.default_rng(seed)
    for _ in range(CALLS_PER_WORKER):
        a = fresh_spd(N) if solver.info.symmetric else random_general(N, seed=int(rng.integers(2**31)))
        triplets = solver.triplets(a)
        b = rng.standard_normal((N, 2))
        np.testing.assert_allclose(solve(*triplets, b), np.linalg.solve(a, b), rtol=1e-8, atol=1e-10)
        token = factor(*triplets)
        try:
            x = token_solve(token, b)
        except (jax.errors.JaxRuntimeError, ValueError) as e:
            # A reused jitted call reports INVALID_ARGUMENT from its C++ fast path as ValueError.
            assert str(e) == stale
        else:
            np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-8, atol=1e-10)


def controller(stop):
    sizes = [1, 3, 0, 2]
    i = 0
    while not stop.is_set():
        quorlan_cpp.clear_cache()
        for k, s in enumerate(ALL_SOLVERS):
            s.set_cache_size(sizes[(i + k) % 4])
        i += 1
        stop.wait(0.002)


def test_solves_stay_right_while_caches_are_cleared(small_caches):
    stop = threading.Event()
    with cf.ThreadPoolExecutor(max_workers=7) as pool:
        control = pool.submit(controller, stop)
        work = [pool.submit(worker, solver, seed) for seed in range(2) for solver in ALL_SOLVERS]
        try:
            for future in work:
                future.result()
        finally:
            stop.set()
            control.result()
