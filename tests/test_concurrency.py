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
from conftest import coo, f64, fresh_spd, i64, random_general

SOLVERS = {  # solver -> (target prefix, solve attribute, stale-token message)
    "cholmod": ("", "mode", "INVALID_ARGUMENT: quorlan: stale factor token (factor cleared)"),
    "klu": ("lu_", "trans", "INVALID_ARGUMENT: quorlan(klu): stale factor token (slot cleared)"),
    "umfpack": ("umf_", "trans", "INVALID_ARGUMENT: quorlan(umfpack): stale factor token (slot cleared)"),
}
N = 12
CALLS_PER_WORKER = 30


def compiled(op, results, **attrs):
    call = jax.ffi.ffi_call(quorlan.target_name(op), results)
    attrs = {k: np.int64(v) for k, v in attrs.items()}
    return jax.jit(lambda *xs: call(*xs, **attrs))


@pytest.fixture
def small_caches():
    # Capacity 1 makes nearly every new value array evict the previous one.
    quorlan_cpp.set_num_cache_size(1)
    quorlan_cpp.set_lu_cache_size(1)
    quorlan_cpp.set_umf_cache_size(1)
    yield
    quorlan_cpp.set_num_cache_size(8)
    quorlan_cpp.set_lu_cache_size(32)
    quorlan_cpp.set_umf_cache_size(32)


def worker(solver, seed):
    prefix, attr, stale = SOLVERS[solver]
    solve = compiled(prefix + "solve_f64", f64((N, 2)), **{attr: 0})
    factor = compiled(prefix + "factor_f64", i64((2,)), n=N)
    token_solve = compiled(prefix + "solve_factor_f64", f64((N, 2)), **{attr: 0})
    rng = np.random.default_rng(seed)
    for _ in range(CALLS_PER_WORKER):
        a = fresh_spd(N) if solver == "cholmod" else random_general(N, seed=int(rng.integers(2**31)))
        triplets = coo(a, upper=solver == "cholmod")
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
        quorlan_cpp.set_num_cache_size(sizes[i % 4])
        quorlan_cpp.set_lu_cache_size(sizes[(i + 1) % 4])
        quorlan_cpp.set_umf_cache_size(sizes[(i + 2) % 4])
        i += 1
        stop.wait(0.002)


def test_solves_stay_right_while_caches_are_cleared(small_caches):
    stop = threading.Event()
    with cf.ThreadPoolExecutor(max_workers=7) as pool:
        control = pool.submit(controller, stop)
        work = [pool.submit(worker, solver, seed) for seed in range(2) for solver in SOLVERS]
        try:
            for future in work:
                future.result()
        finally:
            stop.set()
            control.result()
