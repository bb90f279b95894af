"""Sparse solves, log-determinants and inverse entries for JAX programs.

Every function takes the matrix as coordinate triplets (int32 ``rows`` and
``cols``, float64 ``values``; duplicates are summed) and works under
``jax.jit``, ``jax.vmap`` (mapped values and right-hand sides go to the
batched custom calls, so a batch shares one symbolic analysis) and reverse-
mode differentiation with respect to ``values`` and ``b``.

With ``solver="cholmod"`` the matrix is symmetric positive definite and
defined by its triplets on and above the diagonal; triplets below it are
ignored (their gradient is zero). ``"klu"`` and ``"umfpack"`` take a general
square matrix. Analyses are cached per sparsity pattern and factorizations
per value array inside the extension, so repeating a pattern, or a matrix,
is cheap.
"""

import functools

import jax
import jax.numpy as jnp
import numpy as np

from quorlan._targets import target_name

# solver -> (target prefix, name of the solve attribute)
_SOLVERS = {"cholmod": ("", "mode"), "klu": ("lu_", "trans"), "umfpack": ("umf_", "trans")}


def _prefix(solver):
    try:
        return _SOLVERS[solver][0]
    except KeyError:
        raise ValueError(f"solver must be one of {sorted(_SOLVERS)}, got {solver!r}") from None


def _check_x64():
    if not jax.config.jax_enable_x64:
        raise RuntimeError('quorlan works in float64: enable it with jax.config.update("jax_enable_x64", True)')


def _triplets(rows, cols, values):
    _check_x64()
    return jnp.asarray(rows, jnp.int32), jnp.asarray(cols, jnp.int32), jnp.asarray(values, jnp.float64)


def _call(op, results, *operands, **attributes):
    attrs = {k: np.asarray(v, np.int64) if isinstance(v, (list, tuple)) else np.int64(v)
             for k, v in attributes.items()}
    return jax.ffi.ffi_call(target_name(op), results, vmap_method="sequential")(*operands, **attrs)


def _f64(shape):
    return jax.ShapeDtypeStruct(tuple(shape), jnp.float64)


def _broadcast(x, batched, size):
    return x if batched else jnp.broadcast_to(x, (size,) + x.shape)


def _sequential(fn, axis_size, in_batched, *args):
    """Maps `fn` over the batch one element at a time (unbatched arguments shared)."""
    args = [_broadcast(a, b, axis_size) for a, b in zip(args, in_batched)]
    return jax.lax.map(lambda xs: fn(*xs), tuple(args)), True


# ----------------------------------------------------------------------------
# Solve
# ----------------------------------------------------------------------------

@functools.lru_cache(maxsize=None)
def _solver_fn(solver, transpose):
    prefix, attr = _SOLVERS[solver]
    flag = {attr: 0 if solver == "cholmod" else int(transpose)}

    @jax.custom_batching.custom_vmap
    def primal(rows, cols, values, b):
        return _call(prefix + "solve_f64", _f64(b.shape), rows, cols, values, b, **flag)

    @primal.def_vmap
    def primal_batched(axis_size, in_batched, rows, cols, values, b):
        if in_batched[0] or in_batched[1]:  # a different pattern per element
            return _sequential(primal, axis_size, in_batched, rows, cols, values, b)
        if not in_batched[2]:
            # One matrix, many right-hand sides: a single solve with the batch as columns.
            columns = jnp.moveaxis(b, 0, -1).reshape(b.shape[1], -1)
            x = primal(rows, cols, values, columns).reshape(b.shape[1:] + (axis_size,))
            return jnp.moveaxis(x, -1, 0), True
        values = _broadcast(values, in_batched[2], axis_size)
        b = _broadcast(b, in_batched[3], axis_size)
        return _call(prefix + "solve_batched_f64", _f64(b.shape), rows, cols, values, b, **flag), True

    @jax.custom_vjp
    def solve(rows, cols, values, b):
        return primal(rows, cols, values, b)

    def forward(rows, cols, values, b):
        x = primal(rows, cols, values, b)
        return x, (rows, cols, values, x)

    def backward(residuals, g):
        rows, cols, values, x = residuals
        lam = _solver_fn(solver, not transpose)(rows, cols, values, g)  # A^-T g
        n = x.shape[0]
        lam2, x2 = lam.reshape(n, -1), x.reshape(n, -1)
        if solver == "cholmod":
            # value k sits at (i, j) and (j, i) of the symmetric matrix when i < j
            both = jnp.sum(lam2[rows] * x2[cols] + lam2[cols] * x2[rows], axis=1)
            diag = jnp.sum(lam2[rows] * x2[rows], axis=1)
            grad = -jnp.where(rows < cols, both, jnp.where(rows == cols, diag, 0.0))
        elif transpose:
            grad = -jnp.sum(lam2[cols] * x2[rows], axis=1)
        else:
            grad = -jnp.sum(lam2[rows] * x2[cols], axis=1)
        return None, None, grad.reshape(values.shape), lam

    solve.defvjp(forward, backward)
    return solve


