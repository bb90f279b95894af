"""Solves and log-determinants with A + C C' or A - C C' from A's cached factor.

The reference is a dense factorization of the modified matrix. The modified
factor keeps A's fill-reducing permutation, so each partial mode is checked
against the dense L D L' of P (A ± C C') P', with P read from A's own mode-7 solve.
"""

import numpy as np
import pytest

import quorlan_cpp
from conftest import INTERNAL, INVALID, coo, expect_error, f64, ffi, random_spd, fresh_spd

N = 12
NOT_PD = "quorlan: updated matrix A \u00b1 C C' is not positive definite"


def updown(trip, c, b, mode=0, downdate=0, x_shape=None, logdet_shape=()):
    x_shape = np.shape(b) if x_shape is None else x_shape
    return ffi("updown_solve_f64", [f64(x_shape), f64(logdet_shape)], *trip, np.asarray(c, float),
               np.asarray(b, float), mode=mode, downdate=downdate)


def solve(trip, b, mode=0):
    return ffi("solve_f64", f64(np.shape(b)), *trip, np.asarray(b, float), mode=mode)


def low_rank(n, k, seed):
    # Small enough that A - C C' stays positive definite for the matrices here.
    return 0.5 * np.random.default_rng(seed).standard_normal((n, k))


def modified(a, c, downdate):
    return a - c @ c.T if downdate else a + c @ c.T


def dense_mode(m, p, mode, b):
    """What solve mode `mode` gives with the LDL' factor of P m P'."""
    g = np.linalg.cholesky(p @ m @ p.T)
    d = np.diag(g) ** 2
    unit = g / np.diag(g)
    lsolve = np.linalg.solve
    dinv = (1.0 / d).reshape((-1,) + (1,) * (b.ndim - 1))
    return {
        0: lambda: lsolve(m, b),
        1: lambda: lsolve(unit @ np.diag(d) @ unit.T, b),
        2: lambda: lsolve(unit @ np.diag(d), b),
        3: lambda: lsolve(np.diag(d) @ unit.T, b),
        4: lambda: lsolve(unit, b),
        5: lambda: lsolve(unit.T, b),
        6: lambda: dinv * b,
        7: lambda: p @ b,
        8: lambda: p.T @ b,
    }[mode]()


@pytest.fixture
def spd():
    a = random_spd(N, density=0.3, seed=21)
    trip = coo(a, upper=True)
    return a, trip, solve(trip, np.eye(N), mode=7)


