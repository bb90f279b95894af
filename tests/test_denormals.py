"""A factorization does not depend on the floating-point modes of the thread that makes it.

XLA's threads flush denormals to zero; NumPy callers do not. A diagonal entry of 1e-310 must
factor the same through a compiled call, a batched call (worker threads) and logdet_np, in
either order: whichever runs first fills the cache the other reads.
"""

import numpy as np
import pytest

import quorlan_cpp
from conftest import CHOLMOD, f64, fresh_triplets

TINY = 1e-310  # a denormal double
A = np.array([[TINY, 0.0, 0.0], [0.0, 2.0, 1.0], [0.0, 1.0, 3.0]])
LOGDET = np.log(TINY) + np.log(5.0)  # about -709.2


def fresh(solver):
    return fresh_triplets(*solver.triplets(A))


def jitted_logdet(solver, ai, aj, ax):
    return float(solver.call("logdet_f64", f64(()), ai, aj, ax, n=3))


def batched_logdet(solver, ai, aj, ax):
    values = np.stack([ax, ax * 2.0])
    if solver.info.chained_logdet:
        out = solver.call("factor_solve_batched_f64", [f64((2,))], ai, aj, values, mode_chain=[], chain_lens=[],
                          want_logdet=1, n=3)[0]
    else:
        out = solver.call("logdet_batched_f64", f64((2,)), ai, aj, values, n=3)
    return float(out[0])


@pytest.mark.parametrize("first", ["jit", "numpy"])
def test_jit_and_numpy_agree_in_either_order(first):
    ai, aj, ax = fresh(CHOLMOD)
    paths = {"jit": lambda: jitted_logdet(CHOLMOD, ai, aj, ax), "numpy": lambda: quorlan_cpp.logdet_np(ai, aj, ax, 3)}
    second = "numpy" if first == "jit" else "jit"
    a, b = paths[first](), paths[second]()
    assert a == b
    np.testing.assert_allclose(a, LOGDET, rtol=1e-12)


def test_numpy_solve_after_jit():
    ai, aj, ax = fresh(CHOLMOD)
    b = np.array([TINY, 1.0, 1.0])
    x = CHOLMOD.call("solve_f64", f64((3,)), ai, aj, ax, b, mode=0)
    np.testing.assert_allclose(x, np.linalg.solve(A, b), rtol=1e-12)
    np.testing.assert_array_equal(quorlan_cpp.solve_np(ai, aj, ax, b, 0), x)


@pytest.mark.parametrize("path", [jitted_logdet, batched_logdet], ids=["single", "batched"])
def test_every_solver_sees_the_denormal(solver, path):
    np.testing.assert_allclose(path(solver, *fresh(solver)), LOGDET, rtol=1e-12)
