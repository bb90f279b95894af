"""The pattern and numeric caches of the three solvers, seen through the factorization counter.

Each solver keeps its own caches with the same rules (a value array is a hit only
bit for bit, a full numeric cache replaces its oldest entry, capacity 0 behaves as
1), so every case runs for each solver. The caches are process-wide, so the tests
use patterns no other test presents and read the counter and cache size as deltas.
"""

import jax
import numpy as np
import pytest

import quorlan
import quorlan_cpp
from conftest import CHOLMOD, KLU, UMFPACK, coo, f64, fresh_triplets, i64

N = 6


def fresh_matrix(s, n=N):
    """A matrix no other test presents, and its triplets with a pattern of their own."""
    a = s.matrix(n, seed=int(np.random.default_rng().integers(2**31)))
    return a, s.fresh(a)


def solve(s, ai, aj, ax, b, flag=0):
    return s.call("solve_f64", f64(b.shape), ai, aj, ax, b, **s.flag(flag))


def logdet(s, ai, aj, ax, n=N):
    return s.call("logdet_f64", f64(()), ai, aj, ax, n=n)


def assert_solves(x, a, b):
    np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-9, atol=1e-12)


def counter(s, factor_count, ai, aj):
    """The number of factorizations one ln det of values `v` on the pattern costs."""
    call = jax.ffi.ffi_call(quorlan.target_name(s.ops + "logdet_f64"), f64(()))
    run = jax.jit(lambda *xs: call(*xs, n=np.int64(N)))

    def factorizations(values):
        before = factor_count()
        run(ai, aj, values).block_until_ready()
        return factor_count() - before

    return factorizations


def test_repeated_values_factor_once(solver, factor_count):
    a, (ai, aj, ax) = fresh_matrix(solver)
    b = np.ones(N)
    first = solve(solver, ai, aj, ax, b)
    assert factor_count() == 1
    assert_solves(first, a, b)
    np.testing.assert_array_equal(solve(solver, ai, aj, ax, b), first)
    logdet(solver, ai, aj, ax)
    solver.call("solve_batched_f64", f64((2, N)), ai, aj, np.stack([ax, ax]), np.ones((2, N)),
                **solver.flag(solver.flags[1]))
    assert factor_count() == 1
    again = solve(solver, ai, aj, ax * 2.0, b)  # same pattern, new values
    assert factor_count() == 2
    np.testing.assert_allclose(again, first / 2.0, rtol=1e-12)


def test_negative_zero_is_a_different_entry(solver, factor_count):
    _, (ai, aj, ax) = fresh_matrix(solver)
    solve(solver, ai, aj, ax, np.ones(N))
    assert factor_count() == 1
    ax_neg = ax.copy()
    ax_neg[-1] = -0.0  # one of the padding zeros
    solve(solver, ai, aj, ax_neg, np.ones(N))
    assert factor_count() == 2


def test_full_cache_replaces_first_in_first_out(solver, factor_count, cache_size):
    cache_size(2)
    _, (ai, aj, ax) = fresh_matrix(solver)
    v1, v2, v3 = ax, ax * 2.0, ax * 3.0
    steps = [(v1, 1), (v2, 1), (v3, 1),  # v3 replaced v1
             (v3, 0), (v2, 0),           # hits do not refresh age
             (v1, 1),                    # v1 replaces v2, the oldest
             (v3, 0), (v2, 1)]
    factorizations = counter(solver, factor_count, ai, aj)
    assert [factorizations(v) for v, _ in steps] == [c for _, c in steps]


def test_default_capacity(solver, factor_count):
    # Also shows that the tests above left the capacity at its default.
    size = solver.default_cache_size
    _, (ai, aj, ax) = fresh_matrix(solver)
    values = [ax * (1.0 + 0.1 * k) for k in range(size + 1)]
    factorizations = counter(solver, factor_count, ai, aj)
    assert [factorizations(v) for v in values[:size]] == [1] * size
    assert factorizations(values[0]) == 0  # the first is still held; a hit does not protect it
    assert factorizations(values[size]) == 1  # the one beyond the capacity replaces it
    assert factorizations(values[size]) == 0
    assert factorizations(values[0]) == 1
    assert factorizations(values[2]) == 0  # the re-presented first replaced the second, not the third
    assert factorizations(values[1]) == 1


@pytest.mark.parametrize("solver", [CHOLMOD], ids=repr)
@pytest.mark.parametrize("size", [0, 1])
def test_shrinking_cholmods_numeric_cache_keeps_the_first_entry(solver, size, factor_count, cache_size):
    # CHOLMOD only: shrinking its cache drops the entries beyond the new capacity at once
    # (the LU caches keep them until their next insertion).
    _, (ai, aj, ax) = fresh_matrix(solver)
    values = [ax * (1.0 + 0.1 * k) for k in range(3)]
    factorizations = counter(solver, factor_count, ai, aj)
    assert [factorizations(v) for v in values] == [1, 1, 1]
    cache_size(size)  # 0 behaves as 1
    assert factorizations(values[0]) == 0
    assert factorizations(values[1]) == 1
    assert factorizations(values[0]) == 1  # overwritten by values[1]


def test_cache_size_zero_from_the_start_keeps_one_entry(solver, factor_count, cache_size):
    cache_size(0)
    _, (ai, aj, ax) = fresh_matrix(solver)
    v1, v2 = ax, ax * 2.0
    factorizations = counter(solver, factor_count, ai, aj)
    assert [factorizations(v) for v in (v1, v1, v2, v1, v1)] == [1, 0, 1, 1, 0]


def test_cache_size_counts_patterns(solver):
    a, (ai, aj, ax) = fresh_matrix(solver)
    b = np.ones(N)
    start = quorlan_cpp.cache_size()
    solve(solver, ai, aj, ax, b)
    assert quorlan_cpp.cache_size() == start + 1
    logdet(solver, ai, aj, ax * 2.0)  # same pattern, new values
    solve(solver, ai, aj, ax * 3.0, b)
    assert quorlan_cpp.cache_size() == start + 1
    # The same positions listed in another order are another pattern.
    perm = np.random.default_rng().permutation(ai.size)
    assert_solves(solve(solver, ai[perm], aj[perm], ax[perm], b), a, b)
    assert quorlan_cpp.cache_size() == start + 2


def test_one_matrix_counts_once_in_each_solver():
    # An SPD matrix given in full is a valid input of all three (CHOLMOD's targets read its upper
    # triangle); each files the pattern in its own cache and later calls of each find it there.
    a = CHOLMOD.matrix(5, seed=11)
    ai, aj, ax = fresh_triplets(*coo(a))
    b = np.ones(5)
    start = quorlan_cpp.cache_size()
    for k, s in enumerate([KLU, UMFPACK, CHOLMOD], 1):
        assert_solves(s.call("solve_f64", f64((5,)), ai, aj, ax, b, **s.flag(0)), a, b)
        assert quorlan_cpp.cache_size() == start + k
    UMFPACK.call("factor_f64", i64((2,)), ai, aj, ax * 3.0, n=5)
    KLU.call("logdet_f64", f64(()), ai, aj, ax * 2.0, n=5)
    CHOLMOD.call("logdet_f64", f64(()), ai, aj, ax * 2.0, n=5)
    assert quorlan_cpp.cache_size() == start + 3
