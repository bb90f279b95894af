"""Factor options: A + beta I, A A' + beta I from a rectangular A, and rank-k updates of a held factor.

CHOLMOD adds beta I itself while factoring (``cholmod_factorize_p``), so
neither A + beta I nor A A' is ever assembled: a pattern keeps one analysis
for every beta, and each (values, beta) pair is its own numeric-cache entry.
beta is an operand of the custom calls, so it may be traced (``jax.jit``,
``jax.grad``, ``jax.vmap``) like the values:

- solves differentiate in A's values, beta and b (the tangent of
  x = M^-1 b is M^-1 (db - dM x), dM x = dA x + dbeta x);
- ``logdet(A, beta=...)`` differentiates to first order in A's values and
  beta: d ln det M = tr(M^-1 dA) + tr(M^-1) dbeta, both from one selected
  inversion of the shifted factor.

A factor of A A' + beta I (`cholesky_AAt`) or one made by
`CholeskyFactor.update` is a `CholeskyFactor` too: ``solve`` (all systems),
``logdet`` and ``release`` work as for ``cholesky(A)``; its held factor is
an ordinary CHOLMOD held factor. Updates run on concrete factors only: each
returns a new factor of M ± C C' and leaves the old one as it was.
"""

import functools

import jax
import jax.numpy as jnp
import numpy as np
import scipy.sparse as _scipy_sparse
from jax.experimental import sparse as jsparse
from jax.typing import ArrayLike

from quorlan import _complex, _lifetimes, _matrix, _ops
from quorlan._calls import batched_call, call, floats, is_complex, token_dtype, tokens, work_dtype
from quorlan._derivatives import linear_solve, logdet_weights
from quorlan._errors import one_error_type
from quorlan._factor import CholeskyFactor, _is_placeholder
from quorlan._matrix import Matrix, SparseMatrix
from quorlan._solvers import CHOLMOD, CHOLMOD_SYSTEMS


def is_static_zero(beta) -> bool:
    """beta a known (not traced) scalar zero: the plain factorization, with its caches and derivatives."""
    if isinstance(beta, jax.core.Tracer) or isinstance(beta, bool) or np.ndim(beta) != 0:
        return False
    try:
        return complex(beta) == 0
    except TypeError:
        return False


def checked_beta(beta, dtype):
    """beta as a scalar array of `dtype` (it may be traced); refuses arrays of other shapes and complex values."""
    beta = jnp.asarray(beta)
    if beta.shape != ():
        raise ValueError(f"beta must be a scalar, got shape {beta.shape}; map over several with jax.vmap")
    if jnp.issubdtype(beta.dtype, jnp.complexfloating):
        raise TypeError(f"quorlan: beta must be real, got {beta.dtype}")
    return beta.astype(dtype)


def _stopped(x):
    # Nothing flows back through a factorization: derivatives come from the matrix-vector product.
    return jax.lax.stop_gradient(x).astype(work_dtype())


# ----------------------------------------------------------------------------
# The custom calls
# ----------------------------------------------------------------------------

def _solve_call(mode, ncols, rows, cols, values, beta, b):
    if ncols is None:
        return _shifted_solve_fn(mode)(rows, cols, values, beta, b)
    return call("aat_solve", floats(b.shape), rows, cols, values, beta, b, mode=mode, ncols=ncols)


def _logdet_call(n, ncols, rows, cols, values, beta):
    if ncols is None:
        return _shifted_logdet_fn_of(n)(rows, cols, values, beta)
    return call("aat_logdet", floats(()), rows, cols, values, beta, n=n, ncols=ncols)


def _batched_operands(size, in_batched, rows, cols, values, beta, *per_item):
    """(shared, batched) operands of a batched shifted call: values stay shared unless mapped."""
    beta, *per_item = (x if mapped else jnp.broadcast_to(x, (size,) + x.shape)
                       for x, mapped in zip((beta,) + per_item, in_batched[3:]))
    if in_batched[2]:
        return [rows, cols], [values, beta, *per_item]
    return [rows, cols, values], [beta, *per_item]


