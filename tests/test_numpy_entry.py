"""solve_np, logdet_np and selinv_np: CHOLMOD on NumPy arrays, outside XLA.

They share the caches with the custom calls, so their results must equal the
targets' bit for bit, and a matrix factored by one path is not factored again
by the other.
"""

import gc

import numpy as np
import pytest

import quorlan_cpp
from conftest import coo, f64, ffi, random_spd, fresh_spd

N = 7
TWO = (np.array([0, 0, 1], np.int32), np.array([0, 1, 1], np.int32), np.array([4.0, 1.0, 3.0]))


@pytest.fixture(scope="module")
def spd():
    a = random_spd(N, density=0.4, seed=41)
    return a, coo(a, upper=True)


@pytest.mark.parametrize("shape", [(N,), (N, 1), (N, 3)])
def test_solve_matches_dense(spd, shape):
    a, trip = spd
    b = np.random.default_rng(1).standard_normal(shape)
    x = quorlan_cpp.solve_np(*trip, b, 0)
    assert x.shape == shape and x.dtype == np.float64
    np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("mode", range(9))
def test_solve_mode_matches_the_target(spd, mode):
    _, trip = spd
    b = np.random.default_rng(2).standard_normal((N, 2))
    expected = ffi("solve_f64", f64(b.shape), *trip, b, mode=mode)
    np.testing.assert_array_equal(quorlan_cpp.solve_np(*trip, b, mode), expected)


def test_logdet_and_selinv_match_dense_and_targets(spd):
    a, trip = spd
    logdet = quorlan_cpp.logdet_np(*trip, N)
    assert isinstance(logdet, float)
    np.testing.assert_allclose(logdet, np.linalg.slogdet(a)[1], rtol=1e-12)
    assert logdet == ffi("logdet_f64", f64(()), *trip, n=N)
    inv = quorlan_cpp.selinv_np(*trip, N)
    assert inv.shape == (trip[0].size,)
    np.testing.assert_allclose(inv, np.linalg.inv(a)[trip[0], trip[1]], rtol=1e-11, atol=1e-14)
    np.testing.assert_array_equal(inv, ffi("selinv_f64", f64(inv.shape), *trip, n=N))


def test_two_by_two():
    np.testing.assert_allclose(quorlan_cpp.solve_np(*TWO, np.array([1.0, 2.0]), 0) * 11, [1.0, 7.0],
                               rtol=1e-14)
    np.testing.assert_allclose(quorlan_cpp.logdet_np(*TWO, 2), np.log(11.0), rtol=1e-15)
    np.testing.assert_allclose(quorlan_cpp.selinv_np(*TWO, 2) * 11, [3.0, -1.0, 4.0], rtol=1e-14)


def test_read_only_inputs():
    frozen = [x.copy() for x in TWO] + [np.array([1.0, 2.0])]
    for x in frozen:
        x.flags.writeable = False
    np.testing.assert_allclose(quorlan_cpp.solve_np(*frozen, 0) * 11, [1.0, 7.0], rtol=1e-14)


def test_empty_matrix():
    empty = (np.zeros(0, np.int32), np.zeros(0, np.int32), np.zeros(0))
    assert quorlan_cpp.selinv_np(*empty, 0).shape == (0,)
    assert quorlan_cpp.solve_np(*empty, np.zeros(0), 0).shape == (0,)
    assert quorlan_cpp.logdet_np(*empty, 0) == 0.0


@pytest.mark.parametrize("first, second", [("numpy", "target"), ("target", "numpy")])
@pytest.mark.parametrize("what", ["logdet", "solve", "selinv"])
def test_paths_share_the_caches(what, first, second, factor_count):
    a = fresh_spd(N)
    trip = coo(a, upper=True)
    b = np.ones(N)
    runs = {
        ("logdet", "numpy"): lambda: quorlan_cpp.logdet_np(*trip, N),
        ("logdet", "target"): lambda: ffi("logdet_f64", f64(()), *trip, n=N),
        ("solve", "numpy"): lambda: quorlan_cpp.solve_np(*trip, b, 0),
        ("solve", "target"): lambda: ffi("solve_f64", f64((N,)), *trip, b, mode=0),
        ("selinv", "numpy"): lambda: quorlan_cpp.selinv_np(*trip, N),
        ("selinv", "target"): lambda: ffi("selinv_f64", f64((trip[0].size,)), *trip, n=N),
    }
    one = runs[what, first]()
    assert factor_count() == 1
    np.testing.assert_array_equal(runs[what, second](), one)
    assert factor_count() == 1


