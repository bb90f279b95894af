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
import threading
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


class Given(NamedTuple):
    """A matrix as a BCOO holds it, for the targets that read it in C++ (the ``*_pairs`` ones)."""
    pairs: Any   # int32 (nnz, 2): the index array as given, padding (index n) included
    values: Any  # (nnz,), one per pair, as given
    lower: bool  # CHOLMOD: given by its lower triangle


class Matrix(NamedTuple):
    rows: Any    # int32 (nnz,)
    cols: Any    # int32 (nnz,)
    values: Any  # floating (nnz,)
    n: int
    # The same matrix as given, when it came as a (nnz, 2) index array: the custom
    # calls then take it as it is, and the canonical triplets above serve the
    # derivative rules only (so a program without derivatives computes none of them).
    given: Any = None
    ordering: Any = None  # the analysis's ordering (quorlan._ordering): None, a name or a permutation tuple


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
    if _wide(idx.dtype) and is_concrete(idx):
        check_int32(np.asarray(idx), name)
    return narrowed(idx)


def _wide(dtype) -> bool:
    return np.dtype(dtype).itemsize > 4 or dtype == np.uint32


def check_int32(host, name):
    """Refuses host indices outside the int32 range, naming the first one."""
    if not _wide(host.dtype):
        return
    bad = np.flatnonzero((host < -INT32_MAX - 1) | (host > INT32_MAX))
    if bad.size:
        k = int(bad[0])
        raise ValueError(f"{name}[{k}] = {int(host[k])} is outside the int32 range of quorlan's indices")


def narrowed(idx):
    """Indices as int32; wide ones outside the range become -1 (refused by the custom calls' range check)."""
    if not _wide(idx.dtype):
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


def _real_dtype(dtype):
    """Floating and complex dtypes as they are; integer and boolean ones upcast to the default float, as SciPy does."""
    if jnp.issubdtype(dtype, jnp.integer) or dtype == jnp.bool_:
        return jnp.result_type(float)
    if not (jnp.issubdtype(dtype, jnp.inexact)):
        raise TypeError(f"A must have floating-point or complex values, got {dtype}")
    return dtype


def real_values(values):
    return values.astype(_real_dtype(values.dtype))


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


class _Pattern(NamedTuple):
    """What the CHOLMOD checks read from a pattern alone (see `_analysed`)."""
    below: bool              # entries below the diagonal
    above: bool              # entries above it
    present: Any             # mask of the entries inside the matrix, or None when all are
    positions: int           # distinct positions of the present entries
    inverse: Any             # entry -> its position, or None when entry k is position k
    duplicates: bool         # some position is stored more than once
    mirror: Any              # each position's mirror image, or None unless the pattern is symmetric


def _analysed(rows, cols, n) -> _Pattern:
    present = None
    if rows.size and (min(rows.min(), cols.min()) < 0 or max(rows.max(), cols.max()) >= n):
        present = (rows < n) & (cols < n) & (rows >= 0) & (cols >= 0)  # padding and the like are absent
        rows, cols = rows[present], cols[present]
    offset = cols.astype(np.int64) - rows
    below, above = bool(offset.size and offset.min() < 0), bool(offset.size and offset.max() > 0)
    if not (below and above):
        return _Pattern(below, above, present, 0, None, False, None)
    key = rows.astype(np.int64) * n + cols
    unique, inverse = np.unique(key, return_inverse=True)
    in_place = unique.size == key.size and bool(np.all(key[1:] > key[:-1]))
    r, c = np.divmod(unique, n)
    mirrored = c * n + r
    mirror = np.minimum(np.searchsorted(unique, mirrored), unique.size - 1)
    symmetric = bool(np.all(unique[mirror] == mirrored))
    return _Pattern(below, above, present, unique.size, None if in_place else inverse.astype(np.intp),
                    unique.size < key.size, mirror.astype(np.intp) if symmetric else None)


