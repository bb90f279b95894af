"""Sparse solves, log-determinants and inverse entries for JAX programs.

The matrix ``A`` is a ``jax.experimental.sparse.BCOO`` or a ``scipy.sparse``
matrix or array (`quorlan.from_triplets` builds a BCOO from index/value
triplets); its order n is taken from its shape. With ``solver="cholmod"`` A
is symmetric positive definite and given by its upper triangle or in full
(entries below the diagonal are ignored), or with ``lower=True`` by its lower
triangle (entries above it are ignored). ``"klu"`` and ``"umfpack"`` take the
whole matrix as it is.

Every function works under ``jax.jit`` (the options are static Python
values; a BCOO's shape is static, a SciPy matrix is converted when traced),
``jax.vmap`` (mapped values and right-hand sides go to the batched custom
calls, which share one symbolic analysis) and both modes of differentiation.
Results take the floating dtype of the inputs; the work is done in float64.
Analyses are cached per sparsity pattern and factorizations per value array
inside the extension, so repeating a pattern, or a matrix, is cheap.
"""

import functools

import jax
import jax.numpy as jnp

from quorlan import _matrix, _ops
from quorlan._calls import work_dtype
from quorlan._matrix import Matrix

SOLVERS = ("cholmod", "klu", "umfpack")


def check_solver(solver, allowed=SOLVERS):
    if solver not in allowed:
        raise ValueError(f"solver must be one of {', '.join(map(repr, allowed))}; got {solver!r}")


def prepared(a, solver, lower, *others):
    """`a`'s triplets with values in the result dtype of `a` and `others`, and that dtype."""
    m = _matrix.as_matrix(a, solver=solver, lower=lower)
    dtype = _matrix.result_dtype(m.values, *others)
    return m._replace(values=m.values.astype(dtype)), dtype


def linear_solve(m: Matrix, b, primal, *, symmetric: bool, transpose: bool = False, matvec=None):
    """x = A^-1 b (A'^-1 b with `transpose`) with derivatives in A's values and b.

    `primal(transpose, rhs)` computes the solution with a custom call in the
    working dtype. ``lax.custom_linear_solve`` makes the solve linear in b for
    JAX, so jvp, vjp and higher orders come from solves again: the tangent is
    A^-1 (db - dA x) and the transpose of a solve is the transposed solve.
    `matvec` (A x from the triplets) is used only for the dA x term.
    """
    def solver_for(t):
        return lambda _, rhs: primal(t, rhs.astype(work_dtype())).astype(rhs.dtype)

    if matvec is None:
        matvec = functools.partial(_matrix.matvec, m, symmetric=symmetric, transpose=transpose)
    if symmetric:
        return jax.lax.custom_linear_solve(matvec, b, solver_for(False), symmetric=True)
    return jax.lax.custom_linear_solve(matvec, b, solver_for(transpose), solver_for(not transpose))


def _working(m: Matrix):
    return m.values.astype(work_dtype())


def solve(A, b, *, solver: str = "cholmod", transpose: bool = False, lower: bool = False) -> jax.Array:
    """Solves A x = b, or A' x = b with ``transpose``.

    Args:
      A: sparse square matrix of order n: a ``jax.experimental.sparse.BCOO`` or
        a ``scipy.sparse`` matrix or array, with real floating values.
      b: right-hand side(s), shape (n,) or (n, k).
      solver: ``"cholmod"`` (A symmetric positive definite), ``"klu"`` or
        ``"umfpack"`` (A general).
      transpose: solve with A' (the same as A for CHOLMOD).
      lower: CHOLMOD only: A is given by its lower triangle instead of its
        upper one (or the full matrix).

    Returns:
      x with the shape of b and the floating dtype of A's values and b.

    Differentiable in A's values and b, in forward and reverse mode and to
    any order.

    Example:
      >>> A = quorlan.from_triplets([0, 0, 1], [0, 1, 1], [4.0, 1.0, 3.0], 2)
      >>> quorlan.solve(A, jnp.array([1.0, 2.0]))                # [1/11, 7/11]
      >>> quorlan.solve(scipy_csr, b, solver="klu", transpose=True)
    """
    check_solver(solver)
    b = jnp.asarray(b)
    m, dtype = prepared(A, solver, lower, b)
    b = _matrix.rhs(b, m.n).astype(dtype)
    cholmod = solver == "cholmod"

    def primal(t, rhs):
        return _ops.solve(solver, 0 if cholmod else t, m.rows, m.cols, _working(m), rhs)

    return linear_solve(m, b, primal, symmetric=cholmod, transpose=bool(transpose))


