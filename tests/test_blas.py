"""The BLAS under CHOLMOD and UMFPACK, and the one thread setting it shares with the worker pool.

MKL when installed. quorlan_cpp alone gives every library call the BLAS
variable's count (one when unset); the package starts the setting at that
variable or min(8, CPUs) and runs the libraries' own calls on one BLAS thread.
"""

import json
import os
import platform
import subprocess
import sys

import jax
import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import quorlan
import quorlan_cpp
from conftest import coo, ffi, f64, poisson_2d

MKL_EXPECTED = platform.machine() == "x86_64"
THREAD_VARIABLES = ("MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS")
# The package's default without a variable; subprocesses inherit this process's CPUs.
PACKAGE_DEFAULT = min(8, len(os.sched_getaffinity(0)))


def default_threads(order):
    """The setting an import order starts with when no thread variable applies."""
    return PACKAGE_DEFAULT if "quorlan" in order.replace("quorlan_cpp", "") else 1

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
    assert report["threads"] == default_threads(order)
    if "package" in report:
        assert report["package"] == [report["vendor"], report["threads"], report["libraries"]]
    # SuiteSparse's calls land in the core library whatever the order ...
    for library in ("libcholmod", "libumfpack"):
        bound = bindings_of(done.stderr, library)
        assert os.path.basename(bound["dgemm_"]).startswith("libquorlan_core"), (library, bound.get("dgemm_"))
    # ... and from there reach MKL, exactly when MKL is the one reported, on one
    # thread: the variable's count alone, the package's rule with it.
    calls = mkl_calls(done.stdout)
    if vendor == "mkl":
        assert any(c.startswith("MKL_VERBOSE DGEMM(") for c in calls), calls[:5]
        assert all("NThr:1" in c for c in calls), [c for c in calls if "NThr:1" not in c][:5]
    else:
        assert calls == []


# (backend, variable set to 2, whether that backend reads it): each BLAS reads only its own variables.
THREAD_DEFAULTS = [
    pytest.param("mkl", None, False, marks=NEEDS_MKL),
    pytest.param("mkl", "MKL_NUM_THREADS", True, marks=NEEDS_MKL),
    pytest.param("mkl", "OMP_NUM_THREADS", True, marks=NEEDS_MKL),
    pytest.param("mkl", "OPENBLAS_NUM_THREADS", False, marks=NEEDS_MKL),
    ("system", None, False),
    ("system", "MKL_NUM_THREADS", False),
    ("system", "OMP_NUM_THREADS", True),
    ("system", "OPENBLAS_NUM_THREADS", True),
]


@pytest.mark.parametrize("backend, variable, read", THREAD_DEFAULTS)
@pytest.mark.parametrize("order", list(IMPORT_ORDERS))
def test_every_import_order_gets_the_same_thread_default(order, backend, variable, read):
    env = dict(BACKENDS[backend][0], **({variable: "2"} if variable else {}))
    code = IMPORT_ORDERS[order] + "\nimport quorlan_ext\nprint(quorlan_ext.blas_backend()['threads'], quorlan_ext.threads())"
    reported = [int(v) for v in run_python(code, **env).stdout.split()[-2:]]
    assert reported == [2 if read else default_threads(order)] * 2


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


# The package's default: the variable when the bound BLAS reads one (a batch
# system's OMP_NUM_THREADS=1 gives one thread, and CHOLMOD's own path), else min(8, CPUs).
@pytest.mark.parametrize("env, threads", [({}, PACKAGE_DEFAULT), ({"MKL_NUM_THREADS": "3"}, 3),
                                          ({"OMP_NUM_THREADS": "3"}, 3), ({"OMP_NUM_THREADS": "1"}, 1),
                                          ({"OMP_NUM_THREADS": "3,2"}, 3), ({"MKL_NUM_THREADS": "0"}, PACKAGE_DEFAULT),
                                          ({"OPENBLAS_NUM_THREADS": "3"}, PACKAGE_DEFAULT)],
                         ids=["default", "mkl-variable", "omp-variable", "batch-system", "omp-nested-list",
                              "not-a-count", "other-blas-variable"])