@functools.lru_cache(maxsize=None)
def _shifted_solve_fn(mode):
    @jax.custom_batching.custom_vmap
    def single(rows, cols, values, beta, b):
        return call("shifted_solve", floats(b.shape), rows, cols, values, beta, b, mode=mode)

    @single.def_vmap
    def single_rule(size, in_batched, rows, cols, values, beta, b):
        if in_batched[0] or in_batched[1]:  # a mapped pattern has no shared analysis
            return _ops._sequential(single, size, in_batched, rows, cols, values, beta, b)
        shared, batched = _batched_operands(size, in_batched, rows, cols, values, beta, b)
        shape = (size,) + b.shape[int(in_batched[4]):]
        return batched_call("shifted_solve_batched", floats(shape), shared, batched, mode=mode), True

    return single


@functools.lru_cache(maxsize=None)
def _shifted_logdet_fn_of(n):
    @jax.custom_batching.custom_vmap
    def single(rows, cols, values, beta):
        return call("shifted_logdet", floats(()), rows, cols, values, beta, n=n)

    @single.def_vmap
    def single_rule(size, in_batched, rows, cols, values, beta):
        if in_batched[0] or in_batched[1]:
            return _ops._sequential(single, size, in_batched, rows, cols, values, beta)
        shared, batched = _batched_operands(size, in_batched, rows, cols, values, beta)
        return batched_call("shifted_logdet_batched", floats((size,)), shared, batched, n=n), True

    return single


def _factor_call(n, ncols, rows, cols, values, beta):
    if ncols is None:
        return call("shifted_factor", tokens((2,)), rows, cols, values, beta, n=n)
    return call("aat_factor", tokens((2,)), rows, cols, values, beta, n=n, ncols=ncols)


@functools.lru_cache(maxsize=None)
def _token_maker(n, ncols):
    """A compiled function: concrete triplets with leading batch axes (..., nnz) and beta -> tokens (..., 2)."""

    def make(rows, cols, values, beta):
        lead, nnz = values.shape[:-1], values.shape[-1]
        if not lead:
            return _factor_call(n, ncols, rows, cols, values, beta)
        axes = tuple(0 if a.ndim > 1 else None for a in (rows, cols))
        flat = [a.reshape((-1, nnz)) if a.ndim > 1 else a for a in (rows, cols, values)]
        beta = jnp.broadcast_to(beta, lead).reshape(-1)
        token = jax.vmap(functools.partial(_factor_call, n, ncols), axes + (0, 0))(*flat, beta)
        return token.reshape(lead + (2,))

    return jax.jit(make)


@functools.lru_cache(maxsize=None)
def _updater(downdate):
    return jax.jit(lambda token, c: call("factor_update", tokens((2,)), token, c, downdate=int(downdate)))


# ----------------------------------------------------------------------------
# The factor of a modified matrix
# ----------------------------------------------------------------------------

def _aat_matvec(rows, cols, values, ncols, x):
    """A (A' x) for the m x ncols triplets, plain JAX operations (differentiable)."""
    v = values.reshape(values.shape + (1,) * (x.ndim - 1))
    y = jnp.zeros((ncols,) + x.shape[1:], x.dtype).at[cols].add(v * x[rows])
    return jnp.zeros_like(x).at[rows].add(v * y[cols])


def _solve_with(mode, ncols, args, rhs):
    """Solves with the held factor (args = (token,)) or from the triplets (rows, cols, values, beta)."""
    if len(args) == 1:
        return _ops.token_solve(CHOLMOD.name, mode, args[0], rhs)
    return _solve_call(mode, ncols, *args, rhs)


