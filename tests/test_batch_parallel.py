"""Batched calls spread their items over the cores, yet behave as a loop in item order.

Each batched target is checked against single calls: the same results, the
same factorizations counted, the same cache contents afterwards, and, when
several items fail, the error of the lowest one.
"""

import itertools

import jax
import numpy as np
import pytest
import scipy.sparse as sp

import quorlan_cpp
from conftest import CHOLMOD, INTERNAL, INVALID, coo, expect_error, f64, ffi, i64, poisson_2d

K = 9  # 9 x 9 grid, n = 81
N = K * K
BATCH = 24
_salt = itertools.count(1)


def grid(upper):
    """Triplets of the grid Laplacian plus a run of explicit zeros: a pattern of this test alone."""
    ai, aj, ax = coo(poisson_2d(K), upper=upper)
    extra = 2 + next(_salt)
    return (np.concatenate([ai, np.full(extra, N - 1, np.int32)]),
            np.concatenate([aj, np.full(extra, N - 1, np.int32)]), np.concatenate([ax, np.zeros(extra)]))


def shifted(ai, aj, ax, shifts):
    """One value row per shift s: the matrix plus s on the diagonal."""
    return np.stack([ax + (ai == aj) * s for s in shifts])


def dense(ai, aj, values, upper):
    m = sp.coo_matrix((values, (ai, aj)), shape=(N, N)).toarray()
    return m + np.triu(m, 1).T if upper else m


def batched_solve(solver, trip, axs, b):
    return solver.call("solve_batched_f64", f64(b.shape), trip[0], trip[1], axs, b, **solver.flag(0))


def batched_logdet(solver, trip, axs):
    """The batched log-determinant each solver offers (CHOLMOD's rides on the chained target)."""
    ai, aj = trip[0], trip[1]
    if solver.info.chained_logdet:
        return ffi("factor_solve_batched_f64", [f64((len(axs),))], ai, aj, axs, mode_chain=[0], chain_lens=[],
                   want_logdet=1, n=N)[0]
    return solver.call("logdet_batched_f64", f64((len(axs),)), ai, aj, axs, n=N)


def single_logdet(solver, trip, values):
    return solver.call("logdet_f64", f64(()), trip[0], trip[1], values, n=N)


@pytest.mark.parametrize("tail", [(), (3,)], ids=["vector", "three-columns"])
def test_batched_solves_match_dense(solver, tail):
    upper = solver.info.symmetric
    trip = grid(upper)
    axs = shifted(*trip, np.linspace(0.1, 3.0, BATCH))
    b = np.random.default_rng(1).standard_normal((BATCH, N) + tail)
    x = batched_solve(solver, trip, axs, b)
    for k in range(BATCH):
        np.testing.assert_allclose(x[k], np.linalg.solve(dense(trip[0], trip[1], axs[k], upper), b[k]),
                                   rtol=1e-10, atol=1e-12)


def test_batched_logdets_match_dense(solver):
    upper = solver.info.symmetric
    trip = grid(upper)
    axs = shifted(*trip, np.linspace(0.1, 3.0, BATCH))
    out = batched_logdet(solver, trip, axs)
    want = [np.linalg.slogdet(dense(trip[0], trip[1], v, upper))[1] for v in axs]
    np.testing.assert_allclose(out, want, rtol=1e-12)


# Rows named by letters: repeats within the batch, more distinct rows than the capacity.
SEQUENCE = "ABACDBEAFGHAB"
CAPACITY = 3


@pytest.fixture
def small_cache(solver):
    solver.set_cache_size(CAPACITY)
    yield
    solver.set_cache_size(solver.default_cache_size)


def counted(fn, *args):
    start = quorlan_cpp.factorization_count()
    fn(*args)
    return quorlan_cpp.factorization_count() - start


