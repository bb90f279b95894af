"""KLU called directly through ctypes, in this process: the floor for quorlan's KLU path.

`load()` compiles raw_klu.c (cc, against /usr/include/suitesparse and -lklu) into
benchmarks/build/ when the library is missing or older than its source, and loads it.
`RawKlu(a)` analyses and factors a SciPy matrix; its methods time one library call each.
"""

import ctypes

import numpy as np
import scipy.sparse as sp

import common

_P = ctypes.c_void_p
_D = ctypes.POINTER(ctypes.c_double)
_I = ctypes.POINTER(ctypes.c_int)
_lib = None

MEASURES = {"rgrowth": 0, "rcond": 1, "condest": 2}


def load():
    global _lib
    if _lib is not None:
        return _lib
    lib = common.c_helper("raw_klu.c", ("klu",))
    lib.raw_klu_create.restype = _P
    lib.raw_klu_create.argtypes = [ctypes.c_int, _I, _I, _D]
    lib.raw_klu_free.argtypes = [_P]
    for name in ("raw_klu_factor", "raw_klu_refactor"):
        getattr(lib, name).restype = ctypes.c_double
        getattr(lib, name).argtypes = [_P, _D]
    lib.raw_klu_measure.restype = ctypes.c_double
    lib.raw_klu_measure.argtypes = [_P, _D, ctypes.c_int, _D]
    lib.raw_klu_solve.restype = ctypes.c_double
    lib.raw_klu_solve.argtypes = [_P, _D]
    lib.raw_klu_max_multiplier.restype = ctypes.c_double
    lib.raw_klu_max_multiplier.argtypes = [_P, _D]
    lib.raw_klu_lu_nnz.restype = ctypes.c_double
    lib.raw_klu_lu_nnz.argtypes = [_P]
    lib.raw_klu_set_tol.restype = None
    lib.raw_klu_set_tol.argtypes = [_P, ctypes.c_double]
    lib.raw_klu_stats.restype = ctypes.c_int
    lib.raw_klu_stats.argtypes = [_P, _D]
    _lib = lib
    return lib


def _pointer(array, kind):
    return array.ctypes.data_as(kind)


class RawKlu:
    """One analysis of `a`'s pattern and its latest factorization; values in `a`'s sorted CSC order."""

    def __init__(self, a):
        self._lib = load()
        m = sp.csc_matrix(a)
        m.sort_indices()
        self.colptr = np.ascontiguousarray(m.indptr, dtype=np.int32)
        self.rowidx = np.ascontiguousarray(m.indices, dtype=np.int32)
        self._ctx = self._lib.raw_klu_create(m.shape[0], _pointer(self.colptr, _I),
                                             _pointer(self.rowidx, _I),
                                             _pointer(self.values(m), _D))
        if not self._ctx:
            raise RuntimeError("raw_klu_create failed")

    def values(self, a):
        """`a`'s values in this pattern's CSC order (a must share the pattern)."""
        m = sp.csc_matrix(a)
        m.sort_indices()
        if not (np.array_equal(m.indptr, self.colptr) and np.array_equal(m.indices, self.rowidx)):
            raise ValueError("pattern differs")
        return np.ascontiguousarray(m.data, dtype=np.float64)

    def _checked(self, seconds, what):
        if seconds < 0:
            raise RuntimeError(f"{what} failed")
        return seconds

    def set_tol(self, tol):
        """KLU's pivot tolerance for later factor() calls (0.001 by default)."""
        self._lib.raw_klu_set_tol(self._ctx, tol)

    def factor(self, values):
        return self._checked(self._lib.raw_klu_factor(self._ctx, _pointer(values, _D)), "klu_factor")

    def refactor(self, values):
        return self._checked(self._lib.raw_klu_refactor(self._ctx, _pointer(values, _D)),
                             "klu_refactor")

    def measure(self, values, name):
        """(seconds, value) of klu_rgrowth, klu_rcond or klu_condest of the latest factorization."""
        out = ctypes.c_double()
        seconds = self._lib.raw_klu_measure(self._ctx, _pointer(values, _D), MEASURES[name],
                                            ctypes.byref(out))
        return self._checked(seconds, name), out.value

    def solve(self, b):
        """x = A \\ b with the latest factorization, without refinement."""
        x = np.array(b, dtype=np.float64, copy=True)
        self._checked(self._lib.raw_klu_solve(self._ctx, _pointer(x, _D)), "klu_solve")
        return x

    def max_multiplier(self):
        """(seconds, largest |entry| of L) of the latest factorization."""
        seconds = ctypes.c_double()
        largest = self._lib.raw_klu_max_multiplier(self._ctx, ctypes.byref(seconds))
        return seconds.value, largest

    def lu_nnz(self):
        return self._lib.raw_klu_lu_nnz(self._ctx)

    def stats(self):
        """Facts of the analysis and the latest factorization: nnz(L) + nnz(U), klu_flops,
        diagonal blocks, the largest block's order, off-diagonal pivots of the latest
        klu_factor, the analysis's estimates of the flops and of nnz(L) + nnz(U)."""
        out = (ctypes.c_double * 7)()
        if not self._lib.raw_klu_stats(self._ctx, out):
            raise RuntimeError("klu_flops failed")
        keys = ("lu_nnz", "flops", "blocks", "max_block", "off_diagonal_pivots", "est_flops",
                "est_lu_nnz")
        return dict(zip(keys, list(out)))

    def __del__(self):
        if getattr(self, "_ctx", None):
            self._lib.raw_klu_free(self._ctx)
            self._ctx = None
