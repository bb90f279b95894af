"""Result buffers larger than what a target writes come back with zeros past the written part.

Each case runs a target once with results of the exact size (the reference) and once with
every result declared longer; the longer results must start with the reference and end in
zeros, for the float64 targets and their float32 twins.
"""

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import quorlan
from conftest import ALL_SOLVERS, CHOLMOD, coo

EXTRA = 5  # elements past the written part of every oversized result

A_GENERAL = np.array([[4.0, 1.0, 0.0], [2.0, 5.0, 1.0], [0.0, 1.0, 3.0]])
A_SPD = np.array([[4.0, 1.0, 0.0], [1.0, 5.0, 1.0], [0.0, 1.0, 3.0]])
B = np.array([1.0, 2.0, 3.0])
B2 = np.arange(6.0).reshape(3, 2) + 1.0


def triplets(solver):
    return coo(A_SPD, upper=True) if solver.info.symmetric else coo(A_GENERAL)


def run(op, shapes, operands, attrs):
    """The results of target `op` as a tuple of NumPy arrays; the call is kept even for empty results."""
    call = jax.ffi.ffi_call(quorlan.target_name(op), shapes, has_side_effect=True)
    out = jax.jit(lambda *xs: call(*xs, **attrs))(*operands)
    return tuple(np.asarray(o) for o in (out if isinstance(out, (list, tuple)) else [out]))


def widened(shape):
    """A one-dimensional result of `shape`'s dtype with EXTRA more elements."""
    return jax.ShapeDtypeStruct((int(np.prod(shape.shape)) + EXTRA,), shape.dtype)


def narrow(operand):
    """The float32 twin's form of an operand: float32 values, uint32 tokens, int32 indices as they are."""
    if operand.dtype == np.float64:
        return operand.astype(np.float32)
    if operand.dtype == np.int64:
        return operand.astype(np.uint32)
    return operand


def narrow_shape(shape):
    dtype = {jnp.float64: jnp.float32, jnp.int64: jnp.uint32}[shape.dtype.type]
    return jax.ShapeDtypeStruct(shape.shape, dtype)


def token(solver, ai, aj, ax):
    return run(solver.ops + "factor_f64", [jax.ShapeDtypeStruct((2,), jnp.int64)], (ai, aj, ax),
               {"n": np.int64(3)})[0]


def f(shape):
    return jax.ShapeDtypeStruct(shape, jnp.float64)


def case(solver, kind):
    """(op, result shapes, operands, attributes) of one kind of call with the 3 x 3 test matrix."""
    ai, aj, ax = triplets(solver)
    flag = {k: np.int64(v) for k, v in solver.flag(0).items()}
    n = {"n": np.int64(3)}
    batch = np.stack([ax, 2 * ax])
    t = token(solver, ai, aj, ax)
    chain = {"mode_chain": np.array([0], np.int64), "chain_lens": np.array([1], np.int64),
             "want_logdet": np.int64(1), "n": np.int64(3)}
    cases = {
        "solve": ("solve_f64", [f((3, 2))], (ai, aj, ax, B2), flag),
        "solve_batched": ("solve_batched_f64", [f((2, 3))], (ai, aj, batch, np.stack([B, B])), flag),
        "logdet": ("logdet_f64", [f(())], (ai, aj, ax), n),
        "logdet_batched": ("logdet_batched_f64", [f((2,))], (ai, aj, batch), n),
        "factor": ("factor_f64", [jax.ShapeDtypeStruct((2,), jnp.int64)], (ai, aj, ax), n),
        "solve_factor": ("solve_factor_f64", [f((3,))], (t, B), flag),
        "solve_factor_batched": ("solve_factor_batched_f64", [f((2, 3, 2))], (t, np.stack([B2, B2])), flag),
        "logdet_factor": ("logdet_factor_f64", [f(())], (t,), {}),
        "logdet_factor_batched": ("logdet_factor_batched_f64", [f((2,))], (np.stack([t, t]),), {}),
        "selinv": ("selinv_f64", [f((len(ai),))], (ai, aj, ax), n),
        "updown_solve": ("updown_solve_f64", [f((3,)), f(())], (ai, aj, ax, np.ones((3, 1)), B),
                         {"mode": np.int64(0), "downdate": np.int64(0)}),
        "factor_solve": ("factor_solve_f64", [f((3, 2)), f(())], (ai, aj, ax, B2), chain),
        "factor_solve_batched": ("factor_solve_batched_f64", [f((2, 3)), f((2,))],
                                 (ai, aj, batch, np.stack([B, B])), chain),
    }
    op, shapes, operands, attrs = cases[kind]
    return solver.ops + op, shapes, operands, attrs


COMMON = ["solve", "solve_batched", "logdet", "factor", "solve_factor", "solve_factor_batched",
          "logdet_factor", "logdet_factor_batched"]
CASES = ([(s, k) for s in ALL_SOLVERS for k in COMMON]
         + [(s, "logdet_batched") for s in ALL_SOLVERS if not s.info.symmetric]
         + [(CHOLMOD, k) for k in ("selinv", "updown_solve", "factor_solve", "factor_solve_batched")])


def fill_allocator():
    """Leaves non-zero bytes in memory XLA may hand out for the next results."""
    jax.block_until_ready(jax.jit(lambda x: x * 3.0 + 7.0)(jnp.full(4096, 1.5)))


def check_oversized(op, shapes, operands, attrs):
    reference = run(op, shapes, operands, attrs)
    fill_allocator()
    longer = run(op, [widened(s) for s in shapes], operands, attrs)
    for ref, out in zip(reference, longer):
        head, tail = out[:ref.size], out[ref.size:]
        if ref.dtype.kind == "f":
            np.testing.assert_allclose(head, ref.ravel(), rtol=1e-6)
        else:  # a new token each time: its second word is 0
            assert head[1] == 0
        np.testing.assert_array_equal(tail, np.zeros(EXTRA, out.dtype))


@pytest.mark.parametrize("solver,kind", CASES, ids=[f"{s}-{k}" for s, k in CASES])
def test_oversized_results_end_in_zeros(solver, kind):
    check_oversized(*case(solver, kind))


@pytest.mark.parametrize("solver,kind", CASES, ids=[f"{s}-{k}" for s, k in CASES])
def test_oversized_twin_results_end_in_zeros(solver, kind):
    op, shapes, operands, attrs = case(solver, kind)
    check_oversized(op[:-4] + "_f32", [narrow_shape(s) for s in shapes], tuple(narrow(o) for o in operands),
                    attrs)
