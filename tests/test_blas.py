"""The BLAS under CHOLMOD and UMFPACK: MKL when installed, one thread unless the user says otherwise."""

import os
import platform
import subprocess
import sys

import numpy as np
import pytest

import quorlan
import quorlan_cpp
from conftest import coo, ffi, f64, poisson_2d

MKL_EXPECTED = platform.machine() == "x86_64"
THREAD_VARIABLES = ("MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS")

# A supernodal factorization and solve in a fresh process: the BLAS calls CHOLMOD makes.
SUPERNODAL_SOLVE = """
import jax, numpy as np, scipy.sparse as sp
jax.config.update("jax_enable_x64", True)
import quorlan, quorlan_cpp
quorlan_cpp.set_supernodal(2)
k = 30
t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
a = sp.triu(sp.kron(t, sp.identity(k)) + sp.kron(sp.identity(k), t)).tocoo()
call = jax.ffi.ffi_call(quorlan.target_name("solve_f64"), jax.ShapeDtypeStruct((k * k,), np.float64))
x = call(a.row.astype(np.int32), a.col.astype(np.int32), a.data, np.ones(k * k), mode=np.int64(0))
print(quorlan.blas_vendor(), quorlan.blas_threads())
"""


def run_python(code, **env):
    environment = {k: v for k, v in os.environ.items() if k not in THREAD_VARIABLES + ("LD_DEBUG",)}
    environment.update(env)
    return subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True, text=True, check=True)


@pytest.mark.skipif(not MKL_EXPECTED, reason="the mkl wheel exists for x86-64 only")
def test_cholmod_blas_calls_reach_mkl():
    done = run_python(SUPERNODAL_SOLVE, LD_DEBUG="bindings")
    assert done.stdout.split()[0] == "mkl"
    bound = {}
    for line in done.stderr.splitlines():
        if "libcholmod" in line.split("binding file")[-1].split(" to ")[0] and "symbol `" in line:
            symbol = line.split("symbol `")[1].rstrip("'")
            bound[symbol] = line.split(" to ")[1].split()[0]
    for symbol in ("dgemm_", "dsyrk_", "dpotrf_", "dtrsm_"):
        assert os.path.basename(bound[symbol]).startswith("libmkl_rt"), (symbol, bound.get(symbol))


def test_never_the_serial_or_reference_blas():
    # Debian's serial OpenBLAS gives wrong answers to concurrent callers; the reference BLAS is slow.
    loaded = quorlan.blas_libraries()
    assert not any("openblas-serial" in p for p in loaded), loaded
    assert quorlan.blas_vendor() in ("mkl", "openblas"), loaded


@pytest.mark.parametrize("env, threads", [({}, 1), ({"MKL_NUM_THREADS": "3"}, 3), ({"OMP_NUM_THREADS": "3"}, 3),
                                          ({"OPENBLAS_NUM_THREADS": "3"}, 1)],
                         ids=["default", "mkl-variable", "omp-variable", "other-blas-variable"])
@pytest.mark.skipif(not MKL_EXPECTED, reason="the mkl wheel exists for x86-64 only")
def test_import_sets_one_thread_unless_the_user_chose(env, threads):
    out = run_python("import quorlan; print(quorlan.blas_threads())", **env).stdout.split()
    assert int(out[0]) == threads


def test_set_blas_threads_round_trip():
    before = quorlan.blas_threads()
    try:
        assert quorlan.set_blas_threads(2)
        assert quorlan.blas_threads() == 2
    finally:
        quorlan.set_blas_threads(before)


def test_set_blas_threads_rejects_zero():
    with pytest.raises(ValueError, match="threads must be at least 1, got 0"):
        quorlan.set_blas_threads(0)


@pytest.mark.parametrize("threads", [1, 4])
def test_factorizations_are_right_with_several_blas_threads(threads):
    # A call alone in flight gets every BLAS thread allowed; its answer must not change.
    quorlan_cpp.set_supernodal(2)
    quorlan_cpp.clear_cache()
    before = quorlan.blas_threads()
    try:
        quorlan.set_blas_threads(threads)
        a = poisson_2d(40)
        ai, aj, ax = coo(a, upper=True)
        ax = ax + (ai == aj) * 0.01 * threads
        b = np.random.default_rng(threads).standard_normal(a.shape[0])
        x = ffi("solve_f64", f64(b.shape), ai, aj, ax, b, mode=0)
        dense = a.toarray() + 0.01 * threads * np.eye(a.shape[0])
        np.testing.assert_allclose(x, np.linalg.solve(dense, b), rtol=1e-9, atol=1e-12)
    finally:
        quorlan.set_blas_threads(before)
        quorlan_cpp.set_supernodal(1)
        quorlan_cpp.clear_cache()
