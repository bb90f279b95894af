"""NaN and Inf in the values of the matrix to factor are refused, with the position of the first.

Without the check KLU returned NaN solutions as a success, CHOLMOD called the matrix not
positive definite, UMFPACK possibly singular, and a NaN that no pivot reaches came back as a
finite log-determinant.
"""

import numpy as np
import pytest

import quorlan_cpp
from conftest import CHOLMOD, INTERNAL, LU_SOLVERS, coo, expect_error, f64, fresh_triplets, i64

A = np.array([[4.0, 1.0, 0.0], [1.0, 5.0, 2.0], [0.0, 2.0, 6.0]])
B = np.array([1.0, 2.0, 3.0])
BAD = [np.nan, np.inf, -np.inf]


def message(solver, row, col):
    return f"{solver.prefix}matrix has a non-finite value (NaN or Inf) at row {row}, column {col}"


def poisoned(solver, row, col, bad):
    """Fresh triplets of A (its upper triangle for CHOLMOD) with `bad` at (row, col)."""
    ai, aj, ax = fresh_triplets(*solver.triplets(A))
    ax = ax.copy()
    ax[np.flatnonzero((ai == row) & (aj == col))[0]] = bad
    return ai, aj, ax


@pytest.fixture(params=BAD, ids=["nan", "inf", "-inf"])
def bad(request):
    return request.param


# (row, col) of the poisoned entry: on the diagonal, and off it (above for CHOLMOD's triangle)
POSITIONS = [(1, 1), (1, 2)]


@pytest.mark.parametrize("row,col", POSITIONS)
def test_solve_and_logdet_refuse(solver, bad, row, col):
    ai, aj, ax = poisoned(solver, row, col, bad)
    for _ in range(2):  # a refusal is not cached: the same values are checked again
        expect_error(INTERNAL, message(solver, row, col), solver.call, "solve_f64", f64((3,)), ai, aj, ax, B,
                     **solver.flag())
        expect_error(INTERNAL, message(solver, row, col), solver.call, "logdet_f64", f64(()), ai, aj, ax, n=3)


def test_batched_reports_the_bad_item(solver, bad):
    ai, aj, ax = poisoned(solver, 1, 2, bad)
    good = solver.triplets(A)[2]
    good = np.concatenate([good, np.zeros(ai.size - good.size)])
    values = np.stack([good, ax, good])
    expect_error(INTERNAL, message(solver, 1, 2), solver.call, "solve_batched_f64", f64((3, 3)), ai, aj, values,
                 np.stack([B, B, B]), **solver.flag())


def test_factor_to_token_refuses(solver, bad):
    ai, aj, ax = poisoned(solver, 0, 0, bad)
    expect_error(INTERNAL, message(solver, 0, 0), solver.call, "factor_f64", i64((2,)), ai, aj, ax, n=3)


@pytest.mark.parametrize("lu", LU_SOLVERS, ids=repr)
@pytest.mark.parametrize("op,shape,extra", [("solve_f64", (2,), "b"), ("logdet_f64", (), "n"),
                                            ("logdet_batched_f64", (1,), "n")])
def test_nan_that_no_pivot_reaches(lu, op, shape, extra):
    # [[2, 0], [nan, 3]]: the NaN sits below both pivots, and once gave x = [0.5, nan], a finite ln det
    ai, aj, ax = fresh_triplets(np.array([0, 1, 1], np.int32), np.array([0, 0, 1], np.int32),
                                np.array([2.0, np.nan, 3.0]))
    operands = (ai, aj, ax, np.array([1.0, 1.0])) if extra == "b" else (ai, aj, ax[None] if shape else ax)
    attrs = lu.flag() if extra == "b" else {"n": 2}
    expect_error(INTERNAL, message(lu, 1, 0), lu.call, op, f64(shape), *operands, **attrs)


def test_cholmod_ignores_values_below_the_diagonal():
    ai, aj, ax = coo(A)  # the full matrix: CHOLMOD reads the upper triangle only
    ai, aj, ax = fresh_triplets(ai, aj, ax)
    ax = np.where(ai > aj, np.nan, ax)
    x = CHOLMOD.call("solve_f64", f64((3,)), ai, aj, ax, B, mode=0)
    np.testing.assert_allclose(x, np.linalg.solve(A, B), rtol=1e-13)


CHAIN = dict(mode_chain=[0], chain_lens=[1], want_logdet=1, n=3)


@pytest.mark.parametrize("op,shapes,operands,attrs", [
    ("selinv_f64", f64((5,)), (), {"n": 3}),
    ("updown_solve_f64", [f64((3,)), f64(())], (np.ones((3, 1)), B), {"mode": 0, "downdate": 0}),
    ("factor_solve_f64", [f64((3,)), f64(())], (B,), CHAIN),
], ids=["selinv", "updown_solve", "factor_solve"])
def test_cholmod_targets_refuse(bad, op, shapes, operands, attrs):
    ai, aj, ax = poisoned(CHOLMOD, 0, 1, bad)
    shapes = f64((ai.size,)) if op == "selinv_f64" else shapes
    expect_error(INTERNAL, message(CHOLMOD, 0, 1), CHOLMOD.call, op, shapes, ai, aj, ax, *operands, **attrs)


@pytest.mark.parametrize("row,col", [(0, 0), (2, 1)])
def test_updown_refuses_a_non_finite_c(bad, row, col):
    ai, aj, ax = fresh_triplets(*CHOLMOD.triplets(A))
    c = np.ones((3, 2))
    c[row, col] = bad
    expect_error(INTERNAL, f"quorlan: C has a non-finite value (NaN or Inf) at row {row}, column {col}", CHOLMOD.call,
                 "updown_solve_f64", [f64((3,)), f64(())], ai, aj, ax, c, B, mode=0, downdate=0)


def test_chained_batch_refuses(bad):
    ai, aj, ax = poisoned(CHOLMOD, 2, 2, bad)
    values = np.stack([np.where(np.isfinite(ax), ax, 6.0), ax])
    expect_error(INTERNAL, message(CHOLMOD, 2, 2), CHOLMOD.call, "factor_solve_batched_f64",
                 [f64((2, 3)), f64((2,))], ai, aj, values, np.stack([B, B]), **CHAIN)


@pytest.mark.parametrize("entry,extra", [
    (quorlan_cpp.solve_np, (B, 0)),
    (quorlan_cpp.logdet_np, (3,)),
    (quorlan_cpp.selinv_np, (3,)),
], ids=["solve_np", "logdet_np", "selinv_np"])
def test_numpy_entries_raise(bad, entry, extra):
    ai, aj, ax = poisoned(CHOLMOD, 1, 2, bad)
    with pytest.raises(RuntimeError) as info:
        entry(ai, aj, ax, *extra)
    assert str(info.value) == message(CHOLMOD, 1, 2)
