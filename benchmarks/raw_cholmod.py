"""CHOLMOD called directly through ctypes, in this process: the floor for quorlan.

`load()` compiles raw_cholmod.c (cc, against /usr/include/suitesparse and
-lcholmod) into benchmarks/build/ when the library is missing or older than
its source, and loads it. Since quorlan_cpp has already loaded libcholmod and
the system BLAS, the helper shares them and their thread settings.
"""

import ctypes

import numpy as np
import scipy.sparse as sp

import common

_P = ctypes.c_void_p
_D = ctypes.POINTER(ctypes.c_double)
_I = ctypes.POINTER(ctypes.c_int)
_lib = None


def load():
    global _lib
    if _lib is not None:
        return _lib
    lib = common.c_helper("raw_cholmod.c", ("cholmod", "gomp", "pthread"))
    lib.raw_create.restype = _P
    lib.raw_create.argtypes = [ctypes.c_int, _I, _I, _D, ctypes.c_int, _D, _D]
    lib.raw_free.argtypes = [_P]
    lib.raw_is_super.argtypes = [_P]
    lib.raw_lnz.restype = ctypes.c_double
    lib.raw_lnz.argtypes = [_P]
    lib.raw_flops.restype = ctypes.c_double
    lib.raw_flops.argtypes = [_P]
    lib.raw_solve.argtypes = [_P, _D, _D]
    lib.raw_refactor.argtypes = [_P, _D]
    lib.raw_time_solves.argtypes = [_P, _D, _D, ctypes.c_int, _D]
    lib.raw_refactor_copy.argtypes = [_P, _D]
    lib.raw_time_refactors.argtypes = [_P, _D, ctypes.c_int, ctypes.c_int, ctypes.c_int, _D]
    lib.raw_time_refactor_solves.argtypes = [_P, _D, ctypes.c_int, _D, _D, ctypes.c_int, _D]
    lib.raw_throughput.restype = ctypes.c_double
    lib.raw_throughput.argtypes = [ctypes.POINTER(_P), ctypes.POINTER(_D), ctypes.POINTER(_D),
                                   ctypes.c_int, ctypes.c_int]
    _lib = lib
    return lib


def cholmod_version():
    v = load().raw_cholmod_version()
    return f"{v // 10000}.{v // 100 % 100}.{v % 100}"


def _ptr(array, kind=_D):
    return array.ctypes.data_as(kind)


class RawFactor:
    """One analysed and factored SPD matrix (given in full or as its upper triangle)."""

    def __init__(self, a, supernodal=1):
        lib = load()
        upper = sp.triu(sp.csc_matrix(a)).tocsc()
        upper.sort_indices()
        self.n = upper.shape[0]
        self.nnz = upper.nnz
        # CHOLMOD copies nothing it is not told to: the context takes its own copies.
        self._colptr = np.ascontiguousarray(upper.indptr, np.int32)
        self._rowidx = np.ascontiguousarray(upper.indices, np.int32)
        self.upper_values = np.ascontiguousarray(upper.data, np.float64)
        analyse, factor = ctypes.c_double(), ctypes.c_double()
        self._ctx = lib.raw_create(self.n, _ptr(self._colptr, _I), _ptr(self._rowidx, _I),
                                   _ptr(self.upper_values), supernodal, ctypes.byref(analyse),
                                   ctypes.byref(factor))
        if not self._ctx:
            raise RuntimeError("raw CHOLMOD: analysis or factorization failed")
        self.analyse_seconds, self.factor_seconds = analyse.value, factor.value
        self._lib = lib

    def __del__(self):
        if getattr(self, "_ctx", None):
            self._lib.raw_free(self._ctx)
            self._ctx = None

    @property
    def is_super(self):
        return bool(self._lib.raw_is_super(self._ctx))

    @property
    def lnz(self):
        return self._lib.raw_lnz(self._ctx)

    def solve(self, b):
        b = np.ascontiguousarray(b, np.float64)
        x = np.empty(self.n)
        if not self._lib.raw_solve(self._ctx, _ptr(b), _ptr(x)):
            raise RuntimeError("raw CHOLMOD: solve failed")
        return x

    def time_solves(self, b, repeats):
        b = np.ascontiguousarray(b, np.float64)
        x, seconds = np.empty(self.n), np.empty(repeats)
        if not self._lib.raw_time_solves(self._ctx, _ptr(b), _ptr(x), repeats, _ptr(seconds)):
            raise RuntimeError("raw CHOLMOD: solve failed")
        return seconds

    def time_refactors(self, value_sets, repeats, copy=False):
        """Refactorizations alone, in place or (copy) into a fresh copy of the analysis."""
        value_sets = np.ascontiguousarray(value_sets, np.float64)
        seconds = np.empty(repeats)
        if not self._lib.raw_time_refactors(self._ctx, _ptr(value_sets), value_sets.shape[0],
                                            int(copy), repeats, _ptr(seconds)):
            raise RuntimeError("raw CHOLMOD: refactor failed")
        return seconds

    def time_refactor_solves(self, value_sets, b, repeats):
        """value_sets: (sets, nnz) upper-triangle values in this factor's CSC order."""
        value_sets = np.ascontiguousarray(value_sets, np.float64)
        b = np.ascontiguousarray(b, np.float64)
        x, seconds = np.empty(self.n), np.empty(repeats)
        if not self._lib.raw_time_refactor_solves(self._ctx, _ptr(value_sets), value_sets.shape[0],
                                                  _ptr(b), _ptr(x), repeats, _ptr(seconds)):
            raise RuntimeError("raw CHOLMOD: refactor or solve failed")
        return seconds


def throughput(factors, bs, count, refactor=False):
    """Calls per second of len(factors) native threads, thread t on factors[t]."""
    lib = load()
    t = len(factors)
    bs = [np.ascontiguousarray(b, np.float64) for b in bs]
    ctxs = (_P * t)(*[f._ctx for f in factors])
    b_ptrs = (_D * t)(*[_ptr(b) for b in bs])
    values = (_D * t)(*[_ptr(f.upper_values) for f in factors]) if refactor else None
    wall = lib.raw_throughput(ctxs, b_ptrs, values, t, count)
    if wall < 0:
        raise RuntimeError("raw CHOLMOD: a threaded call failed")
    return t * count / wall
