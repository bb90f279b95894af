"""Sparse matrices as the custom calls take them: index triplets, values, order.

A matrix comes in as a ``jax.experimental.sparse.BCOO`` (square, 2-D, no
batch or dense dimensions) or as any ``scipy.sparse`` matrix or array, and is
turned into `Matrix` triplets. Duplicate positions are summed.

For a symmetric solver (CHOLMOD) the triplets are made canonical: every entry is moved to the
upper triangle (row <= col), and entries of the triangle that does not define
the matrix (below the diagonal, or above it with ``lower=True``) keep their
place in the pattern with value zero. The extension then never has to ignore
an entry, the result of every triplet position (inverse entries included) is
the one of its mirror image, and the ignored entries get zero derivatives.
"""

import operator
from typing import TYPE_CHECKING, Any, NamedTuple, Union

import jax.numpy as jnp
import numpy as np
from jax.experimental import sparse as jsparse
from jax.typing import ArrayLike

from quorlan._solvers import SOLVERS

try:
    import scipy.sparse as _scipy_sparse
except ImportError:  # SciPy is optional
    _scipy_sparse = None

if TYPE_CHECKING:
    import scipy.sparse

# What the public functions take as a matrix.
SparseMatrix = Union[jsparse.BCOO, "scipy.sparse.spmatrix", "scipy.sparse.sparray"]


class Matrix(NamedTuple):
    rows: Any    # int32 (nnz,)
    cols: Any    # int32 (nnz,)
    values: Any  # floating (nnz,)
    n: int


def from_triplets(rows: ArrayLike, cols: ArrayLike, values: ArrayLike, n: int) -> jsparse.BCOO:
    """The n x n matrix with ``values[k]`` at (``rows[k]``, ``cols[k]``), as a BCOO.

    For code that already holds its matrix as index/value triplets; duplicate
    positions are summed. Works under ``jax.jit`` and ``jax.vmap`` (the indices
    may be traced).

    Args:
      rows, cols: integer arrays of shape (nnz,).
      values: real floating array of shape (nnz,).
      n: the matrix order (a Python int).

    Returns:
      ``jax.experimental.sparse.BCOO`` of shape (n, n) with int32 indices.

    Example:
      >>> A = quorlan.from_triplets([0, 0, 1], [0, 1, 1], [4.0, 1.0, 3.0], 2)
      >>> quorlan.solve(A, jnp.array([1.0, 2.0]))   # [1/11, 7/11]
    """
    rows, cols, values = jnp.asarray(rows), jnp.asarray(cols), jnp.asarray(values)
    for name, x in (("rows", rows), ("cols", cols), ("values", values)):
        if x.ndim != 1:
            raise ValueError(f"{name} must be 1-D, got shape {x.shape}")
    if rows.shape != cols.shape or rows.shape != values.shape:
        raise ValueError(f"rows, cols and values must have the same length, got {rows.shape[0]}, "
                         f"{cols.shape[0]} and {values.shape[0]}")
    for name, x in (("rows", rows), ("cols", cols)):
        if not jnp.issubdtype(x.dtype, jnp.integer):
            raise TypeError(f"{name} must be an integer array, got {x.dtype}")
    indices = jnp.stack([rows.astype(jnp.int32), cols.astype(jnp.int32)], axis=1)
    return jsparse.BCOO((values, indices), shape=(operator_index(n, "n"),) * 2)


def operator_index(n, name):
    try:
        return operator.index(n)
    except TypeError:
        raise TypeError(f"{name} must be a Python integer, got {n!r}") from None


def is_scipy(a) -> bool:
    return _scipy_sparse is not None and _scipy_sparse.issparse(a)


def _square(shape):
    if len(shape) != 2:
        raise ValueError(f"A must be a 2-D matrix, got shape {tuple(shape)}")
    if shape[0] != shape[1]:
        raise ValueError(f"A must be square, got shape {tuple(shape)}")
    return int(shape[0])


def _real_values(values):
    if not (jnp.issubdtype(values.dtype, jnp.floating)):
        raise TypeError(f"A must have real floating-point values, got {values.dtype}")
    return values


