"""The system BLAS that CHOLMOD's supernodal factorization runs on.

quorlan_cpp links SuiteSparse, which calls the BLAS that Debian's alternatives
system selects (OpenBLAS after ``scripts/setup``). OpenBLAS starts one thread
per core by default; with XLA running several custom calls at once, and on
machines whose CPU quota is smaller than their core count, that oversubscribes
the CPU and makes factorizations several times slower than one thread. So,
unless the user has set ``OPENBLAS_NUM_THREADS`` (or ``OMP_NUM_THREADS``),
importing quorlan sets the system OpenBLAS to one thread; ``set_blas_threads``
changes it at any time.
"""

import ctypes
import os

# NumPy and SciPy bring their own OpenBLAS builds; those are not the one CHOLMOD calls.
_PRIVATE_BUILDS = ("numpy.libs", "scipy.libs", "scipy_openblas")


def blas_libraries() -> list[str]:
    """Paths of the BLAS shared objects loaded in this process (from /proc/self/maps).

    Example:
      >>> quorlan.blas_libraries()   # [".../openblas-pthread/libblas.so.3", ...]
    """
    paths = set()
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                path = line.split()[-1]
                if "blas" in os.path.basename(path).lower():
                    paths.add(path)
    except OSError:
        return []
    return sorted(paths)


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
    """Threads the system OpenBLAS uses, or None when the system BLAS is not OpenBLAS.

    Example:
      >>> quorlan.blas_threads()     # 1 after import, unless OPENBLAS_NUM_THREADS is set
    """
    lib = _system_openblas()
    if lib is None or not hasattr(lib, "openblas_get_num_threads"):
        return None
    return int(lib.openblas_get_num_threads())


def set_blas_threads(threads: int) -> bool:
    """Sets the system OpenBLAS thread count; False when the system BLAS is not OpenBLAS.

    Example:
      >>> quorlan.set_blas_threads(4)
    """
    if threads < 1:
        raise ValueError(f"threads must be at least 1, got {threads}")
    lib = _system_openblas()
    if lib is None or not hasattr(lib, "openblas_set_num_threads"):
        return False
    lib.openblas_set_num_threads(ctypes.c_int(int(threads)))
    return True


def apply_default_threads() -> None:
    if "OPENBLAS_NUM_THREADS" not in os.environ and "OMP_NUM_THREADS" not in os.environ:
        set_blas_threads(1)