@pytest.mark.parametrize("form", ["solve", "logdet"])
def test_batch_counts_and_caches_as_a_loop_of_single_calls(solver, small_cache, form):
    upper = solver.info.symmetric
    letters = sorted(set(SEQUENCE))
    shift = {c: 0.5 + i for i, c in enumerate(letters)}
    # The same matrix listed in two orders: two patterns, each with an empty cache.
    loop_trip = grid(upper)
    batch_trip = tuple(a[::-1] for a in loop_trip)
    rows = {c: shifted(*loop_trip, [shift[c]])[0] for c in letters}
    axs = np.stack([rows[c][::-1] for c in SEQUENCE])
    b = np.ones((len(SEQUENCE), N))

    loop = sum(counted(single_logdet, solver, loop_trip, rows[c]) for c in SEQUENCE)
    if form == "solve":
        batch = counted(batched_solve, solver, batch_trip, axs, b)
    else:
        batch = counted(batched_logdet, solver, batch_trip, axs)
    assert (loop, batch) == (11, 11)
    # The caches now hold the same rows in the same ring order: probing both alike agrees.
    for c in "HABGFH":
        assert (counted(single_logdet, solver, batch_trip, rows[c][::-1])
                == counted(single_logdet, solver, loop_trip, rows[c]))


def test_repeated_rows_in_a_batch_share_one_factorization(solver):
    trip = grid(solver.info.symmetric)
    axs = shifted(*trip, [1.0, 2.0, 1.0, 1.0, 2.0, 3.0] * 4)
    assert counted(batched_logdet, solver, trip, axs) == 3


def indefinite_rows(trip):
    """Rows 0..9 SPD except rows 3 and 6, which fail to factor at different columns."""
    ai, aj, ax = trip
    axs = shifted(ai, aj, ax, np.arange(10) * 0.1 + 0.5)
    axs[6] = -axs[6]  # fails at the first pivot
    centre = (K // 2) * K + K // 2  # on the top separator: eliminated late
    axs[3] = np.where((ai == centre) & (aj == centre), -50.0, axs[3])
    return axs


def test_lowest_failing_item_is_reported_cholmod():
    trip = grid(True)
    axs = indefinite_rows(trip)
    with pytest.raises(jax.errors.JaxRuntimeError) as info:
        single_logdet(CHOLMOD, trip, axs[3])
    late = str(info.value)
    assert late != f"{INTERNAL}: quorlan: matrix is not positive definite (failure at column 0)"
    message = late.removeprefix(f"{INTERNAL}: ")
    b = np.ones((10, N))
    for _ in range(5):  # whichever worker meets which failure first
        expect_error(INTERNAL, message, batched_solve, CHOLMOD, trip, axs, b)
        expect_error(INTERNAL, message, batched_logdet, CHOLMOD, trip, axs)


@pytest.mark.parametrize("bad, first", [({2: "stale", 5: "empty"}, "stale"), ({1: "empty", 4: "stale"}, "empty")],
                         ids=["stale-first", "empty-first"])
def test_lowest_bad_token_is_reported(solver, bad, first):
    trip = grid(solver.info.symmetric)
    good = solver.call("factor_f64", i64((2,)), *trip, n=N)
    tokens = np.tile(good, (8, 1))
    for i, kind in bad.items():
        tokens[i] = [0, 0] if kind == "empty" else [good[0] + 10**9, 0]
    message = solver.prefix + (solver.stale if first == "stale" else "invalid factor token (empty)")
    b = np.ones((8, N))
    expect_error(INVALID, message, solver.call, "solve_factor_batched_f64", f64(b.shape), tokens, b, **solver.flag(0))
    expect_error(INVALID, message, solver.call, "logdet_factor_batched_f64", f64((8,)), tokens)


def test_token_batches_match_single_token_calls(solver):
    upper = solver.info.symmetric
    trip = grid(upper)
    axs = shifted(*trip, np.linspace(0.2, 4.0, BATCH))
    tokens = np.stack([solver.call("factor_f64", i64((2,)), trip[0], trip[1], v, n=N) for v in axs])
    b = np.random.default_rng(3).standard_normal((BATCH, N, 2))
    x = solver.call("solve_factor_batched_f64", f64(b.shape), tokens, b, **solver.flag(0))
    logdets = solver.call("logdet_factor_batched_f64", f64((BATCH,)), tokens)
    for k in range(BATCH):
        a = dense(trip[0], trip[1], axs[k], upper)
        np.testing.assert_allclose(x[k], np.linalg.solve(a, b[k]), rtol=1e-10, atol=1e-12)
        np.testing.assert_allclose(logdets[k], np.linalg.slogdet(a)[1], rtol=1e-12)
