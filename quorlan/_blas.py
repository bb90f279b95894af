"""The BLAS under CHOLMOD's and UMFPACK's factorizations, and its threads.

libquorlan_core exports the Fortran BLAS and LAPACK routines SuiteSparse
calls and forwards each to one library it binds when the first of quorlan's
extensions loads, whichever that is: MKL's runtime when the ``mkl`` wheel is
installed, else the system's libblas.so.3 and liblapack.so.3. Debian's
OpenBLAS (pthread build) takes a global lock inside every BLAS call, so
concurrent solves and factorizations get slower with more threads; MKL does
not. MKL runs on the LP64 interface (SuiteSparse passes 32-bit integers) and
libgomp threads (the OpenMP runtime CHOLMOD already uses). ``QUORLAN_BLAS=system``
keeps the system libraries even with the wheel installed.

Threads: one by default, unless the bound BLAS's own variable is set
(``MKL_NUM_THREADS`` or ``OMP_NUM_THREADS`` for MKL, ``OPENBLAS_NUM_THREADS`` or
``OMP_NUM_THREADS`` for OpenBLAS); ``set_blas_threads(k)`` changes it. quorlan_cpp
divides the setting among the factorizations and solves in flight, so only a
call that runs alone gets all k.

One large Cholesky factorization (estimated 2e8 flops or more, real, supernodal)
runs on quorlan's own parallel kernel instead of CHOLMOD's: independent
subtrees of the elimination tree on the worker pool, the dense blocks near the
root cut into pieces, one BLAS thread per piece. ``set_threads(k)`` bounds the
threads of such a factorization (8 by default, never more than the CPUs the
process may use); factorizations in flight share them, and one thread means
CHOLMOD's own factorization. The factor is CHOLMOD's format and agrees with
CHOLMOD's to rounding.
"""

import quorlan_ext


def blas_libraries() -> list[str]:
    """Paths of the shared objects the BLAS and LAPACK routines SuiteSparse calls are bound to.

    Example:
      >>> quorlan.blas_libraries()   # [".../libmkl_rt.so.3"]
    """
    return list(quorlan_ext.blas_backend()["libraries"])


def blas_vendor() -> str:
    """"mkl", "openblas" or "other": the BLAS that SuiteSparse's calls reach.

    Example:
      >>> quorlan.blas_vendor()      # "mkl" after scripts/setup on x86-64
    """
    return quorlan_ext.blas_backend()["vendor"]


def blas_threads() -> int | None:
    """The BLAS thread setting, or None when the BLAS is neither MKL nor OpenBLAS.

    Example:
      >>> quorlan.blas_threads()     # 1 after import, unless MKL_NUM_THREADS is set
    """
    return quorlan_ext.blas_backend()["threads"]


def set_blas_threads(threads: int) -> bool:
    """Sets the BLAS thread count; False when the BLAS is neither MKL nor OpenBLAS.

    Calls in flight share the count: only a call that runs alone gets all of it.

    Example:
      >>> quorlan.set_blas_threads(4)
    """
    if threads < 1:
        raise ValueError(f"threads must be at least 1, got {threads}")
    return quorlan_ext.set_blas_threads(int(threads))


def threads() -> int:
    """Threads a large Cholesky factorization starting now would use (1: CHOLMOD's own path).

    Example:
      >>> quorlan.threads()          # 8 on an idle machine with 8 or more CPUs
    """
    return int(quorlan_ext.parallel_factor()["threads"])


def set_threads(threads: int) -> None:
    """Bounds the threads (worker-pool tasks, one BLAS thread each) of one large factorization.

    The default is 8, capped by the CPUs the process may use; factorizations
    in flight divide the count among themselves, and 1 keeps CHOLMOD's own
    single-threaded factorization (bit for bit).

    Example:
      >>> quorlan.set_threads(4)
    """
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
        raise ValueError(f"threads must be an int of at least 1, got {threads!r}")
    quorlan_ext.set_parallel_factor(int(threads))