@functools.lru_cache(maxsize=None)
def _partial_solve_fn(system, ncols):
    """A partial system's solve, with derivatives refused as for `cholesky(A)`'s."""
    @jax.custom_jvp
    def partial(args, b):
        return _solve_with(CHOLMOD_SYSTEMS[system], ncols, args, b.astype(work_dtype())).astype(b.dtype)

    @partial.defjvp
    def partial_jvp(primals, tangents):
        raise NotImplementedError(f"quorlan: solve with system={system!r} has no derivative; only system='A' has")

    return partial


def _eager() -> bool:
    from jax._src import core  # jax is pinned; trace_state_clean has no public name
    return core.trace_state_clean()


@functools.lru_cache(maxsize=None)
def _compiled_solve(system):
    return jax.jit(lambda factor, b: factor._traced_solve(b, system))


@jax.tree_util.register_pytree_node_class
class ModifiedCholeskyFactor(CholeskyFactor):
    """A held CHOLMOD factorization of M = A + beta I or A A' + beta I, after any updates M ± C C'.

    Made by ``cholesky(A, beta=...)``, `cholesky_AAt` and `CholeskyFactor.update`.
    """

    def __init__(self, token, rows, cols, values, n: int, pattern=None, kind=None, beta=0.0,
                 ncols=None, updates=(), signs=()):
        # ncols: A's columns for A A' (None: A square symmetric); updates and signs: the C of each
        # update and +1 or -1, oldest first.
        self.beta, self.ncols, self.updates, self.signs = beta, ncols, tuple(updates), tuple(signs)
        super().__init__(token, rows, cols, values, n, pattern, kind)

    def _may_hold(self, rows, cols, values) -> bool:
        return _lifetimes.is_concrete(rows, cols, values, self.beta)

    def _hold(self, n, rows, cols, values):
        _lifetimes.collect()
        token = _token_maker(n, self.ncols)(rows, cols, _stopped(values), _stopped(jnp.asarray(self.beta)))
        if token.is_fully_addressable:
            token = np.asarray(token)
        _lifetimes.watch(self.solver, token, made=True)
        return token

    def tree_flatten(self):
        children, aux = super().tree_flatten()
        return children + (self.beta, self.updates), aux + (self.ncols, self.signs)

    @classmethod
    def tree_unflatten(cls, aux, children):
        token, rows, cols, values, pattern, beta, updates = children
        n, kind, _, _ordering, ncols, signs = aux  # canonical triplets, the default ordering
        return cls(token, rows, cols, values, n, pattern, kind, beta, ncols, updates, signs)

    def __repr__(self):
        form = "A A'" if self.ncols is not None else "A"
        return (f"{type(self).__name__}(n={self.n}, solver={self.solver!r}, matrix=\"{form} + beta I\", "
                f"updates={len(self.updates)})")

    def _solve_args(self):
        """The operands that name the factorization: the token, or the triplets and beta when there is none."""
        if not _is_placeholder(self.token):
            return (self.token,)
        return (self.rows, self.cols, _stopped(self.values), _stopped(self.beta))

    def _matvec(self, x):
        values = self.values.astype(x.dtype)
        if self.ncols is None:
            y = _matrix.matvec(Matrix(self.rows, self.cols, values, self.n), x, symmetric=True)
        else:
            y = _aat_matvec(self.rows, self.cols, values, self.ncols, x)
        y = y + jnp.asarray(self.beta, x.dtype) * x
        for c, sign in zip(self.updates, self.signs):
            c = jnp.asarray(c, x.dtype)
            y = y + sign * (c @ (c.T @ x))
        return y

    @one_error_type
    def solve(self, b, *, system: str = "A") -> jax.Array:
        """Solves M x = b (or one of CHOLMOD's partial systems, as `CholeskyFactor.solve`)."""
        if system not in CHOLMOD_SYSTEMS:
            raise ValueError(f"system must be one of {', '.join(map(repr, CHOLMOD_SYSTEMS))}; got {system!r}")
        b = self._rhs(b)
        if is_complex(b):
            raise TypeError(f"quorlan: a factor of {self._form()} takes real right-hand sides, got {b.dtype}")
        if _eager() and _lifetimes.is_concrete(b, *jax.tree_util.tree_leaves(self)):
            # One compiled program instead of tracing the derivative wrapper at every call.
            with _lifetimes.using(self):
                return _compiled_solve(system)(self, b)
        return self._traced_solve(b, system)

    def _traced_solve(self, b, system):
        with _lifetimes.using(self):
            args = self._solve_args()
            if system != "A":
                return _partial_solve_fn(system, self.ncols)(args, b)
            return linear_solve(None, b, lambda _, rhs: _solve_with(0, self.ncols, args, rhs), symmetric=True,
                                matvec=self._matvec)

    @one_error_type
    def logdet(self) -> jax.Array:
        """ln det M from the held factor; not differentiable (``quorlan.logdet(A, beta=...)`` is)."""
        with _lifetimes.using(self):
            if not _is_placeholder(self.token):
                ld = _ops.token_logdet(CHOLMOD.name, self.token)
            else:
                ld = _logdet_call(self.n, self.ncols, self.rows, self.cols, _stopped(self.values),
                                  _stopped(self.beta))
        return ld.astype(self.values.dtype)

    @one_error_type
    def inverse_entries(self):
        """The entries of (A + beta I)^-1 at A's stored positions; for A + beta I only."""
        if self.ncols is not None or self.updates:
            raise NotImplementedError(f"quorlan: inverse_entries is offered for factors of A + beta I; this one is "
                                      f"of {self._form()}")
        with _lifetimes.using(self):
            z, _ = _shifted_inverse(self.matrix, self.beta)
        return _matrix.like_kind(self.kind, self.pattern, z)

    def _form(self):
        form = "A A' + beta I" if self.ncols is not None else "A + beta I"
        return form + " after updates" if self.updates else form

    @one_error_type
    def update(self, C: ArrayLike, *, downdate: bool = False) -> "ModifiedCholeskyFactor":
        """A new held factor of M + C C' (M - C C' with ``downdate``), as `CholeskyFactor.update`."""
        return updated(self, C, downdate)


