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
import os
import sys
import warnings
from typing import TYPE_CHECKING, Any, NamedTuple, Union

import jax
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

# What the public functions take as a matrix. At run time (typing.get_type_hints)
# the SciPy classes are themselves when SciPy is installed, and Any when it is not.
if _scipy_sparse is not None:
    SparseMatrix = Union[jsparse.BCOO, _scipy_sparse.spmatrix, _scipy_sparse.sparray]
else:  # pragma: no cover
    SparseMatrix = Union[jsparse.BCOO, Any]

INT32_MAX = 2**31 - 1


class AsymmetryWarning(UserWarning):
    """A matrix given in full to CHOLMOD has two triangles that differ beyond rounding.

    CHOLMOD reads one triangle only (the upper one, or the lower one with
    ``lower=True``), so the other triangle's values were ignored.
    """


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
    n = operator_index(n, "n")
    if n < 0:
        raise ValueError(f"n must be >= 0, got n={n}")
    indices = jnp.stack([int32_indices(rows, "rows"), int32_indices(cols, "cols")], axis=1)
    return jsparse.BCOO((values, indices), shape=(n, n))


def is_concrete(x) -> bool:
    return not isinstance(x, jax.core.Tracer)


def int32_indices(idx, name):
    """Integer indices as int32, without wrapping.

    Concrete indices outside the int32 range are refused (naming the first
    one); traced ones (under ``jax.jit``) become -1 there, which the custom
    calls' range check refuses ("index out of range") instead of solving with
    a wrapped index.
    """
    idx = jnp.asarray(idx)
    if idx.dtype.itemsize <= 4 and idx.dtype != jnp.uint32:
        return idx.astype(jnp.int32)
    if is_concrete(idx):
        host = np.asarray(idx).astype(np.int64)
        bad = np.flatnonzero((host < -INT32_MAX - 1) | (host > INT32_MAX))
        if bad.size:
            k = int(bad[0])
            raise ValueError(f"{name}[{k}] = {int(host[k])} is outside the int32 range of quorlan's indices")
        return idx.astype(jnp.int32)
    outside = (idx < -INT32_MAX - 1) | (idx > INT32_MAX)
    return jnp.where(outside, -1, idx).astype(jnp.int32)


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
    """Floating values as they are; integer and boolean ones upcast to the default float, as SciPy does."""
    if jnp.issubdtype(values.dtype, jnp.integer) or values.dtype == jnp.bool_:
        return values.astype(jnp.result_type(float))
    if not (jnp.issubdtype(values.dtype, jnp.floating)):
        raise TypeError(f"A must have real floating-point values, got {values.dtype}")
    return values


def _not_sparse_message(a):
    if isinstance(a, jax.core.Tracer) and np.ndim(a) == 2:
        return ("A must be a jax.experimental.sparse.BCOO or a scipy.sparse matrix, got a dense "
                f"{type(a).__name__} of shape {tuple(np.shape(a))}. A scipy.sparse matrix passed as an "
                "argument of a jax.jit function arrives like this: convert it outside jit with "
                "jax.experimental.sparse.BCOO.from_scipy_sparse(A), or close over it instead of passing it")
    return ("A must be a jax.experimental.sparse.BCOO or a scipy.sparse matrix, "
            f"got {type(a).__name__}; quorlan.from_triplets builds one from triplets")


def _outside_the_package() -> int:
    """The stacklevel of the first caller outside quorlan, for warnings raised by its caller."""
    here = os.path.dirname(os.path.abspath(__file__))
    frame, level = sys._getframe(1), 1
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(here + os.sep):
        frame, level = frame.f_back, level + 1
    return level