class _Values:
    """Values seen on a pattern, and what was found of them (each found once)."""

    def __init__(self, values):
        self.host = np.array(values)
        self.asymmetric = None  # their `_asymmetry`
        self.device = None  # they on the device

    def matches(self, values) -> bool:
        return (self.host.dtype == values.dtype and self.host.shape == values.shape
                and np.array_equal(self.host, values))

    def asymmetry(self, p: _Pattern, indices, n):
        if self.asymmetric is None:
            self.asymmetric = _asymmetry(p, indices, self.host, n)
        return self.asymmetric

    def on_device(self):
        if self.device is None:
            self.device = jax.device_put(self.host)
        return self.device


class _Known:
    """What is remembered of a host pattern: its CHOLMOD analysis, its rows and cols on the device, the last values."""

    def __init__(self, indices, n):
        self.form, self.n = type(indices), n
        self.arrays = tuple(np.array(x) for x in _arrays(indices))
        self.analysis = None
        self.device = None
        self.last = None  # `_Values`

    def holds(self, indices, n) -> bool:
        arrays = _arrays(indices)
        return (type(indices) is self.form and n == self.n and len(arrays) == len(self.arrays)
                and all(x.shape == y.shape and np.array_equal(x, y) for x, y in zip(arrays, self.arrays)))

    def pattern(self, indices) -> _Pattern:
        if self.analysis is None:
            self.analysis = _analysed(*rows_cols(indices), self.n)
        return self.analysis

    def seen(self, values) -> _Values:
        """This call's host `values` as a `_Values`: the last one when they are the same.

        Repeating a matrix is the case where the work around the solve shows
        (the solve itself finds its factorization cached): comparing the values
        is one sequential pass, where the mirror comparison gathers across the
        whole array and a transfer copies it. Each call keeps its own record,
        so that calls from other threads with other values do not mix.
        """
        last = self.last
        if last is None or not last.matches(values):
            last = self.last = _Values(values)
        return last

    def device_pairs(self, indices):
        """The pattern as a (nnz, 2) index array on the device, as a BCOO holds it (the pair targets take it)."""
        if self.device is None:
            self.device = jax.device_put(np.stack(rows_cols(indices), axis=1))
        return self.device


_KNOWN: list = []  # `_Known` of the last few patterns, newest last
_KNOWN_KEPT = 8
_KNOWN_LOCK = threading.Lock()


def _arrays(indices):
    return tuple(indices) if isinstance(indices, tuple) else (indices,)


def known(indices, n) -> _Known:
    """The remembered facts of the pattern of host `indices` (a form of `Triplets.indices`).

    Repeated calls on one pattern (the common case) then cost a comparison of
    the index arrays instead of the analysis and the transfer; equality, not
    identity, so that an index array changed in place is taken as new.
    """
    with _KNOWN_LOCK:
        for k, entry in enumerate(_KNOWN):
            if entry.holds(indices, n):
                _KNOWN.append(_KNOWN.pop(k))
                return entry
        entry = _Known(indices, n)
        _KNOWN.append(entry)
        del _KNOWN[:-_KNOWN_KEPT]
        return entry


def _position_values(p: _Pattern, values):
    """The value at each distinct position (duplicates summed), in the order of `_analysed`'s positions."""
    if p.present is not None:
        values = values[p.present]
    if p.inverse is None:
        return values
    if p.duplicates and np.iscomplexobj(values):
        return (np.bincount(p.inverse, weights=values.real, minlength=p.positions)
                + 1j * np.bincount(p.inverse, weights=values.imag, minlength=p.positions))
    if p.duplicates:
        return np.bincount(p.inverse, weights=values, minlength=p.positions)
    summed = np.empty(p.positions, values.dtype)
    summed[p.inverse] = values
    return summed