def solve(rows, cols, values, b, *, solver="cholmod", transpose=False):
    """Solves A x = b (A' x = b with ``transpose``) for ``b`` of shape (n) or (n, k).

    The matrix order n is ``b.shape[0]``. Differentiable in ``values`` and ``b``.
    """
    _prefix(solver)
    rows, cols, values = _triplets(rows, cols, values)
    b = jnp.asarray(b, jnp.float64)
    if b.ndim not in (1, 2):
        raise ValueError(f"b must have shape (n) or (n, k), got {b.shape}")
    return _solver_fn(solver, bool(transpose))(rows, cols, values, b)


# ----------------------------------------------------------------------------
# Inverse entries and log-determinant
# ----------------------------------------------------------------------------

def inverse_entries(rows, cols, values, n):
    """Entry (rows[k], cols[k]) of A^-1 for every triplet k of an SPD matrix (CHOLMOD)."""
    rows, cols, values = _triplets(rows, cols, values)
    return _call("selinv_f64", _f64(values.shape), rows, cols, values, n=int(n))


@functools.lru_cache(maxsize=None)
def _logdet_fn(solver, n):
    prefix = _SOLVERS[solver][0]

    @jax.custom_batching.custom_vmap
    def primal(rows, cols, values):
        return _call(prefix + "logdet_f64", _f64(()), rows, cols, values, n=n)

    @primal.def_vmap
    def primal_batched(axis_size, in_batched, rows, cols, values):
        if in_batched[0] or in_batched[1]:
            return _sequential(primal, axis_size, in_batched, rows, cols, values)
        values = _broadcast(values, in_batched[2], axis_size)
        if solver == "cholmod":
            # The chained target with no right-hand side factors the batch and returns ln det only.
            out = _call("factor_solve_batched_f64", [_f64((axis_size,))], rows, cols, values,
                        mode_chain=[], chain_lens=[], want_logdet=1, n=n)[0]
        else:
            out = _call(prefix + "logdet_batched_f64", _f64((axis_size,)), rows, cols, values, n=n)
        return out, True

    @jax.custom_vjp
    def logdet(rows, cols, values):
        return primal(rows, cols, values)

    def forward(rows, cols, values):
        return primal(rows, cols, values), (rows, cols, values)

    def backward(residuals, g):
        if solver != "cholmod":
            # It would need entries of the inverse, which only the Cholesky path provides.
            raise NotImplementedError(f"quorlan: the gradient of logdet needs solver='cholmod', not {solver!r}")
        rows, cols, values = residuals
        z = inverse_entries(rows, cols, values, n)
        # d ln det A / d A_ij = (A^-1)_ij; an off-diagonal value enters A twice.
        weight = jnp.where(rows < cols, 2.0, jnp.where(rows == cols, 1.0, 0.0))
        return None, None, g * weight * z

    logdet.defvjp(forward, backward)
    return logdet


def logdet(rows, cols, values, n, *, solver="cholmod"):
    """ln det A for CHOLMOD (A positive definite), ln |det A| for KLU and UMFPACK.

    Differentiable in ``values`` with ``solver="cholmod"``.
    """
    _prefix(solver)
    rows, cols, values = _triplets(rows, cols, values)
    return _logdet_fn(solver, int(n))(rows, cols, values)
