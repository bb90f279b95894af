"""Helpers the comparison benchmarks share: matrices, interleaved timing, machine facts, output."""

import csv
import ctypes
import json
import os
import statistics
import subprocess
import time

import numpy as np
import scipy.sparse as sp

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results")


# ----------------------------------------------------------------------------
# Matrices
# ----------------------------------------------------------------------------

def laplacian(k, dim):
    """The 5-point (dim 2) or 7-point (dim 3) Laplacian on a k^dim grid, in CSC form."""
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    eye = sp.identity(k)
    if dim == 2:
        a = sp.kron(t, eye) + sp.kron(eye, t)
    elif dim == 3:
        a = sp.kron(sp.kron(t, eye), eye) + sp.kron(sp.kron(eye, t), eye) + sp.kron(sp.kron(eye, eye), t)
    else:
        raise ValueError(f"dim must be 2 or 3, got {dim}")
    a = sp.csc_matrix(a)
    a.sort_indices()
    return a


# ----------------------------------------------------------------------------
# quorlan entry points, whichever form of the matrix argument the package takes
# ----------------------------------------------------------------------------

def quorlan_solve():
    """solve(rows, cols, values, b) through quorlan's public API (CHOLMOD, upper triangle)."""
    import quorlan
    if hasattr(quorlan, "from_triplets"):  # the API that takes a sparse matrix
        return lambda r, c, v, b: quorlan.solve(quorlan.from_triplets(r, c, v, b.shape[0]), b)
    return quorlan.solve


def quorlan_logdet():
    """logdet(rows, cols, values, n) through quorlan's public API (CHOLMOD)."""
    import quorlan
    if hasattr(quorlan, "from_triplets"):
        return lambda r, c, v, n: quorlan.logdet(quorlan.from_triplets(r, c, v, n))
    return quorlan.logdet


def quorlan_solve_call():
    """solve(rows, cols, values, b) as the bare solve_f64 custom call, with no Python layer."""
    import jax
    import quorlan

    def solve(r, c, v, b):
        call = jax.ffi.ffi_call(quorlan.target_name("solve_f64"), jax.ShapeDtypeStruct(b.shape, b.dtype))
        return call(r, c, v, b, mode=np.int64(0))
    return solve


# ----------------------------------------------------------------------------
# Timing
# ----------------------------------------------------------------------------

def python_timed(fn):
    """Turns fn() into run(reps) -> list of seconds, one perf_counter interval per call."""
    def run(reps):
        times = []
        for _ in range(reps):
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
        return times
    return run


def interleaved(runners, rounds, round_budget, slow_call=1.0, slow_reps=3):
    """Median seconds per call of each runner, measured in alternating rounds.

    runners: name -> run(reps) returning a list of seconds. Every runner is
    called twice first (compilation, first analysis, caches), then in each
    round each runner gets as many calls as fit round_budget, at least one;
    alternating spreads the machine's changing load over all peers alike.
    A runner slower than slow_call seconds is not warmed up (its first call
    counts) and gets slow_reps calls in all.
    Returns name -> (median, calls).
    """
    estimate, samples = {}, {name: [] for name in runners}
    for name, run in runners.items():
        first = run(1)[0]
        if first > slow_call:  # too slow to spend a call on warming up: it counts
            estimate[name] = first
            samples[name].append(first)
        else:
            estimate[name] = max(min(run(1)), 1e-7)
    names = list(runners)
    for r in range(rounds):
        # Each round starts with another peer, so none always runs after the same neighbour.
        for name in names[r % len(names):] + names[:r % len(names)]:
            run = runners[name]
            if estimate[name] > slow_call:
                if len(samples[name]) < slow_reps:
                    samples[name] += run(1)
                continue
            reps = int(min(50, max(1, round_budget / estimate[name])))
            samples[name] += run(reps)
    return {name: (statistics.median(s), len(s)) for name, s in samples.items()}


# ----------------------------------------------------------------------------
# Machine facts
# ----------------------------------------------------------------------------

_PRIVATE_BUILDS = ("numpy.libs", "scipy.libs")  # NumPy's and SciPy's own OpenBLAS builds


def _mapped_libraries():
    with open("/proc/self/maps") as maps:
        return sorted({line.split()[-1] for line in maps if line.rstrip().endswith(".so")
                       or ".so." in line.split()[-1]})


def _private_openblas():
    """ctypes handles of the OpenBLAS builds that NumPy and SciPy bring, with their symbol suffix."""
    import ctypes

    found = []
    for path in _mapped_libraries():
        if any(p in path for p in _PRIVATE_BUILDS) and "openblas" in os.path.basename(path):
            try:
                lib = ctypes.CDLL(path, mode=os.RTLD_NOLOAD | os.RTLD_LAZY)
            except OSError:
                continue
            suffix = "64_" if hasattr(lib, "scipy_openblas_get_num_threads64_") else ""
            if hasattr(lib, "scipy_openblas_get_num_threads" + suffix):
                found.append((path, lib, suffix))
    return found


def private_blas_threads():
    """path -> thread count of NumPy's and SciPy's own OpenBLAS builds."""
    return {path: int(getattr(lib, "scipy_openblas_get_num_threads" + sfx)())
            for path, lib, sfx in _private_openblas()}


def set_private_blas_threads(threads):
    """SciPy's SuperLU and NumPy run on their own OpenBLAS builds, one thread per core by
    default; their idle threads spin after each call and slow whatever runs next, so the
    benchmarks give them one thread, like the system BLAS that CHOLMOD runs on."""
    import ctypes
    for _, lib, sfx in _private_openblas():
        getattr(lib, "scipy_openblas_set_num_threads" + sfx)(ctypes.c_int(threads))