def scipy_coo(a):
    """A scipy matrix in COO form with duplicates summed (the positions results refer to)."""
    m = _scipy_sparse.coo_array(a, copy=True)
    m.sum_duplicates()
    return m


def as_matrix(a, *, solver: str, lower: bool = False) -> Matrix:
    """Checks matrix `a` and returns its triplets (canonical for CHOLMOD)."""
    if isinstance(a, jsparse.BCOO):
        if a.n_batch or a.n_dense:
            raise ValueError(f"A must be a BCOO without batch or dense dimensions, got n_batch={a.n_batch}, "
                             f"n_dense={a.n_dense}; map over a batch with jax.vmap")
        n = _square(a.shape)
        values = _real_values(jnp.asarray(a.data))
        rows, cols = a.indices[:, 0].astype(jnp.int32), a.indices[:, 1].astype(jnp.int32)
    elif is_scipy(a):
        n = _square(a.shape)
        m = scipy_coo(a)
        if not np.issubdtype(m.dtype, np.floating):
            raise TypeError(f"A must have real floating-point values, got {m.dtype}")
        rows, cols = jnp.asarray(m.row, jnp.int32), jnp.asarray(m.col, jnp.int32)
        values = jnp.asarray(m.data)
    else:
        raise TypeError("A must be a jax.experimental.sparse.BCOO or a scipy.sparse matrix, "
                        f"got {type(a).__name__}; quorlan.from_triplets builds one from triplets")
    if SOLVERS[solver].symmetric:
        keep = rows >= cols if lower else rows <= cols
        rows, cols = jnp.minimum(rows, cols), jnp.maximum(rows, cols)
        values = jnp.where(keep, values, jnp.zeros((), values.dtype))
    return Matrix(rows, cols, values, n)


def prepared(a, solver, lower, *others):
    """`a`'s triplets with values in the result dtype of `a` and `others`, and that dtype."""
    m = as_matrix(a, solver=solver, lower=lower)
    dtype = result_dtype(m.values, *others)
    return m._replace(values=m.values.astype(dtype)), dtype


def like(a, values):
    """Values at the stored positions of `a`, in `a`'s own kind (BCOO or scipy)."""
    if isinstance(a, jsparse.BCOO):
        return jsparse.BCOO((values, a.indices), shape=a.shape, indices_sorted=a.indices_sorted,
                            unique_indices=a.unique_indices)
    m = scipy_coo(a)
    kind = _scipy_sparse.coo_array if isinstance(a, _scipy_sparse.sparray) else _scipy_sparse.coo_matrix
    return kind((np.asarray(values), (m.row, m.col)), shape=a.shape).asformat(a.format)


def rhs(b, n, name="b"):
    """Checks a right-hand side of shape (n,) or (n, k) against the order n."""
    b = jnp.asarray(b)
    if b.ndim not in (1, 2):
        raise ValueError(f"{name} must have shape (n,) or (n, k), got {b.shape}")
    if b.shape[0] != n:
        raise ValueError(f"{name} has {b.shape[0]} rows but A has order {n}")
    if jnp.issubdtype(b.dtype, jnp.complexfloating):
        raise TypeError(f"{name} must be real, got {b.dtype}")
    return b


def result_dtype(*arrays):
    """The floating dtype results take: that of the inputs, promoted as JAX promotes."""
    dtype = jnp.result_type(*arrays)
    return dtype if jnp.issubdtype(dtype, jnp.floating) else jnp.result_type(float)


def matvec(m: Matrix, x, *, symmetric: bool, transpose: bool = False):
    """A x (A' x with `transpose`) from triplets; `symmetric` mirrors canonical upper triplets.

    Plain JAX operations, so that JAX can differentiate and transpose it; the
    solves use it only for derivatives, never to compute a solution.
    """
    def spread(v):  # a value per triplet against a block of columns
        return v.reshape(v.shape + (1,) * (x.ndim - 1))

    rows, cols = (m.cols, m.rows) if transpose and not symmetric else (m.rows, m.cols)
    y = jnp.zeros_like(x).at[rows].add(spread(m.values) * x[cols])
    if symmetric:
        mirrored = jnp.where(m.rows != m.cols, m.values, jnp.zeros((), m.values.dtype))
        y = y.at[m.cols].add(spread(mirrored) * x[m.rows])
    return y