@pytest.mark.parametrize("make", [
    lambda ai, aj, ax, b: quorlan_cpp.solve_np(ai, aj, ax, b, 0),
    lambda ai, aj, ax, b: quorlan_cpp.selinv_np(ai, aj, ax, 2),
], ids=["solve", "selinv"])
def test_results_own_their_memory(make):
    ai, aj, ax = (x.copy() for x in TWO)
    b = np.array([1.0, 2.0, 3.0])[:2]
    x = make(ai, aj, ax, b)
    expected = x.copy()
    assert x.flags.writeable
    assert not any(np.shares_memory(x, y) for y in (ai, aj, ax, b))
    view = x[1:]
    del ai, aj, ax, b, x
    gc.collect()
    churn = [np.full(64, 7.0) for _ in range(64)]  # reuse any memory freed too early
    np.testing.assert_array_equal(view, expected[1:])
    view[:] = -1.0
    assert np.all(view == -1.0)
    del churn


def _cases():
    ai, aj, ax = TWO
    b = np.array([1.0, 2.0])
    same = "quorlan: Ai, Aj, Ax must be 1D with the same length"
    rank = "quorlan: b must be 1D or 2D"
    mode = "quorlan: invalid solve mode"
    oob = "quorlan: COO index out of range for matrix dimension "
    bad_row = np.array([0, 0, 2], np.int32)
    indefinite = np.array([-4.0, 1.0, -3.0])
    not_pd = "quorlan: matrix is not positive definite (failure at column 0)"
    solve, logdet, selinv = quorlan_cpp.solve_np, quorlan_cpp.logdet_np, quorlan_cpp.selinv_np
    return [
        ("solve-Ax-2d", solve, (ai, aj, ax.reshape(3, 1), b, 0), same),
        ("solve-short-Aj", solve, (ai, aj[:2], ax, b, 0), same),
        ("solve-short-Ax", solve, (ai, aj, ax[:2], b, 0), same),
        ("solve-counts-before-rank", solve, (ai, aj, ax[:2], np.ones((2, 1, 1)), 0), same),
        ("solve-b-rank0", solve, (ai, aj, ax, np.array(1.0), 0), rank),
        ("solve-b-rank3", solve, (ai, aj, ax, np.ones((2, 1, 1)), 0), rank),
        ("solve-rank-before-mode", solve, (ai, aj, ax, np.ones((2, 1, 1)), 9), rank),
        ("solve-mode-minus-1", solve, (ai, aj, ax, b, -1), mode),
        ("solve-mode-9", solve, (ai, aj, ax, b, 9), mode),
        ("solve-mode-before-indices", solve, (bad_row, aj, ax, b, 9), mode),
        ("solve-row-equals-n", solve, (bad_row, aj, ax, b, 0), oob + "2"),
        ("solve-n-from-b", solve, (ai, aj, ax, np.ones(1), 0), oob + "1"),
        ("solve-not-positive-definite", solve, (ai, aj, indefinite, b, 0), not_pd),
        ("logdet-Ax-2d", logdet, (ai, aj, ax.reshape(1, 3), 2), same),
        ("logdet-short-Aj", logdet, (ai, aj[:1], ax, 2), same),
        ("logdet-n-too-small", logdet, (ai, aj, ax, 1), oob + "1"),
        ("logdet-not-positive-definite", logdet, (ai, aj, indefinite, 2), not_pd),
        ("selinv-Ax-2d", selinv, (ai, aj, ax.reshape(3, 1), 2), same),
        ("selinv-short-Ax", selinv, (ai, aj, ax[:2], 2), same),
        ("selinv-row-equals-n", selinv, (bad_row, aj, ax, 2), oob + "2"),
        ("selinv-not-positive-definite", selinv, (ai, aj, indefinite, 2), not_pd),
    ]


@pytest.mark.parametrize("fn, args, message", [c[1:] for c in _cases()], ids=[c[0] for c in _cases()])
def test_rejects(fn, args, message):
    with pytest.raises(RuntimeError) as info:
        fn(*args)
    assert str(info.value) == message
