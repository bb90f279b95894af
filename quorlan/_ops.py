"""The custom calls as JAX functions, with vmap rules onto the batched targets.

These are the building blocks of the public functions: they take canonical
triplets (int32 rows and cols, values in the working dtype; for CHOLMOD only
entries on and above the diagonal) or factor tokens, and are not
differentiable themselves (the public layer defines the derivatives).

Under ``jax.vmap`` a mapped value array or right-hand side goes to one
batched call that shares the pattern's analysis, a right-hand side mapped
alone becomes extra columns of one solve, and a vmap over an already batched
call gives it a further batch axis (still one custom call). Only a mapped
pattern (rows or cols) falls back to one call per element. Batched calls are
partitioned along their batch axes (quorlan._sharding): with the batch
sharded over devices, each device runs them on its own items.
"""

import functools

import jax
import jax.numpy as jnp

from quorlan._calls import batched_call, call, floats, is_complex, tokens
from quorlan._sharding import batch_partitioned
from quorlan._solvers import SOLVERS


def _broadcast(x, batched, size):
    return x if batched else jnp.broadcast_to(x, (size,) + x.shape)


def _sequential(fn, size, in_batched, *args):
    """Maps `fn` over the batch one element at a time (a mapped pattern cannot share an analysis).

    With the batch sharded, each device loops over its own elements.
    """
    args = tuple(_broadcast(x, b, size) for x, b in zip(args, in_batched))
    out = batch_partitioned(_each(fn), 0)(*args)
    return out, jax.tree_util.tree_map(lambda _: True, out)


@functools.lru_cache(maxsize=None)
def _each(fn):
    return lambda *args: jax.lax.map(lambda xs: fn(*xs), args)


def _merge(x, batched, size):
    """Folds an outer batch axis of `size` into the leading batch axis of `x`."""
    x = _broadcast(x, batched, size)
    return x.reshape((-1,) + x.shape[2:])


def _split(out, size):
    return jax.tree_util.tree_map(lambda y: y.reshape((size, -1) + y.shape[1:]), out)


def _columns(single, shared, b):
    """Solves for a batch of right-hand sides (batch, n[, k]) as the columns of one block.

    With the batch sharded, each device solves its own right-hand sides.
    """
    return batch_partitioned(_as_columns(single), len(shared))(*shared, b), True


@functools.lru_cache(maxsize=None)
def _as_columns(single):
    def solve(*operands):
        *shared, b = operands
        columns = jnp.moveaxis(b, 0, -1)
        x = single(*shared, columns.reshape(columns.shape[0], -1)).reshape(columns.shape)
        return jnp.moveaxis(x, -1, 0)

    return solve


# ----------------------------------------------------------------------------
# From triplets
# ----------------------------------------------------------------------------

def _form(lower):
    """The target suffix, extra attributes and pattern-operand count of a matrix form.

    `lower` None: canonical triplets (rows, cols). True/False: a BCOO's own
    (nnz, 2) index array, read by the ``*_pairs`` targets in C++ (padding,
    the triangle not read, ``lower``), so that nothing but the call is left
    on the primal path.
    """
    if lower is None:
        return "", {}, 2
    return "_pairs", {"lower": int(lower)}, 1


@functools.lru_cache(maxsize=None)
def _solve_fns(solver, system, complex_=False, lower=None, ordering=None):
    info = SOLVERS[solver]
    suffix, extra, k = _form(lower)
    prefix, flag = info.prefix, {**info.solve_flag(system), **extra}

    @jax.custom_batching.custom_vmap
    def single(*operands):
        b = operands[-1]
        return call(prefix + "solve" + suffix, floats(b.shape, complex_), *operands, complex_=complex_,
                    ordering=ordering, **flag)

    def batched(*operands):
        # A further vmap is the batched call's own: the new axis joins its batch.
        b = operands[-1]
        return batched_call(prefix + "solve" + suffix + "_batched", floats(b.shape, complex_), operands[:k],
                            operands[k:], complex_=complex_, ordering=ordering, **flag)

    @single.def_vmap
    def single_rule(size, in_batched, *operands):
        if any(in_batched[:k]):
            return _sequential(single, size, in_batched, *operands)
        if not in_batched[k]:
            return _columns(single, list(operands[:-1]), operands[-1])
        return batched(*operands[:-1], _broadcast(operands[-1], in_batched[-1], size)), True

    return single


