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

Threads: one setting, the most threads one call may use, governs both the
worker pool and the BLAS. ``set_threads(k)`` sets it (``set_blas_threads`` is
another name for it); the default is the bound BLAS's own variable when set
(``MKL_NUM_THREADS`` or ``OMP_NUM_THREADS`` for MKL, ``OPENBLAS_NUM_THREADS`` or
``OMP_NUM_THREADS`` for OpenBLAS), else min(8, the CPUs the process may use).
Calls in flight divide it among themselves (at least one each, never more
than the CPUs the process may use), so only a call that runs alone gets all k.

How a call spends its share is measured (benchmarks/bench_blas_threads.py):
one large Cholesky factorization (estimated 2e8 flops or more, real,
supernodal) runs on quorlan's own parallel kernel instead of CHOLMOD's:
independent subtrees of the elimination tree on the worker pool, the dense
blocks near the root cut into pieces, one BLAS thread per piece. CHOLMOD's
own smaller factorizations and its solves got slower with more BLAS threads
and UMFPACK's factorizations no faster, so all of them run their BLAS on one
thread (``quorlan_ext.set_thread_rule(False)`` gives every call's share to
its BLAS instead, as quorlan_cpp alone does). A share of one thread, like
``set_threads(1)``, means CHOLMOD's own factorization on one BLAS thread, bit
for bit. The parallel factor is CHOLMOD's format and agrees with CHOLMOD's to
rounding. quorlan_cpp used alone keeps CHOLMOD's factorization and gives the
BLAS variable's count (one when unset) to every call.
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


def _checked(threads) -> int:
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
        raise ValueError(f"threads must be an int of at least 1, got {threads!r}")
    return int(threads)


def threads() -> int:
    """The thread setting: the most threads one call may use (see `set_threads`).

    Example:
      >>> quorlan.threads()          # min(8, CPUs) after import, unless OMP_NUM_THREADS is set
    """
    return int(quorlan_ext.threads())


def set_threads(threads: int) -> None:
    """Sets the most threads one call may use, for the worker pool and the BLAS alike.

    Calls in flight divide it, never beyond the CPUs the process may use. A
    large Cholesky factorization spends its share on quorlan's parallel
    kernel (one BLAS thread per task); other calls give the BLAS threads only
    where that was measured to pay. 1 keeps CHOLMOD's own factorization on one
    BLAS thread, bit for bit.

    Example:
      >>> quorlan.set_threads(4)
    """
    quorlan_ext.set_threads(_checked(threads))


def blas_threads() -> int | None:
    """The thread setting of `set_threads`, or None when the BLAS is neither MKL nor OpenBLAS.

    Example:
      >>> quorlan.blas_threads()     # the same as quorlan.threads()
    """
    return quorlan_ext.blas_backend()["threads"]


def set_blas_threads(threads: int) -> bool:
    """The same setting as `set_threads`; False when the BLAS is neither MKL nor OpenBLAS.

    Example:
      >>> quorlan.set_blas_threads(4)   # quorlan.threads() is 4 too
    """
    if not isinstance(threads, bool) and isinstance(threads, int) and threads < 1:
        raise ValueError(f"threads must be at least 1, got {threads}")
    return quorlan_ext.set_blas_threads(_checked(threads))