def machine_facts():
    """Cores, load, BLAS libraries and their thread counts, versions and the quorlan commit."""
    import jax
    import scipy
    import quorlan

    facts = {
        "date_utc": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "cores": os.cpu_count(),
        "cores_usable": len(os.sched_getaffinity(0)),
        "load_average": os.getloadavg()[0],
        "blas_vendor": quorlan.blas_vendor() if hasattr(quorlan, "blas_vendor") else None,
        "blas_libraries": quorlan.blas_libraries(),
        "system_blas_threads": quorlan.blas_threads(),  # the one thread setting (quorlan.threads())
        "thread_rule": _thread_rule(),
        # libgomp reads these at load time; CHOLMOD's supernodal factorization opens OpenMP regions.
        "omp_env": {k: os.environ[k] for k in ("OMP_THREAD_LIMIT", "OMP_NUM_THREADS",
                                               "OPENBLAS_NUM_THREADS") if k in os.environ},
        "jax": jax.__version__,
        "scipy": scipy.__version__,
        "quorlan_commit": git_commit(),
    }
    facts["private_blas_threads"] = private_blas_threads()
    return facts


def _thread_rule():
    try:
        import quorlan_ext
        return bool(quorlan_ext.thread_rule())
    except (ImportError, AttributeError):
        return None


def git_commit():
    try:
        out = subprocess.run(["git", "-C", HERE, "log", "-1", "--format=%h %s"], capture_output=True,
                             text=True, check=True)
        dirty = subprocess.run(["git", "-C", HERE, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, check=True).stdout.strip()
        return out.stdout.strip() + (" (with uncommitted changes)" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def print_facts(facts):
    print(f"{facts['date_utc']}; {facts['cores']} cores ({facts['cores_usable']} usable), "
          f"load average {facts['load_average']:.1f} (the machine is shared: timings are noisy)")
    print(f"quorlan at {facts['quorlan_commit']}; jax {facts['jax']}, scipy {facts['scipy']}")
    print(f"BLAS that SuiteSparse calls: {facts['blas_vendor'] or 'unknown'}; loaded:",
          ", ".join(facts["blas_libraries"]) or "none found")
    private = ", ".join(f"{os.path.basename(p)} {t}" for p, t in facts["private_blas_threads"].items())
    rule = {True: "on: the libraries' own calls on one BLAS thread", False: "off: each call's share to its BLAS",
            None: "unknown"}[facts.get("thread_rule")]
    print(f"thread setting (quorlan.threads(), also blas_threads()): {facts['system_blas_threads']}, "
          f"thread rule {rule}; "
          f"NumPy's and SciPy's own OpenBLAS threads: {private or 'none loaded'}")
    env = " ".join(f"{k}={v}" for k, v in facts["omp_env"].items())
    print(f"thread environment: {env or 'no OMP_THREAD_LIMIT, OMP_NUM_THREADS or OPENBLAS_NUM_THREADS set'}")


# ----------------------------------------------------------------------------
# Output
# ----------------------------------------------------------------------------

def write_table(rows, facts, stem):
    """Writes rows (a list of flat dicts) to results/<stem>.csv and, with the facts, .json."""
    os.makedirs(RESULTS, exist_ok=True)
    csv_path = os.path.join(RESULTS, stem + ".csv")
    fields = []
    for row in rows:
        fields += [k for k in row if k not in fields]
    with open(csv_path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=fields)
        writer.writeheader()
        writer.writerows(rows)
    json_path = os.path.join(RESULTS, stem + ".json")
    with open(json_path, "w") as f:
        json.dump({"machine": facts, "rows": rows}, f, indent=1, default=_plain)
    return csv_path, json_path


def _plain(value):
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(f"cannot write {type(value).__name__}")


def pyplot():
    """matplotlib.pyplot on a file-only backend, or None (with a note) when it is not installed."""
    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed (pip install -r benchmarks/requirements.txt): no plot")
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def elasticity(cells):
    """Linear elasticity (scikit-fem, P1 tetrahedra on a cells^3 grid of the unit cube, clamped at x = 0), CSC; None without scikit-fem."""
    try:
        from skfem import Basis, ElementTetP1, ElementVector, MeshTet, asm
        from skfem.models.elasticity import lame_parameters, linear_elasticity
    except ImportError:
        return None
    grid = np.linspace(0.0, 1.0, cells + 1)
    basis = Basis(MeshTet.init_tensor(grid, grid, grid), ElementVector(ElementTetP1()))
    k = asm(linear_elasticity(*lame_parameters(1e3, 0.3)), basis)
    free = basis.complement_dofs(basis.get_dofs(lambda x: np.isclose(x[0], 0.0)))
    k = sp.csc_matrix(k[free][:, free])
    k.sort_indices()
    return k


def c_helper(source, libraries):
    """ctypes.CDLL of the C helper benchmarks/<source>, built into benchmarks/build when missing or older than its source."""
    path = os.path.join(HERE, source)
    library = os.path.join(HERE, "build", "lib" + os.path.splitext(source)[0] + ".so")
    if not os.path.exists(library) or os.path.getmtime(library) < os.path.getmtime(path):
        os.makedirs(os.path.dirname(library), exist_ok=True)
        compiler = os.environ.get("CC", "cc")
        subprocess.run([compiler, "-O2", "-shared", "-fPIC", "-I/usr/include/suitesparse", path, "-o", library,
                        *("-l" + name for name in libraries)], check=True)
    return ctypes.CDLL(library)


def quick_laplacians():
    """The small 2-D and 3-D Laplacians of the --quick runs, as (name, matrix)."""
    yield "2-D Laplacian 100^2", laplacian(100, 2)
    yield "3-D Laplacian 12^3", laplacian(12, 3)