def updated(factor: CholeskyFactor, C, downdate: bool) -> ModifiedCholeskyFactor:
    """`factor.update(C, downdate=...)`: a new held factor of M + C C' (M - C C'), `factor` unchanged."""
    token = factor.token
    if _is_placeholder(token) or not _lifetimes.is_concrete(token, C):
        raise ValueError("quorlan: update needs a concrete factor and C: call it outside jax.jit "
                         "(a factor returned by a jitted function is concrete)")
    if np.ndim(token) != 1:
        raise ValueError(f"quorlan: update takes one factor, not a batch of {np.shape(token)[:-1]}; "
                         "update each item")
    _complex.refuse("update", factor.matrix, np.asarray(C))
    c = np.asarray(C, dtype=np.result_type(np.asarray(C).dtype, np.float32))
    if c.ndim != 2 or c.shape[0] != factor.n:
        raise ValueError(f"C must have shape (n, k) with n = {factor.n}, the factor's order; got {c.shape}")
    with _lifetimes.using(factor):
        _lifetimes.collect()
        new = _updater(bool(downdate))(jnp.asarray(token), jnp.asarray(c, work_dtype()))
        new = np.asarray(new)
    _lifetimes.watch(factor.solver, new, made=True)
    sign = -1.0 if downdate else 1.0
    base = dict(beta=jnp.zeros((), factor.values.dtype), ncols=None, updates=(), signs=())
    if isinstance(factor, ModifiedCholeskyFactor):
        base = dict(beta=factor.beta, ncols=factor.ncols, updates=factor.updates, signs=factor.signs)
    dtype = _matrix.result_dtype(factor.values, jnp.asarray(c))
    m = factor.matrix  # canonical triplets, also of a factor that keeps a BCOO as given
    return ModifiedCholeskyFactor(new, m.rows, m.cols, m.values, factor.n, factor.pattern,
                                  factor.kind, base["beta"], base["ncols"],
                                  base["updates"] + (jnp.asarray(c, dtype),), base["signs"] + (sign,))


