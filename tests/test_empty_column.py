"""A matrix whose order exceeds its triplet count has an empty column.

No solver can factor it, so every target refuses it as its factorization
would a singular matrix (code 13), but before anything of size n is made: a
huge order with one triplet must not exhaust memory. CHOLMOD counts only the
triplets on or above the diagonal, the ones that reach it; an empty column of
its upper triangle is a zero diagonal entry, never positive definite. Index
range and order checks (code 3) still come first, and orders within the
triplet count behave as before.
"""

import numpy as np
import pytest

import quorlan_cpp
from conftest import ALL_SOLVERS, INTERNAL, INVALID, expect_error, f64, ffi, i64

HUGE = 2**31 - 1  # the largest order the int32 interfaces carry
ONE = (np.array([0], np.int32), np.array([0], np.int32), np.array([2.0]))


def chol_message(n, triplets):
    return (f"quorlan: matrix of order {n} has an empty column in its upper triangle "
            f"({n} exceeds the {triplets} triplets on or above the diagonal)")


def lu_message(solver, n, triplets):
    return f"{solver.prefix}matrix of order {n} has an empty column ({n} exceeds the {triplets} triplets)"


def three_of_five():
    """Three diagonal triplets and two below the diagonal, for an order of 5."""
    return (np.array([0, 1, 2, 3, 4], np.int32), np.array([0, 1, 2, 0, 1], np.int32),
            np.array([2.0, 3.0, 4.0, 1.0, 1.0]))


def chain(trip, n, batched=False):
    """The chained factor-solve with no right-hand side, only the log-determinant."""
    op = "factor_solve_batched_f64" if batched else "factor_solve_f64"
    ax = trip[2][None, :] if batched else trip[2]
    return ffi(op, [f64((1,) if batched else ())], trip[0], trip[1], ax,
               mode_chain=[], chain_lens=[], want_logdet=1, n=n)


def _chol_cases():
    b5 = np.ones(5)
    lower = three_of_five()  # 5 triplets, only 3 on or above the diagonal
    # (id, call) with call(trip, n) -> result; trip has `triplets` upper triplets, n from b when it is 5
    return [
        ("logdet", ONE, HUGE, lambda t, n: ffi("logdet_f64", f64(()), *t, n=n)),
        ("factor", ONE, HUGE, lambda t, n: ffi("factor_f64", i64((2,)), *t, n=n)),
        ("selinv", ONE, HUGE, lambda t, n: ffi("selinv_f64", f64((t[0].size,)), *t, n=n)),
        ("chain", ONE, HUGE, lambda t, n: chain(t, n)),
        ("chain-batched", ONE, HUGE, lambda t, n: chain(t, n, batched=True)),
        ("solve", lower, 5, lambda t, n: ffi("solve_f64", f64((n,)), *t, b5, mode=0)),
        ("solve-batched", lower, 5, lambda t, n: ffi("solve_batched_f64", f64((2, n)), t[0], t[1],
                                                    np.stack([t[2], t[2]]), np.ones((2, n)), mode=0)),
        ("updown", lower, 5, lambda t, n: ffi("updown_solve_f64", [f64((n,)), f64(())], *t, np.ones((n, 1)), b5,
                                              mode=0, downdate=0)),
    ]


@pytest.mark.parametrize("trip, n, call", [c[1:] for c in _chol_cases()], ids=[c[0] for c in _chol_cases()])
def test_cholmod_targets_refuse_an_empty_column(trip, n, call):
    upper = int(np.sum(trip[0] <= trip[1]))
    for _ in range(2):  # the second call finds the refused pattern in the cache
        expect_error(INTERNAL, chol_message(n, upper), call, trip, n)


