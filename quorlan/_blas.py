"""The BLAS under CHOLMOD's and UMFPACK's factorizations, and its threads.

quorlan_cpp links SuiteSparse, which calls whatever BLAS the process resolves
``dgemm_`` and friends to. Debian's OpenBLAS (pthread build) takes a global
lock inside every BLAS call, so concurrent solves and factorizations get
slower with more threads instead of faster; its serial build gives wrong
results under concurrent callers. MKL (the ``mkl`` wheel from PyPI) has
neither problem, so, when it is installed, ``preload`` loads its runtime with
RTLD_GLOBAL before quorlan_cpp: symbols of a library loaded that way take
precedence over libblas.so.3 in every later lookup. MKL runs on the LP64
interface (SuiteSparse passes 32-bit integers) and libgomp threads (the
OpenMP runtime CHOLMOD already uses). Without MKL, the system BLAS stays.

Threads: one by default, unless the loaded BLAS's own variable is set
(``MKL_NUM_THREADS`` or ``OMP_NUM_THREADS`` for MKL, ``OPENBLAS_NUM_THREADS`` or
``OMP_NUM_THREADS`` for OpenBLAS); ``set_blas_threads(k)`` changes it. quorlan_cpp divides the setting among the factorizations and
solves in flight, so only a call that runs alone gets all k.
"""

import ctypes
import importlib.metadata
import os

# NumPy and SciPy bring their own OpenBLAS builds; those are not the one SuiteSparse calls.
_PRIVATE_BUILDS = ("numpy.libs", "scipy.libs", "scipy_openblas")
# MKL's service constants (mkl_service.h).
_MKL_INTERFACE_LP64 = 0
_MKL_THREADING_GNU = 3
# The variables each BLAS reads its thread count from.
_THREAD_VARIABLES = {"mkl": ("MKL_NUM_THREADS", "OMP_NUM_THREADS"),
                     "openblas": ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS")}

_mkl = None


def _mkl_runtime_path():
    try:
        files = importlib.metadata.files("mkl") or []
    except importlib.metadata.PackageNotFoundError:
        return None
    for f in files:
        if os.path.basename(str(f)).startswith("libmkl_rt.so"):
            path = f.locate()
            if os.path.exists(path):
                return os.path.realpath(path)
    return None


def preload() -> bool:
    """Loads MKL for SuiteSparse if it is installed; True when MKL is the BLAS. Runs once."""
    global _mkl
    if _mkl is not None:
        return True
    path = _mkl_runtime_path()
    if path is None:
        return False
    try:
        lib = ctypes.CDLL(path, mode=os.RTLD_GLOBAL)
    except OSError:
        return False
    # Must come before MKL's first BLAS call; an explicit user choice of layer wins.
    lib.MKL_Set_Interface_Layer(ctypes.c_int(_MKL_INTERFACE_LP64))
    if "MKL_THREADING_LAYER" not in os.environ:
        lib.MKL_Set_Threading_Layer(ctypes.c_int(_MKL_THREADING_GNU))
    _mkl = lib
    return True


def blas_libraries() -> list[str]:
    """Paths of the BLAS shared objects loaded in this process (from /proc/self/maps).

    Example:
      >>> quorlan.blas_libraries()   # [".../libmkl_rt.so.3", ...]
    """
    paths = set()
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                path = line.split()[-1]
                name = os.path.basename(path).lower()
                if "blas" in name or name.startswith("libmkl"):
                    paths.add(path)
    except OSError:
        return []
    return sorted(paths)


def blas_vendor() -> str:
    """"mkl", "openblas" or "other": the BLAS that SuiteSparse's calls reach.

    Example:
      >>> quorlan.blas_vendor()      # "mkl" after scripts/setup on x86-64
    """
    if _mkl is not None:
        return "mkl"
    return "openblas" if _system_openblas() is not None else "other"


def _system_openblas():
    for path in blas_libraries():
        name = os.path.basename(path)
        if name.startswith("libopenblas") and not any(p in path for p in _PRIVATE_BUILDS):
            try:
                return ctypes.CDLL(path, mode=os.RTLD_NOLOAD | os.RTLD_LAZY)
            except OSError:
                continue
    return None


def blas_threads() -> int | None:
    """The BLAS thread setting, or None when the BLAS is neither MKL nor OpenBLAS.

    Example:
      >>> quorlan.blas_threads()     # 1 after import, unless MKL_NUM_THREADS is set
    """
    if _mkl is not None:
        return int(_mkl.MKL_Get_Max_Threads())
    lib = _system_openblas()
    if lib is None or not hasattr(lib, "openblas_get_num_threads"):
        return None
    return int(lib.openblas_get_num_threads())


def set_blas_threads(threads: int) -> bool:
    """Sets the BLAS thread count; False when the BLAS is neither MKL nor OpenBLAS.

    Calls in flight share the count: only a call that runs alone gets all of it.

    Example:
      >>> quorlan.set_blas_threads(4)
    """
    if threads < 1:
        raise ValueError(f"threads must be at least 1, got {threads}")
    if _mkl is not None:
        _mkl.MKL_Set_Num_Threads(ctypes.c_int(int(threads)))
        return True
    lib = _system_openblas()
    if lib is None or not hasattr(lib, "openblas_set_num_threads"):
        return False
    lib.openblas_set_num_threads(ctypes.c_int(int(threads)))
    return True


def apply_default_threads() -> None:
    """One BLAS thread, unless the user set the loaded BLAS's own thread variable."""
    if not any(v in os.environ for v in _THREAD_VARIABLES.get(blas_vendor(), ())):
        set_blas_threads(1)