def _check_pattern(indices, values, n, lower, entry=None, seen=None):
    """CHOLMOD, pattern known now (host `indices`): refuse the unread triangle alone, warn when the triangles disagree.

    `entry` and `seen` are their `known` and its record of the values, when the caller has them.
    Returns True when it warned.
    """
    entry = entry or known(indices, n)
    p = entry.pattern(indices)
    if p.below and not p.above and not lower:
        raise ValueError("A has entries below the diagonal only, and solver='cholmod' reads the upper "
                         "triangle: pass lower=True for a matrix given by its lower triangle")
    if p.above and not p.below and lower:
        raise ValueError("A has entries above the diagonal only, and lower=True reads the lower "
                         "triangle: pass lower=False for a matrix given by its upper triangle")
    if not (p.below and p.above) or not is_concrete(values):
        return False
    v = np.asarray(values)
    eps = float(np.finfo(v.dtype).eps) if np.issubdtype(v.dtype, np.inexact) else 0.0
    diff, scale = (seen or entry.seen(v)).asymmetry(p, indices, n)
    if diff > 100 * eps * scale:
        side = "lower" if lower else "upper"
        warnings.warn(f"A's two triangles differ (max |A - A'| = {diff:.3g}, max |A| = {scale:.3g}); "
                      f"solver='cholmod' reads only the {side} triangle and ignores the other. Pass one "
                      "triangle, a symmetric matrix, or use solver='klu' or 'umfpack' for a general matrix",
                      AsymmetryWarning, stacklevel=_outside_the_package())
        return True
    return False


def _asymmetry(p: _Pattern, indices, values, n):
    """max |A - A'| and max |A| (duplicates summed).

    With a symmetric pattern (the usual full matrix) each position above the
    diagonal is compared with its mirror image, found once per pattern; any
    other pattern goes through SciPy.
    """
    s = _position_values(p, values)
    if np.iscomplexobj(s):  # Hermitian: the mirror image is the conjugate
        if p.mirror is not None:
            return float(np.abs(np.conj(np.take(s, p.mirror)) - s).max()), float(np.abs(s).max())
    elif p.mirror is not None:
        d = np.take(s, p.mirror)
        np.subtract(d, s, out=d)
        return float(max(d.max(), -d.min())), float(max(s.max(), -s.min()))
    if _scipy_sparse is None:  # pragma: no cover
        return 0.0, 0.0
    rows, cols = rows_cols(indices)
    if p.present is not None:
        rows, cols, values = rows[p.present], cols[p.present], values[p.present]
    full = _scipy_sparse.csr_array((values, (rows, cols)), shape=(n, n))
    full.sum_duplicates()
    return float(abs(full - full.T.conj()).max()), float(abs(full).max())


class ByRows(NamedTuple):
    """The index arrays of a CSR matrix in canonical form (sorted, no duplicates)."""
    indptr: Any
    indices: Any


class ByColumns(NamedTuple):
    """The index arrays of a CSC matrix in canonical form."""
    indptr: Any
    indices: Any


class Triplets(NamedTuple):
    """A matrix's stored entries as given, before `canonical`.

    `indices` is a BCOO's (nnz, 2) index array, or, from a SciPy matrix
    (duplicates summed; every form a tuple), a `ByRows` or `ByColumns` pair of
    compressed index arrays or a (rows, cols) pair, NumPy int32 arrays. The
    compressed forms are expanded inside the compiled program, not on the host.
    """
    indices: Any
    values: Any
    n: int
    known: Any = None  # `known(indices, n)` for SciPy's host indices
    seen: Any = None  # and its `_Values` of these values

    def rows_cols(self):
        return rows_cols(self.indices)


def rows_cols(indices):
    """(rows, cols) of any form of `Triplets.indices`, on the host or traced."""
    if isinstance(indices, (ByRows, ByColumns)):
        major = _expanded(indices.indptr, indices.indices.shape[0])
        return (major, indices.indices) if isinstance(indices, ByRows) else (indices.indices, major)
    return indices if isinstance(indices, tuple) else (indices[:, 0], indices[:, 1])


def _expanded(indptr, nnz):
    """The major index of each entry of a compressed matrix."""
    if isinstance(indptr, np.ndarray):
        return np.repeat(np.arange(indptr.size - 1, dtype=np.int32), np.diff(indptr))
    return jnp.repeat(jnp.arange(indptr.shape[0] - 1, dtype=jnp.int32), jnp.diff(indptr), total_repeat_length=nnz)


def scipy_coo(a):
    """A scipy matrix in COO form with duplicates summed (the positions results refer to)."""
    m = _scipy_sparse.coo_array(a, copy=True)
    m.sum_duplicates()
    return m


