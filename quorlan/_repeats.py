"""Eager calls repeated on a matrix seen before: straight to the compiled program.

An eager call (nothing traced) checks its options and its matrix on the
host, picks the body and configuration, puts the matrix on the device and
runs one compiled program (quorlan._api). At small orders that Python work
took longer than the program itself. Called again with the same options on
the same matrix, all of it comes out the same, so a call whose checks
passed without a warning is remembered here: its program, the matrix
arguments the program takes first and the operands the options made. A
repeat then costs a lookup, a test that the matrix is the one seen, and the
compiled call.

The same matrix:

- a BCOO whose index and value arrays are the very objects seen (JAX arrays
  cannot change; the BCOO object itself may be new). Weak references, so
  that nothing is kept alive; the program takes the BCOO's own arrays.
- a SciPy CSR or CSC matrix: the same object, of the same shape, whose
  index and value arrays hold the bytes they held (SciPy arrays are
  mutable: an array changed in place or replaced is taken as new). The
  program takes the copies put on the device when the matrix was seen.
  The test is one native call (quorlan_ext.HeldArrays) that compares the
  arrays' memory with what they held: copies of the index arrays' bytes,
  and for the values the program's own device copy (on the CPU NumPy's
  view of a device array is its memory, which never changes), so that no
  second copy of them is kept and the bytes compared are those the program
  reads next. At large orders it is bound by memory, and still cheaper
  than the full path, which reads the arrays too. The copies of all
  entries together stay within `HELD_BYTES` (the oldest entries go first);
  a matrix whose copies alone would be larger is not remembered.

A program of the matrix alone (ln det) on a remembered SciPy matrix also
keeps its result: a repeat then costs the lookup, the test and a copy of
that result (a new array, which the caller may delete or donate), what the
program would compute again from the factorization the engine caches for
the same values. It is computed anew once ``quorlan_cpp.clear_cache()`` has
run. A BCOO's arrays may be deleted under the entry, so its programs run
every time.

A call that warned is not remembered, so that every call that deserves a
warning gets one. Entries are made whole before they are filed and never
change, so threads read them without a lock.
"""

import threading
import weakref
from typing import Any, Callable, NamedTuple, Optional

import jax
import jax.numpy as jnp
import numpy as np
import quorlan_ext
from jax.experimental import sparse as jsparse

HELD_BYTES = 64 << 20  # the copies of SciPy arrays the entries hold, in all
_KEPT = 16
# Option values that make a key: a value of any other type takes the full path each time.
_PLAIN = frozenset((str, bool, int, float, type(None)))


class Program(NamedTuple):
    """A remembered call: ``fn(*matrix arrays, *operands, *fixed)``."""
    fn: Callable
    matrix: Optional[tuple]  # the matrix arrays on the device; None: the BCOO's own (indices, data)
    fixed: tuple             # operands the options made (beta on the device), after the caller's
    # A program of the matrix alone (no caller's operands) on a SciPy matrix: a one-item list,
    # None or (clear_cache count, result) once it has run; else None.
    result: Optional[list] = None


def kept_result(program: Program):
    """`program`'s result on its held matrix: a copy of the one it gave before while that stands, else a new one.

    A result stands until ``quorlan_cpp.clear_cache()`` runs: the program
    would give the same, as the cached factorization behind it does. The
    result itself is never handed out, so that a caller who deletes or
    donates the array returned takes nothing from other callers or from the
    next call.
    """
    clears = quorlan_ext.cache_clears()
    kept = program.result[0]
    if kept is None or kept[0] != clears:
        kept = clears, program.fn(*program.matrix, *program.fixed)
        program.result[0] = kept  # one item: threads see the old pair or the new one
    return _copied(kept[1])


@jax.jit
def _copied(tree):
    """New arrays holding what `tree`'s hold: one small program, where ``device_put`` takes several times as long."""
    return jax.tree_util.tree_map(jnp.copy, tree)


class _BcooEntry(NamedTuple):
    indices: Any  # weak references
    data: Any
    program: Program

    def held_bytes(self) -> int:
        return 0