@pytest.mark.skipif(not MKL_EXPECTED, reason="the mkl wheel exists for x86-64 only")
def test_import_sets_the_variable_or_the_default(env, threads):
    code = ("import quorlan, quorlan_ext; print(quorlan.blas_threads(), quorlan.threads(), "
            "quorlan_ext.parallel_factor()['threads'])")
    out = [int(v) for v in run_python(code, **env).stdout.split()]
    assert out == [threads, threads, min(threads, len(os.sched_getaffinity(0)))]


# Either name sets the one setting, and both names read it back; the parallel
# kernel follows it, capped by the CPUs the process may use.
@pytest.mark.parametrize("setter", ["set_threads", "set_blas_threads"])
@pytest.mark.parametrize("threads", [1, 2, 64])
def test_one_setting_under_two_names(setter, threads):
    import quorlan_ext

    before = quorlan.threads()
    try:
        getattr(quorlan, setter)(threads)
        assert quorlan.threads() == threads
        assert quorlan.blas_threads() == threads
        assert quorlan_ext.blas_backend()["threads"] == threads
        assert quorlan_ext.parallel_factor()["threads"] == min(threads, len(os.sched_getaffinity(0)))
    finally:
        quorlan.set_threads(before)


def test_setting_replaces_an_explicit_kernel_count_but_not_off():
    import quorlan_ext

    before, parallel = quorlan.threads(), quorlan_ext.parallel_factor()
    try:
        quorlan_ext.set_parallel_factor(64)
        quorlan.set_threads(1)
        assert quorlan_ext.parallel_factor()["threads"] == 1
        quorlan_ext.set_parallel_factor(False)
        quorlan.set_threads(2)
        assert not quorlan_ext.parallel_factor()["on"]
    finally:
        quorlan_ext.set_parallel_factor(True, min_flops=parallel["min_flops"])
        quorlan.set_threads(before)


# In a fresh process with the thread rule as given: the setting made 2, the
# bound BLAS's own process-wide count, and the thread counts MKL reports for
# CHOLMOD's and UMFPACK's calls (MKL_VERBOSE).
RULE_AND_BLAS = """
import ctypes, jax, numpy as np, scipy.sparse as sp
jax.config.update("jax_enable_x64", True)
import quorlan_cpp, quorlan_ext
quorlan_cpp.set_supernodal(2)
quorlan_ext.set_thread_rule({rule})
quorlan_ext.set_threads(2)
k = 30
t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
a = (sp.kron(t, sp.identity(k)) + sp.kron(sp.identity(k), t)).tocoo()
upper = sp.triu(a).tocoo()
for op, m, attrs in (("solve_f64", upper, {{"mode": 0}}), ("umf_solve_f64", a, {{"trans": 0}})):
    jax.ffi.register_ffi_target("rule_" + op, getattr(quorlan_cpp, op + "_capsule")(), platform="cpu")
    f = jax.ffi.ffi_call("rule_" + op, jax.ShapeDtypeStruct((k * k,), np.float64))
    np.asarray(f(m.row.astype(np.int32), m.col.astype(np.int32), m.data, np.ones(k * k),
                 **{{n: np.int64(v) for n, v in attrs.items()}}))
backend = quorlan_ext.blas_backend()
lib = ctypes.CDLL(backend["path"])
own = lib.MKL_Get_Max_Threads() if backend["vendor"] == "mkl" else lib.openblas_get_num_threads()
print("COUNTS", backend["threads"], own)
"""


@pytest.mark.parametrize("backend", BACKEND_PARAMS)
@pytest.mark.parametrize("rule, library_threads", [(False, 2), (True, 1)], ids=["rule-off", "rule-on"])
def test_the_rule_decides_the_blas_threads_of_library_calls(backend, rule, library_threads):
    done = run_python(RULE_AND_BLAS.format(rule=rule), MKL_VERBOSE="1", **BACKENDS[backend][0])
    counts = next(line for line in done.stdout.splitlines() if line.startswith("COUNTS")).split()[1:]
    assert [int(c) for c in counts] == [2, library_threads]
    calls = mkl_calls(done.stdout)
    if backend == "mkl":
        assert any(c.startswith("MKL_VERBOSE DGEMM(") for c in calls), calls[:5]
        assert {c.split("NThr:")[1].split()[0] for c in calls} == {str(library_threads)}