def scipy_entries(a):
    """A SciPy matrix's (indices, values): a form of `Triplets.indices`, int32, duplicates summed.

    CSR and CSC matrices in canonical form (sorted, no duplicates) are read in
    place: their arrays are views (copied only to int32 when wider).
    """
    if a.format in ("csr", "csc") and a.has_canonical_format:
        nnz = int(a.indptr[-1])
        form = ByRows if a.format == "csr" else ByColumns
        return form(a.indptr.astype(np.int32, copy=False), a.indices[:nnz].astype(np.int32, copy=False)), a.data[:nnz]
    m = scipy_coo(a)
    return (m.row.astype(np.int32, copy=False), m.col.astype(np.int32, copy=False)), m.data


def scipy_triplets(a):
    """A SciPy matrix's (rows, cols, values) as NumPy arrays: int32 indices, duplicates summed."""
    indices, values = scipy_entries(a)
    return (*rows_cols(indices), values)


def _real_scipy_dtype(dtype):
    """The dtype SciPy values are solved in: floating as it is, integer and boolean as float64 (as SciPy's solvers)."""
    if np.issubdtype(dtype, np.integer) or dtype == np.bool_:
        return np.dtype(np.float64)
    if not np.issubdtype(dtype, np.inexact):
        raise TypeError(f"A must have floating-point or complex values, got {dtype}")
    return dtype


def triplets(a) -> Triplets:
    """`a`'s stored entries, after the checks of its type, shape and dtype."""
    if isinstance(a, jsparse.BCOO):
        if a.n_batch or a.n_dense:
            raise ValueError(f"A must be a BCOO without batch or dense dimensions, got n_batch={a.n_batch}, "
                             f"n_dense={a.n_dense}; map over a batch with jax.vmap")
        n = _square(a.shape)
        _real_dtype(a.data.dtype)
        return Triplets(a.indices, a.data, n)
    if is_scipy(a):
        n = _square(a.shape)
        dtype = _real_scipy_dtype(a.dtype)
        if n > INT32_MAX:
            raise ValueError(f"A has order {n}, beyond the int32 range of quorlan's indices")
        indices, values = scipy_entries(a)
        values, entry = values.astype(dtype, copy=False), known(indices, n)
        return Triplets(indices, values, n, entry, entry.seen(values))
    raise TypeError(_not_sparse_message(a))


class _Passed:
    """BCOO arrays that passed `check` without a warning, by identity (JAX arrays are immutable).

    An eager call repeating a BCOO then skips the transfer of its indices and
    values to the host and their comparison with the remembered pattern: a
    fixed cost that at small orders was most of an eager call. Weak
    references, so that nothing is kept alive.
    """

    def __init__(self, kept=8):
        self._kept, self._entries, self._lock = kept, [], threading.Lock()

    def _key(self, t, options):
        return (t.n, options)

    def holds(self, t, options) -> bool:
        with self._lock:
            return any(key == self._key(t, options) and ri() is t.indices and rv() is t.values
                       for key, ri, rv in self._entries)

    def add(self, t, options):
        import weakref
        try:
            entry = (self._key(t, options), weakref.ref(t.indices), weakref.ref(t.values))
        except TypeError:  # not weakly referable: nothing to remember
            return
        with self._lock:
            self._entries = [e for e in self._entries if e[1]() is not None and e[2]() is not None]
            self._entries = (self._entries + [entry])[-self._kept:]


_PASSED = _Passed()


def check(t: Triplets, *, solver: str, lower: bool = False) -> bool:
    """The refusals and warnings that come before a solve, each made once; True when it warned.

    The options against the matrix, and, where the indices are concrete, what
    needs them on the host: their int32 range, and for CHOLMOD the triangles given.
    """
    info = SOLVERS[solver]
    from_bcoo = not isinstance(t.indices, tuple)  # SciPy's are int32 NumPy arrays already
    remembered = from_bcoo and isinstance(t.indices, jax.Array) and is_concrete(t.values)
    options = (solver, bool(lower))
    if remembered and _PASSED.holds(t, options):
        return False
    warned = _check(t, info, from_bcoo, solver, lower)
    if remembered and not warned:
        _PASSED.add(t, options)
    return warned