# ----------------------------------------------------------------------------
# A + beta I from triplets: the bodies of solve, logdet and cholesky with beta
# ----------------------------------------------------------------------------

@functools.partial(jax.custom_jvp, nondiff_argnums=(0,))
def _shifted_selinv(n, rows, cols, values, beta):
    z, trace = call("shifted_selinv", [floats(values.shape), floats(())], rows, cols,
                    values.astype(work_dtype()), beta.astype(work_dtype()), n=n)
    return z.astype(values.dtype), trace.astype(values.dtype)


@_shifted_selinv.defjvp
def _shifted_selinv_jvp(n, primals, tangents):
    raise NotImplementedError("quorlan: inverse entries have no derivative, so logdet has first derivatives only")


def _shifted_inverse(m: Matrix, beta):
    """(entries of (A + beta I)^-1 at m's triplets, its trace)."""
    return _shifted_selinv(m.n, m.rows, m.cols, m.values, jnp.asarray(beta, m.values.dtype))


@functools.lru_cache(maxsize=None)
def _shifted_logdet_fn(n):
    @jax.custom_jvp
    def shifted_logdet(rows, cols, values, beta):
        return _logdet_call(n, None, rows, cols, values.astype(work_dtype()),
                            beta.astype(work_dtype())).astype(values.dtype)

    @shifted_logdet.defjvp
    def shifted_logdet_jvp(primals, tangents):
        rows, cols, values, beta = primals
        m = Matrix(rows, cols, values, n)
        z, trace = _shifted_inverse(m, beta)
        tangent = jnp.sum(logdet_weights(m) * z * tangents[2]) + trace * tangents[3]
        return shifted_logdet(*primals), tangent

    return shifted_logdet


def shifted_solve_body(m: Matrix, b, beta, *, solver):
    """x = (A + beta I)^-1 b, differentiable in A's values, beta and b."""
    _complex.refuse("solve with beta", m, b)
    m, dtype = _matrix.with_result_dtype(m, b)
    b = _matrix.rhs(b, m.n).astype(dtype)
    beta = checked_beta(beta, dtype)

    def primal(_, rhs):
        return _solve_call(0, None, m.rows, m.cols, _stopped(m.values), _stopped(beta), rhs)

    def matvec(x):
        return _matrix.matvec(m._replace(values=m.values.astype(x.dtype)), x, symmetric=True) + beta.astype(x.dtype) * x

    return linear_solve(m, b, primal, symmetric=True, matvec=matvec)


def shifted_logdet_body(m: Matrix, beta, *, solver):
    """ln det (A + beta I), differentiable (first order) in A's values and beta."""
    _complex.refuse("logdet with beta", m)
    m, dtype = _matrix.with_result_dtype(m)
    return _shifted_logdet_fn(m.n)(m.rows, m.cols, m.values, checked_beta(beta, dtype))


def check_beta_solver(solver, beta):
    if solver != CHOLMOD.name and not is_static_zero(beta):
        raise ValueError(f"beta= is for solver='cholmod' (A + beta I, A symmetric positive definite); "
                         f"solver={solver!r} takes the matrix as it is")


def shifted_cholesky(m: Matrix, pattern, kind, beta) -> ModifiedCholeskyFactor:
    """`cholesky(A, beta=...)` of the prepared triplets."""
    _complex.refuse("cholesky with beta", m)
    beta = checked_beta(beta, m.values.dtype)
    token = _placeholder_of(m.rows, m.cols, m.values, beta)
    return ModifiedCholeskyFactor(token, m.rows, m.cols, m.values, m.n, pattern, kind, beta)


