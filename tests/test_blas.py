"""The BLAS under CHOLMOD and UMFPACK: MKL when installed, one thread unless the user says otherwise."""

import json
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


# The imports a program starts with; the first extension to load binds the BLAS.
IMPORT_ORDERS = {
    "quorlan_cpp only": "import quorlan_cpp",
    "quorlan_cpp then quorlan": "import quorlan_cpp, quorlan",
    "quorlan": "import quorlan",
}

# After an order's imports: a supernodal CHOLMOD solve and a UMFPACK one, through
# targets registered from quorlan_cpp's own capsules; then the bound BLAS as
# quorlan_ext reports it, and as the package does when imported. Prints the
# worst relative residual, then one JSON line.
ORDERED_SOLVES = """
import json, sys
import jax, numpy as np, scipy.sparse as sp
jax.config.update("jax_enable_x64", True)
import quorlan_cpp
quorlan_cpp.set_supernodal(2)
def call(op, **attrs):
    jax.ffi.register_ffi_target("order_" + op, getattr(quorlan_cpp, op + "_capsule")(), platform="cpu")
    f = jax.ffi.ffi_call("order_" + op, jax.ShapeDtypeStruct((k * k,), np.float64))
    return lambda *xs: np.asarray(f(*xs, **{a: np.int64(v) for a, v in attrs.items()}))
k = 30
t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
a = (sp.kron(t, sp.identity(k)) + sp.kron(sp.identity(k), t)).tocoo()
upper = sp.triu(a).tocoo()
b = np.arange(1.0, k * k + 1)
x = call("solve_f64", mode=0)(upper.row.astype(np.int32), upper.col.astype(np.int32), upper.data, b)
y = call("umf_solve_f64", trans=0)(a.row.astype(np.int32), a.col.astype(np.int32), a.data, b)
print(max(np.abs(a @ x - b).max(), np.abs(a @ y - b).max()) / np.abs(b).max())
import quorlan_ext
report = dict(quorlan_ext.blas_backend())
if "quorlan" in sys.modules:
    q = sys.modules["quorlan"]
    report["package"] = [q.blas_vendor(), q.blas_threads(), q.blas_libraries()]
print(json.dumps(report))
"""

# QUORLAN_BLAS per backend; the vendor and a piece of the bound path expected.
BACKENDS = {
    "mkl": ({}, "mkl", "libmkl_rt"),
    "system": ({"QUORLAN_BLAS": "system"}, "openblas", "openblas"),
}
NEEDS_MKL = pytest.mark.skipif(not MKL_EXPECTED, reason="the mkl wheel exists for x86-64 only")
BACKEND_PARAMS = [pytest.param("mkl", marks=NEEDS_MKL), "system"]


def run_python(code, **env):
    environment = {k: v for k, v in os.environ.items()
                   if k not in THREAD_VARIABLES + ("LD_DEBUG", "MKL_VERBOSE", "QUORLAN_BLAS")}
    environment.update(env)
    return subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True, text=True, check=True)


def bindings_of(ld_debug, library):
    """{symbol: file it resolved to} for the symbols `library` binds, from LD_DEBUG=bindings output."""
    bound = {}
    for line in ld_debug.splitlines():
        if " to " not in line or "symbol `" not in line:
            continue
        source = line.split("binding file")[-1].split(" to ")[0]
        if library in os.path.basename(source.split()[0]):
            bound[line.split("symbol `")[1].rstrip("'")] = line.split(" to ")[1].split()[0]
    return bound


def mkl_calls(stdout):
    """The MKL_VERBOSE lines of MKL's calls."""
    return [line for line in stdout.splitlines() if line.startswith("MKL_VERBOSE") and "NThr:" in line]


@NEEDS_MKL
def test_cholmod_blas_calls_reach_mkl():
    # CHOLMOD's symbols resolve to libquorlan_core, which forwards each call to MKL.
    done = run_python(SUPERNODAL_SOLVE, LD_DEBUG="bindings", MKL_VERBOSE="1")
    assert done.stdout.splitlines()[-1].split()[0] == "mkl"
    bound = bindings_of(done.stderr, "libcholmod")
    called = " ".join(mkl_calls(done.stdout))
    for symbol in ("dgemm_", "dsyrk_", "dpotrf_", "dtrsm_"):
        assert os.path.basename(bound[symbol]).startswith("libquorlan_core"), (symbol, bound.get(symbol))
        assert symbol.rstrip("_").upper() + "(" in called, symbol


@pytest.mark.parametrize("backend", BACKEND_PARAMS)
@pytest.mark.parametrize("order", list(IMPORT_ORDERS))
def test_every_import_order_reaches_the_reported_blas(order, backend):
    env, vendor, path_part = BACKENDS[backend]
    done = run_python(IMPORT_ORDERS[order] + "\n" + ORDERED_SOLVES, LD_DEBUG="bindings", MKL_VERBOSE="1", **env)
    lines = done.stdout.splitlines()
    report = json.loads(lines[-1])
    assert float(lines[-2]) < 1e-9
    assert report["vendor"] == vendor
    assert path_part in report["path"], report
    assert report["path"] in report["libraries"]
    assert report["threads"] == 1
    if "package" in report:
        assert report["package"] == [report["vendor"], report["threads"], report["libraries"]]
    # SuiteSparse's calls land in the core library whatever the order ...
    for library in ("libcholmod", "libumfpack"):
        bound = bindings_of(done.stderr, library)
        assert os.path.basename(bound["dgemm_"]).startswith("libquorlan_core"), (library, bound.get("dgemm_"))
    # ... and from there reach MKL, on one thread, exactly when MKL is the one reported.
    calls = mkl_calls(done.stdout)
    if vendor == "mkl":
        assert any(c.startswith("MKL_VERBOSE DGEMM(") for c in calls), calls[:5]
        assert all("NThr:1" in c for c in calls), [c for c in calls if "NThr:1" not in c][:5]
    else:
        assert calls == []


# (backend, variable set to 2, threads expected): each BLAS reads only its own variables.
THREAD_DEFAULTS = [
    pytest.param("mkl", None, 1, marks=NEEDS_MKL),
    pytest.param("mkl", "MKL_NUM_THREADS", 2, marks=NEEDS_MKL),
    pytest.param("mkl", "OMP_NUM_THREADS", 2, marks=NEEDS_MKL),
    pytest.param("mkl", "OPENBLAS_NUM_THREADS", 1, marks=NEEDS_MKL),
    ("system", None, 1),
    ("system", "MKL_NUM_THREADS", 1),
    ("system", "OMP_NUM_THREADS", 2),
    ("system", "OPENBLAS_NUM_THREADS", 2),
]


@pytest.mark.parametrize("backend, variable, threads", THREAD_DEFAULTS)
@pytest.mark.parametrize("order", list(IMPORT_ORDERS))
def test_every_import_order_gets_the_same_thread_default(order, backend, variable, threads):
    env = dict(BACKENDS[backend][0], **({variable: "2"} if variable else {}))
    code = IMPORT_ORDERS[order] + "\nimport quorlan_ext\nprint(quorlan_ext.blas_backend()['threads'])"
    assert int(run_python(code, **env).stdout.split()[-1]) == threads


@pytest.mark.parametrize("threads", [1, 2])
def test_set_blas_threads_reaches_the_bound_library(threads):
    import quorlan_ext

    before = quorlan.blas_threads()
    try:
        assert quorlan_ext.set_blas_threads(threads)
        assert quorlan_ext.blas_backend()["threads"] == threads
        assert quorlan.blas_threads() == threads
    finally:
        quorlan.set_blas_threads(before)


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