def _check(t: Triplets, info, from_bcoo, solver, lower) -> bool:
    """`check` itself; True when it warned."""
    host = None
    if from_bcoo and is_concrete(t.indices) and (info.symmetric or _wide(t.indices.dtype)):
        host = np.asarray(t.indices)
        check_int32(host[:, 0], "A's row index")
        check_int32(host[:, 1], "A's column index")
    elif not from_bcoo:
        host = t.indices
    if lower and not info.symmetric:
        raise ValueError(f"lower=True is for solver='cholmod'; solver={solver!r} takes the whole matrix as it is")
    if t.values.shape[0] == 0 and t.n > 0:
        raise ValueError(f"A (order {t.n}) has no stored entries, so it is singular; give it at least its "
                         "diagonal (explicit zeros count as stored entries)")
    if info.symmetric and host is not None:
        return _check_pattern(host, t.values, t.n, lower, t.known, t.seen)
    return False


def canonical(t: Triplets, *, solver: str, lower: bool = False) -> Matrix:
    """The triplets the custom calls take (int32 indices, real values), canonical for CHOLMOD.

    Traceable: under jit this is the part of `as_matrix` that goes into the program.
    """
    n = t.n
    rows, cols = (narrowed(jnp.asarray(x)) for x in t.rows_cols())
    values = real_values(jnp.asarray(t.values))
    given = None
    if not isinstance(t.indices, tuple):
        given = Given(narrowed(jnp.asarray(t.indices)), values, bool(lower))
        # Padding (index n, as BCOO.fromdense(..., nse=) and sum_duplicates(nse=) write it) is
        # absent: a zero at (0, 0), which changes neither A nor any derivative.
        pad = (rows == n) | (cols == n)
        if not (is_concrete(pad) and not np.any(np.asarray(pad))):
            rows, cols = jnp.where(pad, 0, rows), jnp.where(pad, 0, cols)
            values = jnp.where(pad, jnp.zeros((), values.dtype), values)
    if SOLVERS[solver].symmetric:
        keep = rows >= cols if lower else rows <= cols
        rows, cols = jnp.minimum(rows, cols), jnp.maximum(rows, cols)
        values = jnp.where(keep, values, jnp.zeros((), values.dtype))
        if lower and jnp.iscomplexobj(values):  # Hermitian: the upper entry is the lower one's conjugate
            values = jnp.conj(values)
    return Matrix(rows, cols, values, n, given)


def as_matrix(a, *, solver: str, lower: bool = False) -> Matrix:
    """Checks matrix `a` and returns its triplets (canonical for CHOLMOD)."""
    t = triplets(a)
    check(t, solver=solver, lower=lower)
    return canonical(t, solver=solver, lower=lower)


def with_result_dtype(m: Matrix, *others):
    """`m` with values in the result dtype of its values and `others`, and that dtype."""
    dtype = result_dtype(m.values, *others)
    return with_values_dtype(m, dtype), dtype


def with_values_dtype(m: Matrix, dtype) -> Matrix:
    """`m` with its values (and the given ones) in `dtype`."""
    given = m.given and m.given._replace(values=m.given.values.astype(dtype))
    return m._replace(values=m.values.astype(dtype), given=given)


def prepared(a, solver, lower, *others):
    """`a`'s triplets with values in the result dtype of `a` and `others`, and that dtype."""
    return with_result_dtype(as_matrix(a, solver=solver, lower=lower), *others)


def kind(a):
    """What results at `a`'s positions are returned as (hashable): a BCOO like `a`, or a SciPy matrix of its kind and format."""
    if isinstance(a, jsparse.BCOO):
        return ("bcoo", tuple(a.shape), bool(a.indices_sorted), bool(a.unique_indices))
    return ("scipy", tuple(a.shape), isinstance(a, _scipy_sparse.sparray), a.format)


def kind_of(a):
    """`kind(a)` and the positions results refer to ((nnz, 2) indices).

    A BCOO gives a BCOO with its own indices; a SciPy matrix gives a SciPy
    matrix of its kind (matrix or array) and format with its pattern
    (duplicates summed).
    """
    if isinstance(a, jsparse.BCOO):
        return kind(a), a.indices
    rows, cols, _ = scipy_triplets(a)
    return kind(a), np.stack([rows, cols], axis=1)