def _placeholder_of(rows, cols, values, beta):
    """None when everything is concrete (a token is made at once), else the token of a factor that holds none."""
    if _lifetimes.is_concrete(rows, cols, values, beta):
        return None
    return jnp.zeros(values.shape[:-1] + (0,), token_dtype())


# ----------------------------------------------------------------------------
# A A' + beta I
# ----------------------------------------------------------------------------

def _rectangular(A):
    """(rows int32, cols int32, values, (m, k), kind, pattern) of a 2-D BCOO or SciPy matrix of any shape."""
    if isinstance(A, jsparse.BCOO):
        if A.n_batch or A.n_dense or A.ndim != 2:
            raise ValueError(f"A must be a 2-D BCOO without batch or dense dimensions, got shape {A.shape}, "
                             f"n_batch={A.n_batch}, n_dense={A.n_dense}")
        m, k = A.shape
        rows = _matrix.int32_indices(A.indices[:, 0], "A's row index")
        cols = _matrix.int32_indices(A.indices[:, 1], "A's column index")
        # BCOO padding (index m or k, value 0) is absent: it becomes a zero at (0, 0).
        pad = (rows == m) | (cols == k)
        values = jnp.where(pad, jnp.zeros((), A.data.dtype), A.data)
        return jnp.where(pad, 0, rows), jnp.where(pad, 0, cols), values, (m, k)
    if _matrix.is_scipy(A):
        if A.ndim != 2:
            raise ValueError(f"A must be 2-D, got shape {A.shape}")
        coo = _scipy_sparse.coo_array(A)
        for name, idx in (("A's row index", coo.row), ("A's column index", coo.col)):
            _matrix.check_int32(np.asarray(idx), name)
        values = coo.data
        if not np.issubdtype(values.dtype, np.inexact):  # integers and booleans, as SciPy's solvers upcast
            values = values.astype(np.float64)
        return (jnp.asarray(coo.row.astype(np.int32)), jnp.asarray(coo.col.astype(np.int32)),
                jnp.asarray(values), tuple(A.shape))
    raise TypeError(f"A must be a jax.experimental.sparse.BCOO or a scipy.sparse matrix, got {type(A).__name__}")


@one_error_type
def cholesky_AAt(A: SparseMatrix, *, beta: ArrayLike = 0.0) -> ModifiedCholeskyFactor:
    """Factors A A' + beta I with CHOLMOD from a rectangular A (m x k), without forming A A'.

    Like scikit-sparse's ``cholesky_AAt``: for least squares (the normal
    equations A A' x = A b of A' x ~ b) and Gaussian processes on features.
    CHOLMOD analyses and factors the product from A itself; the analysis is
    cached by A's triplets (apart from symmetric patterns of the same
    triplets) and serves every beta.

    Args:
      A: sparse m x k matrix (BCOO or scipy.sparse), real; every stored entry counts.
      beta: a real scalar (it may be traced); A A' + beta I must be positive
        definite (beta > 0, or A of full row rank).

    Returns:
      A `CholeskyFactor` of order m: ``solve(b, system=...)`` (differentiable
      in A's values, beta and b for ``system="A"``), ``logdet()`` (not
      differentiable), ``update(C)``, ``release()``. It has no
      ``inverse_entries``.

    Example:
      >>> f = quorlan.cholesky_AAt(features, beta=1e-2)
      >>> weights = f.solve(features @ targets)
    """
    rows, cols, values, (m, k) = _rectangular(A)
    _complex.refuse("cholesky_AAt", Matrix(rows, cols, values, m))
    values = values.astype(_matrix.result_dtype(values))
    beta = checked_beta(beta, values.dtype)
    return ModifiedCholeskyFactor(_placeholder_of(rows, cols, values, beta), rows, cols, values, m, None, None,
                                  beta, k)