@pytest.mark.parametrize("downdate", [0, 1], ids=["update", "downdate"])
@pytest.mark.parametrize("mode", range(9))
def test_every_mode_matches_dense(spd, mode, downdate):
    a, trip, p = spd
    c = low_rank(N, 3, seed=mode)
    b = np.random.default_rng(100 + mode).standard_normal((N, 3))
    m = modified(a, c, downdate)
    x, logdet = updown(trip, c, b, mode=mode, downdate=downdate)
    np.testing.assert_allclose(x, dense_mode(m, p, mode, b), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(logdet, np.linalg.slogdet(m)[1], rtol=1e-12)


@pytest.mark.parametrize("downdate", [0, 1], ids=["update", "downdate"])
@pytest.mark.parametrize("k, b_shape", [(1, (N,)), (1, (N, 3)), (3, (N,)), (3, (N, 1))])
def test_ranks_and_rhs_shapes(spd, k, b_shape, downdate):
    a, trip, _ = spd
    c = low_rank(N, k, seed=k)
    b = np.random.default_rng(7).standard_normal(b_shape)
    m = modified(a, c, downdate)
    x, logdet = updown(trip, c, b, downdate=downdate)
    assert x.shape == b_shape
    np.testing.assert_allclose(x, np.linalg.solve(m, b), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(logdet, np.linalg.slogdet(m)[1], rtol=1e-12)


def test_rank_zero_is_a_plain_solve(spd):
    # C of shape (n, 0): nothing to add, the results are A's own.
    a, trip, _ = spd
    b = np.arange(1.0, N + 1)
    x, logdet = updown(trip, np.zeros((N, 0)), b)
    np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-12)
    np.testing.assert_allclose(logdet, np.linalg.slogdet(a)[1], rtol=1e-12)


@pytest.mark.parametrize("kind", [0, 2], ids=["simplicial", "supernodal"])
def test_from_either_factor_kind(kind):
    # A's factor is converted to LDL' before the update, whatever its kind.
    a = random_spd(40, density=0.1, seed=22)
    trip = coo(a, upper=True)
    c = low_rank(40, 2, seed=3)
    b = np.random.default_rng(8).standard_normal(40)
    try:
        quorlan_cpp.set_supernodal(kind)
        quorlan_cpp.clear_cache()
        for downdate in (0, 1):
            m = modified(a, c, downdate)
            x, logdet = updown(trip, c, b, downdate=downdate)
            np.testing.assert_allclose(x, np.linalg.solve(m, b), rtol=1e-10)
            np.testing.assert_allclose(logdet, np.linalg.slogdet(m)[1], rtol=1e-12)
    finally:
        quorlan_cpp.set_supernodal(1)
        quorlan_cpp.clear_cache()


@pytest.mark.parametrize("downdate, ratio", [(0, 5.0), (1, 3.0)], ids=["update", "downdate"])
def test_order_one(downdate, ratio):
    trip = (np.array([0], np.int32), np.array([0], np.int32), np.array([4.0]))
    b = np.array([2.0])
    x, logdet = updown(trip, [[1.0]], b, downdate=downdate)
    np.testing.assert_allclose(x, b / ratio, rtol=1e-15)
    np.testing.assert_allclose(logdet, np.log(ratio), rtol=1e-15)


def test_any_nonzero_downdate_flag_downdates(spd):
    _, trip, _ = spd
    c = low_rank(N, 2, seed=5)
    b = np.ones(N)
    one = updown(trip, c, b, downdate=1)
    for value, got in zip(one, updown(trip, c, b, downdate=7)):
        np.testing.assert_array_equal(got, value)


def test_factor_of_a_is_left_alone(factor_count):
    # Every call works on a copy: repeating a call gives the same answer, and
    # A's own solve, log-determinant and selected inverse are unchanged.
    a = fresh_spd(N)
    trip = coo(a, upper=True)
    c = low_rank(N, 2, seed=6)
    b = np.random.default_rng(9).standard_normal(N)
    up = updown(trip, c, b, downdate=0)
    down = updown(trip, c, b, downdate=1)
    again = updown(trip, c, b, downdate=0)
    np.testing.assert_allclose(down[0], np.linalg.solve(a - c @ c.T, b), rtol=1e-10)
    for first, later in zip(up, again):
        np.testing.assert_array_equal(later, first)
    np.testing.assert_allclose(solve(trip, b), np.linalg.solve(a, b), rtol=1e-12)
    logdet = ffi("logdet_f64", f64(()), *trip, n=N)
    np.testing.assert_allclose(logdet, np.linalg.slogdet(a)[1], rtol=1e-12)
    inv = ffi("selinv_f64", f64((trip[0].size,)), *trip, n=N)
    np.testing.assert_allclose(inv, np.linalg.inv(a)[trip[0], trip[1]], rtol=1e-11, atol=1e-14)
    assert factor_count() == 1


@pytest.mark.parametrize("a, c", [(np.array([[4.0]]), np.array([[2.0]])),
                                  (np.array([[4.0]]), np.array([[3.0]])),
                                  (np.eye(3), np.array([[0.5], [1.0], [0.5]]))],
                         ids=["singular", "negative", "order-3"])
def test_downdate_to_indefinite(a, c):
    n = a.shape[0]
    trip = coo(a, upper=True)
    b = np.ones(n)
    expect_error(INTERNAL, NOT_PD, updown, trip, c, b, downdate=1)
    # The failure left A's factor as it was.
    x, logdet = updown(trip, c, b, downdate=0)
    m = a + c @ c.T
    np.testing.assert_allclose(x, np.linalg.solve(m, b), rtol=1e-13)
    np.testing.assert_allclose(logdet, np.linalg.slogdet(m)[1], rtol=1e-13)


def _cases():
    a = random_spd(6, density=0.4, seed=23)
    ai, aj, ax = coo(a, upper=True)
    c, b = np.ones((6, 2)), np.ones(6)
    shape_c = "quorlan: C must have shape (n, k) matching b's dimension n"
    bad_row = ai.copy()
    bad_row[0] = 6
    return [
        ("b-rank0", (ai, aj, ax, c, np.float64(1.0)), 0, "quorlan: b must be 1D or 2D"),
        ("b-rank3", (ai, aj, ax, c, np.ones((6, 1, 1))), 0, "quorlan: b must be 1D or 2D"),
        ("short-Ax", (ai, aj, ax[:-1], c, b), 0, "quorlan: Ai, Aj, Ax must have the same length"),
        ("short-Aj", (ai, aj[:-1], ax, c, b), 0, "quorlan: Ai, Aj, Ax must have the same length"),
        ("C-extra-row", (ai, aj, ax, np.ones((7, 2)), b), 0, shape_c),
        ("C-rank1", (ai, aj, ax, np.ones(6), b), 0, shape_c),
        ("C-rank3", (ai, aj, ax, np.ones((6, 2, 1)), b), 0, shape_c),
        ("C-before-mode", (ai, aj, ax, np.ones(6), b), 9, shape_c),
        ("mode-9", (ai, aj, ax, c, b), 9, "quorlan: invalid solve mode"),
        ("mode-minus-1", (ai, aj, ax, c, b), -1, "quorlan: invalid solve mode"),
        ("mode-before-indices", (bad_row, aj, ax, c, b), 9, "quorlan: invalid solve mode"),
        ("row-equals-n", (bad_row, aj, ax, c, b), 0,
         "quorlan: COO index out of range for matrix dimension 6"),
    ]


@pytest.mark.parametrize("operands, mode, message", [c[1:] for c in _cases()], ids=[c[0] for c in _cases()])
def test_rejects(operands, mode, message):
    *trip, c, b = operands
    expect_error(INVALID, message, updown, tuple(trip), c, b, mode=mode)


@pytest.mark.parametrize("b, x_shape, logdet_shape, message", [
    (np.ones(6), (3,), (), "quorlan: result x must hold at least 6 elements (got 3)"),
    (np.ones((6, 2)), (6,), (), "quorlan: result x must hold at least 12 elements (got 6)"),
    (np.ones(6), (6,), (0,), "quorlan: result logdet must hold at least 1 elements (got 0)"),
], ids=["x", "x-multi", "logdet"])
def test_rejects_small_results(b, x_shape, logdet_shape, message):
    trip = coo(random_spd(6, density=0.4, seed=23), upper=True)
    expect_error(INVALID, message, updown, trip, np.ones((6, 1)), b,
                 x_shape=x_shape, logdet_shape=logdet_shape)


def test_shape_errors_come_before_any_analysis(factor_count):
    a = fresh_spd(N)
    ai, aj, ax = coo(a, upper=True)
    perm = np.random.default_rng().permutation(ai.size)  # a pattern no other call has used
    trip = (ai[perm], aj[perm], ax[perm])
    patterns = quorlan_cpp.cache_size()
    for c in (np.ones((N + 1, 2)), np.ones(N)):
        expect_error(INVALID, "quorlan: C must have shape (n, k) matching b's dimension n",
                     updown, trip, c, np.ones(N))
    assert quorlan_cpp.cache_size() == patterns
    assert factor_count() == 0


def test_indefinite_a_is_reported():
    trip = coo(np.diag([-1.0, -2.0]), upper=True)
    expect_error(INTERNAL, "quorlan: matrix is not positive definite (failure at column 0)",
                 updown, trip, np.ones((2, 1)), np.ones(2))