def like_kind(kind, pattern, values):
    """`values` at the positions `pattern` ((nnz, 2), or a (rows, cols) pair) in the kind `kind` (see `kind_of`)."""
    rows, cols = rows_cols(pattern)
    if kind[0] == "bcoo":
        _, shape, indices_sorted, unique_indices = kind
        padding = (rows == shape[0]) | (cols == shape[0])  # absent entries (index n) get zero
        values = jnp.where(padding, jnp.zeros((), values.dtype), values)
        indices = pattern if not isinstance(pattern, tuple) else jnp.stack([rows, cols], axis=1)
        return jsparse.BCOO((values, indices), shape=shape, indices_sorted=indices_sorted,
                            unique_indices=unique_indices)
    _, shape, sparray, fmt = kind
    if not (is_concrete(values) and is_concrete(rows) and is_concrete(cols)):
        raise TypeError("inverse entries of a scipy.sparse matrix come back as a scipy.sparse matrix, which "
                        "cannot hold traced values: call it outside jax.jit, or give a BCOO "
                        "(jax.experimental.sparse.BCOO.from_scipy_sparse(A)) to get a BCOO under jit")
    cls = _scipy_sparse.coo_array if sparray else _scipy_sparse.coo_matrix
    return cls((np.asarray(values), (np.asarray(rows), np.asarray(cols))), shape=shape).asformat(fmt)


def rhs(b, n, name="b"):
    """Checks a right-hand side of shape (n,) or (n, k) against the order n."""
    b = jnp.asarray(b)
    if b.ndim not in (1, 2):
        raise ValueError(f"{name} must have shape (n,) or (n, k), got {b.shape}")
    if b.shape[0] != n:
        raise ValueError(f"{name} has {b.shape[0]} rows but A has order {n}")
    return b


def result_dtype(*arrays):
    """The floating or complex dtype results take: that of the inputs, promoted as JAX promotes."""
    dtype = jnp.result_type(*arrays)
    return dtype if jnp.issubdtype(dtype, jnp.inexact) else jnp.result_type(float)


def matvec(m: Matrix, x, *, symmetric: bool, transpose: bool = False):
    """A x (A' x with `transpose`) from triplets; `symmetric` mirrors canonical upper triplets.

    Complex symmetric triplets are Hermitian: the mirror image of a value is
    its conjugate and the diagonal's imaginary parts are not read, as CHOLMOD
    reads them (A' is then the conjugate of A).

    Plain JAX operations, so that JAX can differentiate and transpose it; the
    solves use it only for derivatives, never to compute a solution.
    """
    def spread(v):  # a value per triplet against a block of columns
        return v.reshape(v.shape + (1,) * (x.ndim - 1))

    rows, cols = (m.cols, m.rows) if transpose and not symmetric else (m.rows, m.cols)
    y = jnp.zeros_like(x).at[rows].add(spread(m.values) * x[cols])
    if symmetric and jnp.iscomplexobj(m.values):
        return _hermitian_matvec(m, x, transpose, spread)
    if symmetric:
        mirrored = jnp.where(m.rows != m.cols, m.values, jnp.zeros((), m.values.dtype))
        y = y.at[m.cols].add(spread(mirrored) * x[m.rows])
    return y


def _hermitian_matvec(m: Matrix, x, transpose, spread):
    if transpose:  # A' x = conj(A conj(x)) for Hermitian A
        return jnp.conj(_hermitian_matvec(m, jnp.conj(x), False, spread))
    diagonal = m.rows == m.cols
    upper = jnp.where(diagonal, jnp.real(m.values).astype(m.values.dtype), m.values)
    mirrored = jnp.where(diagonal, jnp.zeros((), m.values.dtype), jnp.conj(m.values))
    y = jnp.zeros(x.shape, jnp.result_type(m.values, x)).at[m.rows].add(spread(upper) * x[m.cols])
    return y.at[m.cols].add(spread(mirrored) * x[m.rows])
