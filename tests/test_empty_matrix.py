"""The matrix of order 0: ln det 0 and empty solutions, from every solver and through tokens."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import quorlan
from conftest import ALL_SOLVERS, f64, i64

NONE = np.zeros(0, np.int32)
NO_VALUES = np.zeros(0)


def call(op, shapes, *operands, **attrs):
    """Runs target `op`, kept even when its results are empty (XLA would drop it otherwise)."""
    fn = jax.ffi.ffi_call(quorlan.target_name(op), shapes, has_side_effect=True)
    out = jax.jit(lambda *xs: fn(*xs, **{k: np.int64(v) for k, v in attrs.items()}))(*operands)
    return jax.tree_util.tree_map(np.asarray, out)


def empty_token(solver):
    return call(solver.ops + "factor_f64", i64((2,)), NONE, NONE, NO_VALUES, n=0)


@pytest.mark.parametrize("b_shape", [(0,), (0, 3)], ids=["vector", "block"])
def test_solve(solver, b_shape):
    x = call(solver.ops + "solve_f64", f64(b_shape), NONE, NONE, NO_VALUES, np.zeros(b_shape), **solver.flag())
    assert x.shape == b_shape


def test_logdet_is_zero(solver):
    assert call(solver.ops + "logdet_f64", f64(()), NONE, NONE, NO_VALUES, n=0) == 0.0


def test_batched_solve(solver):
    x = call(solver.ops + "solve_batched_f64", f64((2, 0)), NONE, NONE, np.zeros((2, 0)), np.zeros((2, 0)),
             **solver.flag())
    assert x.shape == (2, 0)


def test_batched_logdet_is_zero(solver):
    if solver.info.chained_logdet:
        chain = dict(mode_chain=np.zeros(0, np.int64), chain_lens=np.zeros(0, np.int64), want_logdet=1, n=0)
        out = call("factor_solve_batched_f64", [f64((2,))], NONE, NONE, np.zeros((2, 0)), **chain)[0]
    else:
        out = call(solver.ops + "logdet_batched_f64", f64((2,)), NONE, NONE, np.zeros((2, 0)), n=0)
    np.testing.assert_array_equal(out, [0.0, 0.0])


def test_token_solve_and_logdet(solver):
    token = empty_token(solver)
    assert call(solver.ops + "logdet_factor_f64", f64(()), token) == 0.0
    assert call(solver.ops + "solve_factor_f64", f64((0, 2)), token, np.zeros((0, 2)), **solver.flag()).shape == (0, 2)


def test_batched_token_solve_and_logdet(solver):
    tokens = np.stack([empty_token(solver), empty_token(solver)])
    np.testing.assert_array_equal(call(solver.ops + "logdet_factor_batched_f64", f64((2,)), tokens), [0.0, 0.0])
    for t in (tokens, tokens[0]):  # one token per item, or one for all
        x = call(solver.ops + "solve_factor_batched_f64", f64((2, 0)), t, np.zeros((2, 0)), **solver.flag())
        assert x.shape == (2, 0)