def solve(solver, system, rows, cols, values, b, ordering=None):
    """x with A x = b (or the CHOLMOD system `system`, or the LU transpose flag).

    Complex values go to the complex companion targets, with b of the same dtype;
    an `ordering` (quorlan._ordering) to the ordered twins.
    """
    return _solve_fns(solver, system, is_complex(values), ordering=ordering)(rows, cols, values, b)


def matrix_solve(solver, system, m, b):
    """`solve` of canonical triplets `m` (a `_matrix.Matrix`), from the matrix as given when `m` has it."""
    if m.given is not None:
        g = m.given
        return pairs_solve(solver, system, g.lower, g.pairs, g.values.astype(b.dtype), b)
    return solve(solver, system, m.rows, m.cols, m.values.astype(b.dtype), b, m.ordering)


def pairs_solve(solver, system, lower, pairs, values, b):
    """`solve` of the matrix given by a BCOO's (nnz, 2) index array `pairs` and its values (`lower` as given)."""
    return _solve_fns(solver, system, is_complex(values), bool(lower))(pairs, values, b)


@functools.lru_cache(maxsize=None)
def _logdet_fns(solver, n, complex_=False, lower=None, ordering=None):
    info = SOLVERS[solver]
    prefix = info.prefix
    suffix, extra, k = _form(lower)

    @jax.custom_batching.custom_vmap
    def single(*operands):
        return call(prefix + "logdet" + suffix, floats((), complex_), *operands, complex_=complex_,
                    ordering=ordering, n=n, **extra)

    def batched(*operands):
        size = operands[-1].shape[0]
        if complex_ or lower is not None:
            return batched_call(prefix + "logdet" + suffix + "_batched", floats((size,), complex_), operands[:k],
                                operands[k:], complex_=complex_, n=n, **extra)
        if info.chained_logdet:
            # The chained target with no right-hand side factors the batch and returns ln det only.
            return batched_call("factor_solve_batched", [floats((size,))], operands[:k], operands[k:],
                                ordering=ordering, mode_chain=[], chain_lens=[], want_logdet=1, n=n)[0]
        return batched_call(prefix + "logdet_batched", floats((size,)), operands[:k], operands[k:],
                            ordering=ordering, n=n)

    @single.def_vmap
    def single_rule(size, in_batched, *operands):
        if any(in_batched[:k]):
            return _sequential(single, size, in_batched, *operands)
        return batched(*operands), True

    return single


def logdet(solver, n, rows, cols, values, ordering=None):
    """ln det A (CHOLMOD) or ln |det A| (LU) of the order-n matrix.

    For complex values the complex ln det, ln |det A| + i arg det A (a zero
    imaginary part for CHOLMOD's Hermitian positive definite A).
    """
    return _logdet_fns(solver, n, is_complex(values), ordering=ordering)(rows, cols, values)


def pairs_logdet(solver, n, lower, pairs, values):
    """`logdet` of the matrix given by a BCOO's (nnz, 2) index array and its values."""
    return _logdet_fns(solver, n, is_complex(values), bool(lower))(pairs, values)


def selinv(n, rows, cols, values, ordering=None):
    """Entry (rows[k], cols[k]) of A^-1 for every triplet (CHOLMOD; no batched target)."""
    return call("selinv", floats(values.shape), rows, cols, values, ordering=ordering, n=n)


def updown_solve(rows, cols, values, c, b, downdate):
    """x of (A ± C C') x = b and ln det (A ± C C') (no batched target)."""
    return call("updown_solve", [floats(b.shape), floats(())], rows, cols, values, c, b,
                mode=0, downdate=int(downdate))