@pytest.mark.parametrize("call, trip, n", [
    (lambda t, n: quorlan_cpp.logdet_np(*t, n), ONE, HUGE),
    (lambda t, n: quorlan_cpp.selinv_np(*t, n), ONE, HUGE),
    (lambda t, n: quorlan_cpp.solve_np(*t, np.ones(n), 0), three_of_five(), 5),
], ids=["logdet_np", "selinv_np", "solve_np"])
def test_numpy_entry_points_refuse_an_empty_column(call, trip, n):
    upper = int(np.sum(trip[0] <= trip[1]))
    with pytest.raises(RuntimeError) as info:
        call(trip, n)
    assert str(info.value) == chol_message(n, upper)


def _lu_cases():
    trip = (np.array([0, 2, 1], np.int32), np.array([1, 0, 3], np.int32), np.array([1.0, 2.0, 3.0]))
    return [
        ("logdet", ONE, HUGE, lambda s, t, n: s.call("logdet_f64", f64(()), *t, n=n)),
        ("logdet-batched", ONE, HUGE, lambda s, t, n: s.call("logdet_batched_f64", f64((2,)), t[0], t[1],
                                                             np.stack([t[2], t[2]]), n=n)),
        ("factor", ONE, HUGE, lambda s, t, n: s.call("factor_f64", i64((2,)), *t, n=n)),
        ("solve", trip, 4, lambda s, t, n: s.call("solve_f64", f64((n,)), *t, np.ones(n), trans=0)),
        ("solve-batched", trip, 4, lambda s, t, n: s.call("solve_batched_f64", f64((2, n)), t[0], t[1],
                                                          np.stack([t[2], t[2]]), np.ones((2, n)), trans=1)),
    ]


@pytest.mark.parametrize("trip, n, call", [c[1:] for c in _lu_cases()], ids=[c[0] for c in _lu_cases()])
def test_lu_targets_refuse_an_empty_column(lu, trip, n, call):
    for _ in range(2):
        expect_error(INTERNAL, lu_message(lu, n, trip[0].size), call, lu, trip, n)


@pytest.mark.parametrize("solver", ALL_SOLVERS, ids=repr)
@pytest.mark.parametrize("rows, n, message", [
    ([-1], HUGE, "COO index out of range for matrix dimension 2147483647"),
    ([0], 2**31, "matrix order 2147483648 exceeds the int32 index range"),
], ids=["index", "order"])
def test_range_checks_come_first(solver, rows, n, message):
    trip = (np.array(rows, np.int32), np.array([0], np.int32), np.array([2.0]))
    expect_error(INVALID, solver.prefix + message, solver.call, "logdet_f64", f64(()), *trip, n=n)


def test_cholmod_order_equal_to_the_upper_triplets_still_factors():
    # A diagonal matrix needs exactly n triplets; those below the diagonal are not counted but harmless.
    ai, aj, ax = three_of_five()
    ai, aj = np.append(ai, [3, 4]).astype(np.int32), np.append(aj, [3, 4]).astype(np.int32)
    ax = np.append(ax, [5.0, 6.0])
    a = np.diag([2.0, 3.0, 4.0, 5.0, 6.0])
    b = np.arange(1.0, 6.0)
    np.testing.assert_allclose(ffi("solve_f64", f64((5,)), ai, aj, ax, b, mode=0), np.linalg.solve(a, b),
                               rtol=1e-14)
    np.testing.assert_allclose(ffi("logdet_f64", f64(()), ai, aj, ax, n=5), np.log(720.0), rtol=1e-14)


def test_lu_order_equal_to_the_triplet_count_still_factors(lu):
    # A scaled permutation matrix: one triplet per column.
    perm = np.array([2, 0, 3, 1])
    a = np.zeros((4, 4))
    a[perm, np.arange(4)] = [1.0, 2.0, 3.0, 4.0]
    ai, aj = perm.astype(np.int32), np.arange(4, dtype=np.int32)
    ax = a[perm, np.arange(4)]
    b = np.arange(1.0, 5.0)
    np.testing.assert_allclose(lu.call("solve_f64", f64((4,)), ai, aj, ax, b, trans=0), np.linalg.solve(a, b),
                               rtol=1e-14)
    np.testing.assert_allclose(lu.call("logdet_f64", f64(()), ai, aj, ax, n=4), np.log(24.0), rtol=1e-14)