def _check_pattern(rows, cols, values, n, lower):
    """CHOLMOD, pattern known now: refuse the unread triangle alone, warn when the triangles disagree."""
    rows, cols = np.asarray(rows), np.asarray(cols)
    present = (rows < n) & (cols < n) & (rows >= 0) & (cols >= 0)
    below, above = np.any(present & (rows > cols)), np.any(present & (rows < cols))
    if below and not above and not lower:
        raise ValueError("A has entries below the diagonal only, and solver='cholmod' reads the upper "
                         "triangle: pass lower=True for a matrix given by its lower triangle")
    if above and not below and lower:
        raise ValueError("A has entries above the diagonal only, and lower=True reads the lower "
                         "triangle: pass lower=False for a matrix given by its upper triangle")
    if not (below and above) or not is_concrete(values):
        return
    v = np.asarray(values, np.float64)
    r, c, v = rows[present], cols[present], v[present]
    full = _scipy_sparse.coo_array((v, (r, c)), shape=(n, n)).tocsr() if _scipy_sparse is not None else None
    if full is None:
        return
    diff = abs(full - full.T).max() if full.nnz else 0.0
    scale = abs(full).max() if full.nnz else 0.0
    eps = float(np.finfo(np.asarray(values).dtype).eps) if np.issubdtype(np.asarray(values).dtype, np.floating) else 0.0
    if diff > 100 * eps * scale:
        side = "lower" if lower else "upper"
        warnings.warn(f"A's two triangles differ (max |A - A'| = {diff:.3g}, max |A| = {scale:.3g}); "
                      f"solver='cholmod' reads only the {side} triangle and ignores the other. Pass one "
                      "triangle, a symmetric matrix, or use solver='klu' or 'umfpack' for a general matrix",
                      AsymmetryWarning, stacklevel=_outside_the_package())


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
        rows, cols = int32_indices(a.indices[:, 0], "A's row index"), int32_indices(a.indices[:, 1], "A's column index")
        # Padding (index n, as BCOO.fromdense(..., nse=) and sum_duplicates(nse=) write it) is
        # absent: a zero at (0, 0), which changes neither A nor any derivative.
        pad = (rows == n) | (cols == n)
        if is_concrete(pad) and not np.any(np.asarray(pad)):
            pad = None
        if pad is not None:
            rows, cols = jnp.where(pad, 0, rows), jnp.where(pad, 0, cols)
            values = jnp.where(pad, jnp.zeros((), values.dtype), values)
    elif is_scipy(a):
        n = _square(a.shape)
        m = scipy_coo(a)
        if np.issubdtype(m.dtype, np.integer) or m.dtype == np.bool_:
            m = m.astype(np.float64)  # as SciPy's solvers do
        if not np.issubdtype(m.dtype, np.floating):
            raise TypeError(f"A must have real floating-point values, got {m.dtype}")
        if n > INT32_MAX:
            raise ValueError(f"A has order {n}, beyond the int32 range of quorlan's indices")
        rows, cols = jnp.asarray(m.row, jnp.int32), jnp.asarray(m.col, jnp.int32)
        values = jnp.asarray(m.data)
    else:
        raise TypeError(_not_sparse_message(a))
    info = SOLVERS[solver]
    if lower and not info.symmetric:
        raise ValueError(f"lower=True is for solver='cholmod'; solver={solver!r} takes the whole matrix as it is")
    if values.shape[0] == 0 and n > 0:
        raise ValueError(f"A (order {n}) has no stored entries, so it is singular; give it at least its "
                         "diagonal (explicit zeros count as stored entries)")
    if info.symmetric and is_concrete(rows) and is_concrete(cols):
        _check_pattern(rows, cols, values, n, lower)
    if info.symmetric:
        keep = rows >= cols if lower else rows <= cols
        rows, cols = jnp.minimum(rows, cols), jnp.maximum(rows, cols)
        values = jnp.where(keep, values, jnp.zeros((), values.dtype))
    return Matrix(rows, cols, values, n)


def prepared(a, solver, lower, *others):
    """`a`'s triplets with values in the result dtype of `a` and `others`, and that dtype."""
    m = as_matrix(a, solver=solver, lower=lower)
    dtype = result_dtype(m.values, *others)
    return m._replace(values=m.values.astype(dtype)), dtype


def kind_of(a):
    """What results at `a`'s positions are returned as (hashable), and those positions ((nnz, 2) indices).

    A BCOO gives a BCOO with its own indices; a SciPy matrix gives a SciPy
    matrix of its kind (matrix or array) and format with its COO pattern
    (duplicates summed).
    """
    if isinstance(a, jsparse.BCOO):
        return ("bcoo", tuple(a.shape), bool(a.indices_sorted), bool(a.unique_indices)), a.indices
    m = scipy_coo(a)
    sparray = isinstance(a, _scipy_sparse.sparray)
    return ("scipy", tuple(a.shape), sparray, a.format), np.stack([m.row, m.col], axis=1)


def like_kind(kind, pattern, values):
    """`values` at the positions `pattern` in the kind `kind` (see `kind_of`)."""
    if kind[0] == "bcoo":
        _, shape, indices_sorted, unique_indices = kind
        padding = jnp.any(pattern == shape[0], axis=1)  # absent entries (index n) get zero
        values = jnp.where(padding, jnp.zeros((), values.dtype), values)
        return jsparse.BCOO((values, pattern), shape=shape, indices_sorted=indices_sorted,
                            unique_indices=unique_indices)
    _, shape, sparray, fmt = kind
    if not (is_concrete(values) and is_concrete(pattern)):
        raise TypeError("inverse entries of a scipy.sparse matrix come back as a scipy.sparse matrix, which "
                        "cannot hold traced values: call it outside jax.jit, or give a BCOO "
                        "(jax.experimental.sparse.BCOO.from_scipy_sparse(A)) to get a BCOO under jit")
    pattern = np.asarray(pattern)
    cls = _scipy_sparse.coo_array if sparray else _scipy_sparse.coo_matrix
    return cls((np.asarray(values), (pattern[:, 0], pattern[:, 1])), shape=shape).asformat(fmt)


def like(a, values):
    """Values at the stored positions of `a`, in `a`'s own kind (BCOO or scipy)."""
    kind, pattern = kind_of(a)
    return like_kind(kind, pattern, values)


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