@functools.lru_cache(maxsize=None)
def _factor_fns(solver, n, complex_=False, lower=None, ordering=None):
    info = SOLVERS[solver]
    suffix, extra, _ = _form(lower)

    @jax.custom_batching.custom_vmap
    def single(*operands):
        return call(info.prefix + "factor" + suffix, tokens((2,)), *operands, complex_=complex_,
                    ordering=ordering, n=n, **extra)

    @single.def_vmap
    def single_rule(size, in_batched, *operands):
        # No batched target: one factor per item, made on the device that holds the item,
        # so that a token solve sharded the same way finds it in its own process.
        return _sequential(single, size, in_batched, *operands)

    return single


def factor(solver, n, rows, cols, values, ordering=None):
    """Factors the matrix once and returns the token of the held factor (no batched target)."""
    return _factor_fns(solver, n, is_complex(values), ordering=ordering)(rows, cols, values)


def pairs_factor(solver, n, lower, pairs, values):
    """`factor` of the matrix given by a BCOO's (nnz, 2) index array and its values."""
    return _factor_fns(solver, n, is_complex(values), bool(lower))(pairs, values)


# ----------------------------------------------------------------------------
# With a factor token
# ----------------------------------------------------------------------------

@functools.lru_cache(maxsize=None)
def _token_solve_fns(solver, system, complex_=False):
    info = SOLVERS[solver]
    prefix, flag = info.prefix, info.solve_flag(system)

    @jax.custom_batching.custom_vmap
    def single(token, b):
        return call(prefix + "solve_factor", floats(b.shape, complex_), token, b, complex_=complex_, **flag)

    @jax.custom_batching.custom_vmap
    def batched(token, b):
        # token (2,) is shared by the whole batch, (batch, 2) gives one per element
        shared, per_item = ([token], [b]) if token.ndim == 1 else ([], [token, b])
        return batched_call(prefix + "solve_factor_batched", floats(b.shape, complex_), shared, per_item,
                            complex_=complex_, **flag)

    @single.def_vmap
    def single_rule(size, in_batched, token, b):
        if not in_batched[0]:
            return _columns(single, [token], b)
        return batched(token, _broadcast(b, in_batched[1], size)), True

    @batched.def_vmap
    def batched_rule(size, in_batched, token, b):
        inner = b.shape[1] if in_batched[1] else b.shape[0]
        if not in_batched[0] and token.ndim == 1:
            merged_token = token
        else:
            if token.ndim == (2 if in_batched[0] else 1):  # one token per outer element only
                token = jnp.broadcast_to(token[..., None, :], token.shape[:-1] + (inner, 2))
            merged_token = _merge(token, in_batched[0], size)
        return _split(batched(merged_token, _merge(b, in_batched[1], size)), size), True

    return single


def token_solve(solver, system, token, b):
    """Solves with a held factor; a complex b goes to a complex factor's targets."""
    return _token_solve_fns(solver, system, is_complex(b))(token, b)


@functools.lru_cache(maxsize=None)
def _token_logdet_fns(solver, complex_=False):
    prefix = SOLVERS[solver].prefix

    @jax.custom_batching.custom_vmap
    def single(token):
        return call(prefix + "logdet_factor", floats((), complex_), token, complex_=complex_)

    @jax.custom_batching.custom_vmap
    def batched(token):
        return batched_call(prefix + "logdet_factor_batched", floats(token.shape[:1], complex_), [], [token],
                            complex_=complex_)

    @single.def_vmap
    def single_rule(size, in_batched, token):
        return batched(token), True

    @batched.def_vmap
    def batched_rule(size, in_batched, token):
        return _split(batched(_merge(token, in_batched[0], size)), size), True

    return single


def token_logdet(solver, token, complex_=False):
    """ln det of a held factor; with `complex_`, of a complex one (complex ln det)."""
    return _token_logdet_fns(solver, complex_)(token)