@functools.lru_cache(maxsize=None)
def _logdet_fn(solver, n):
    @jax.custom_jvp
    def logdet_fn(rows, cols, values):
        return _ops.logdet(solver, n, rows, cols, values.astype(work_dtype())).astype(values.dtype)

    @logdet_fn.defjvp
    def logdet_jvp(primals, tangents):
        if solver != "cholmod":
            # It would need entries of the inverse, which only the Cholesky path provides.
            raise NotImplementedError(f"quorlan: the gradient of logdet needs solver='cholmod', not {solver!r}")
        rows, cols, values = primals
        z = inverse_entries_of(Matrix(rows, cols, values, n))
        # d ln det A / d A_ij = (A^-1)_ij; an off-diagonal value enters A twice.
        weight = jnp.where(rows == cols, 1.0, 2.0).astype(values.dtype)
        return logdet_fn(rows, cols, values), jnp.sum(weight * z * tangents[2])

    return logdet_fn


def logdet(A, *, solver: str = "cholmod", lower: bool = False) -> jax.Array:
    """ln det A for CHOLMOD (A positive definite), ln |det A| for KLU and UMFPACK.

    Args:
      A: sparse square matrix (BCOO or scipy.sparse), as for `solve`.
      solver: ``"cholmod"``, ``"klu"`` or ``"umfpack"``.
      lower: CHOLMOD only: A is given by its lower triangle.

    Returns:
      A scalar of the floating dtype of A's values.

    Differentiable (first order) in A's values with ``solver="cholmod"``; the
    LU solvers refuse the derivative.

    Example:
      >>> A = quorlan.from_triplets([0, 0, 1], [0, 1, 1], [4.0, 1.0, 3.0], 2)
      >>> quorlan.logdet(A)                                      # ln 11
      >>> jax.grad(lambda v: quorlan.logdet(quorlan.from_triplets([0, 0, 1], [0, 1, 1], v, 2)))(A.data)
    """
    check_solver(solver)
    m, _ = prepared(A, solver, lower)
    return _logdet_fn(solver, m.n)(m.rows, m.cols, m.values)


def inverse_entries_of(m: Matrix):
    return _ops.selinv(m.n, m.rows, m.cols, _working(m)).astype(m.values.dtype)


def inverse_entries(A, *, lower: bool = False):
    """The entries of A^-1 at A's stored positions, for symmetric positive definite A (CHOLMOD).

    Computed by selected inversion on the Cholesky factor, without forming
    the inverse. A position below the diagonal gets the entry of its mirror
    image (A^-1 is symmetric).

    Args:
      A: sparse symmetric positive definite matrix (BCOO or scipy.sparse),
        given as for `solve` with ``solver="cholmod"``.
      lower: A is given by its lower triangle.

    Returns:
      For a BCOO, a BCOO with A's indices and the inverse entries as data
      (dtype of A's values); for a SciPy matrix, a SciPy matrix of the same
      kind and format with A's pattern (duplicates summed).

    Example:
      >>> A = quorlan.from_triplets([0, 0, 1], [0, 1, 1], [4.0, 1.0, 3.0], 2)
      >>> quorlan.inverse_entries(A).data                        # [3/11, -1/11, 4/11]
    """
    m, _ = prepared(A, "cholmod", lower)
    return _matrix.like(A, inverse_entries_of(m))