def test_set_blas_threads_round_trip():
    before = quorlan.blas_threads()
    try:
        assert quorlan.set_blas_threads(2)
        assert quorlan.blas_threads() == 2
    finally:
        quorlan.set_blas_threads(before)


@pytest.mark.parametrize("setter, threads, message", [
    ("set_blas_threads", 0, "threads must be at least 1, got 0"),
    ("set_threads", 0, "threads must be an int of at least 1, got 0"),
    ("set_threads", 2.0, "threads must be an int of at least 1, got 2.0"),
    ("set_blas_threads", True, "threads must be an int of at least 1, got True"),
])
def test_setting_rejects_bad_counts(setter, threads, message):
    before = quorlan.threads()
    with pytest.raises(ValueError) as info:
        getattr(quorlan, setter)(threads)
    assert str(info.value) == message
    assert quorlan.threads() == before


@pytest.mark.parametrize("threads", [0, 5000])
def test_companion_setting_rejects_bad_counts(threads):
    import quorlan_ext

    with pytest.raises(ValueError) as info:
        quorlan_ext.set_threads(threads)
    assert str(info.value) == f"quorlan: threads must be 1 to 4096, got {threads}"


@pytest.fixture(params=[True, False], ids=["rule-on", "rule-off"])
def thread_rule(request):
    """The package's thread rule, or every library call giving its share to the BLAS."""
    import quorlan_ext

    before = quorlan.threads()
    quorlan_ext.set_thread_rule(request.param)
    yield request.param
    quorlan_ext.set_thread_rule(True)
    quorlan.set_threads(before)


def shifted_poisson(k, shift):
    a = poisson_2d(k)
    ai, aj, ax = coo(a, upper=True)
    return a.toarray() + shift * np.eye(a.shape[0]), (ai, aj, ax + (ai == aj) * shift)


@pytest.mark.parametrize("threads", [1, 4])
def test_factorizations_are_right_with_several_blas_threads(thread_rule, threads):
    # A call alone in flight gets the whole setting; its answer must not change.
    quorlan_cpp.set_supernodal(2)
    quorlan_cpp.clear_cache()
    try:
        quorlan.set_threads(threads)
        dense, trip = shifted_poisson(40, 0.01 * threads)
        b = np.random.default_rng(threads).standard_normal(dense.shape[0])
        x = ffi("solve_f64", f64(b.shape), *trip, b, mode=0)
        np.testing.assert_allclose(x, np.linalg.solve(dense, b), rtol=1e-9, atol=1e-12)
    finally:
        quorlan_cpp.set_supernodal(1)
        quorlan_cpp.clear_cache()


def test_concurrent_calls_share_the_setting(thread_rule):
    """Eight callers at once, CHOLMOD and UMFPACK each on its own values, under a setting of four."""
    import concurrent.futures as cf

    quorlan_cpp.set_supernodal(2)
    quorlan_cpp.clear_cache()
    quorlan.set_threads(4)
    b = np.random.default_rng(5).standard_normal(900)
    systems = [shifted_poisson(30, 0.1 * (s + 1)) for s in range(4)]
    # SciPy's sparse solve: NumPy's threaded dense one crawls beside the BLAS threads left spinning here.
    wanted = [spla.spsolve(sp.csc_matrix(dense), b) for dense, _ in systems]

    full = [coo(dense) for dense, _ in systems]
    cholmod, umfpack = (jax.jit(lambda *xs, op=op, attrs=attrs: jax.ffi.ffi_call(
        quorlan.target_name(op), f64(b.shape))(*xs, **attrs))
        for op, attrs in (("solve_f64", {"mode": np.int64(0)}), ("umf_solve_f64", {"trans": np.int64(0)})))

    def work(i):
        return i, np.asarray(cholmod(*systems[i % 4][1], b)), np.asarray(umfpack(*full[i % 4], b))

    try:
        with cf.ThreadPoolExecutor(8) as pool:
            for i, x, y in pool.map(work, range(24)):
                np.testing.assert_allclose(x, wanted[i % 4], rtol=1e-9, atol=1e-12)
                np.testing.assert_allclose(y, wanted[i % 4], rtol=1e-9, atol=1e-12)
    finally:
        quorlan_cpp.set_supernodal(1)
        quorlan_cpp.clear_cache()