class _ScipyEntry(NamedTuple):
    matrix: Any  # weak reference
    shape: tuple
    contents: Any  # quorlan_ext.HeldArrays of indptr, indices, data
    program: Program

    def held_bytes(self) -> int:
        return self.contents.nbytes


_ENTRIES: dict = {}
_LOCK = threading.Lock()


def lookup(fn, x64_mode, options: tuple, a):
    """``(place, program)``: where a call of `fn` in `x64_mode` with `options` on matrix `a` is filed, and the
    program filed there when `a` is the matrix seen there (else None).

    The place is None when an option is not a plain static value or `a` is
    not a kind remembered. `x64_mode` tells apart the modes the program and
    its device arrays were made in. One function, the entries' tests written
    out: on a repeat this runs right after the previous compiled call, when
    every Python call costs several times what it costs alone.
    """
    types = tuple(map(type, options))  # True and 1, 0 and 0.0 are equal keys, not equal options
    if not _PLAIN.issuperset(types):
        return None, None
    kind = _KINDS.get(type(a)) or _kind(a)
    if kind is _COMPRESSED:
        place = fn, x64_mode, options, types, id(a)
        entry = _ENTRIES.get(place)
        if (entry is not None and entry.matrix() is a and a.shape == entry.shape
                and entry.contents.held_by(a.indptr, a.indices, a.data)):
            return place, entry.program
        return place, None
    if kind is _BCOO:
        place = fn, x64_mode, options, types, id(a.indices), id(a.data), a.shape
        entry = _ENTRIES.get(place)
        if entry is not None and entry.indices() is a.indices and entry.data() is a.data:
            return place, entry.program
        return place, None
    return None, None


_BCOO, _COMPRESSED, _OTHER = "bcoo", "compressed", "other"
# type -> kind: one lookup instead of an isinstance on an abstract class and SciPy's format property.
_KINDS: dict = {}


def _kind(a) -> str:
    """The kind of `a`'s type, filed for the next matrices of it (a SciPy class has one format)."""
    if isinstance(a, jsparse.BCOO):
        kind = _BCOO
    elif getattr(a, "format", None) in ("csr", "csc"):
        kind = _COMPRESSED
    else:
        kind = _OTHER
    _KINDS[type(a)] = kind
    return kind


def _scipy_arrays(a):
    return a.indptr, a.indices, a.data


def _host_view(values):
    """NumPy's view of device array `values`: its memory on the CPU, read-only, never written.

    The program's values are a device copy made from a private host copy,
    never from the caller's array, so nothing the caller does reaches them.
    """
    return np.asarray(values) if isinstance(values, jax.Array) else None


def remember(place, a, program: Program) -> Optional[Program]:
    """Files `program` (its matrix arrays given) at `place` (from `lookup`), the call's on matrix `a` (None: not remembered).

    Returns the program as filed (a BCOO's without its arrays or a kept
    result), or None when nothing was filed.
    """
    if place is None:
        return
    try:
        if _KINDS[type(a)] is _BCOO:
            if program.matrix[0] is not a.indices or program.matrix[1] is not a.data:
                return  # values converted for the other x64 mode: the program does not take the BCOO's own
            entry = _BcooEntry(weakref.ref(a.indices), weakref.ref(a.data), program._replace(matrix=None, result=None))
        elif a.has_canonical_format:
            contents = quorlan_ext.HeldArrays(*_scipy_arrays(a), views=(None, None, _host_view(program.matrix[1])))
            if contents.nbytes > HELD_BYTES:
                return
            entry = _ScipyEntry(weakref.ref(a), a.shape, contents, program)
        else:
            return
    except TypeError:  # not weakly referable, or an array not contiguous: nothing to remember
        return
    with _LOCK:
        _ENTRIES.pop(place, None)
        _ENTRIES[place] = entry
        while len(_ENTRIES) > _KEPT or sum(e.held_bytes() for e in _ENTRIES.values()) > HELD_BYTES:
            del _ENTRIES[next(iter(_ENTRIES))]  # never the newest: its own bytes are within the bound
    return entry.program
