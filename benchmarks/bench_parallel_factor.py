"""One large Cholesky factorization on T threads: quorlan, raw CHOLMOD and MKL PARDISO.

Run on demand (8 quiet cores):
  taskset -c 0-7 .venv/bin/python benchmarks/bench_parallel_factor.py [--quick] [--rounds R] [--out DIR]
      [--only TEXT] [--stem NAME] [--threads 1,2,4,8]
  QUORLAN_BLAS=system ... --stem parallel_factor_openblas: the same on Debian's OpenBLAS

Matrices: the 3-D Laplacian on 50^3 (n = 125,000), a linear-elasticity
stiffness matrix from scikit-fem (linear tetrahedra on a 32^3 grid of cubes,
one face clamped, n = 104,544; a 3-D vector Laplacian of the same size when
scikit-fem is missing) and the 2-D Laplacian on 1000^2 (n = 10^6); --quick
takes 30^3, a 16^3 mesh and 400^2. For each thread count T in 1, 2, 4, 8,
new values of a pattern already analysed, one numeric factorization each:
  quorlan   quorlan_cpp.logdet_np with new values (triplets to CSC, the
            factorization, ln det), quorlan.set_threads(T), BLAS on one
            thread: T = 1 is CHOLMOD's own factorization, T > 1 the parallel
            supernodal kernel;
  cholmod   raw CHOLMOD (benchmarks/raw_cholmod.c), cholmod_factorize alone,
            with T BLAS threads (its OpenMP teams of one, as quorlan runs it);
  api       jax.jit(quorlan.logdet) on a BCOO of the lower triangle with
            the new values (what a JAX program calls), same settings;
  bare      the logdet_f64 custom call alone, jitted, on the triplets;
  pardiso   MKL PARDISO's numeric phase (phase 22, mtype 2, pypardiso's
            handle on the same MKL runtime) on T MKL threads, analysed at T.
Every round visits every T (ascending, then descending in the next round)
and every tool (in an order that turns by one each round); each time is the
median of the rounds, with quorlan's fastest and slowest round beside it.
The ratios (quorlan / PARDISO, quorlan / raw CHOLMOD, API / bare call) and
the speed-ups (T = 1 over T) are medians of ratios taken within one round,
since this VM's speed drifts between rounds by more than the effects
measured. A row also gives quorlan's parallel efficiency (speed-up over T)
and the load average when it finished. --threads picks
other thread counts (1,2,4,7 on seven cores). Each round and then each row is printed as it finishes; the table goes to
DIR/parallel_factor.csv and .json, the plot (time against T) to
DIR/parallel_factor.png.
"""

import argparse
import os
import statistics
import sys
import time

import functools

import jax
import jax.numpy as jnp
import numpy as np
import scipy.sparse as sp
from jax.experimental import sparse as jsparse

jax.config.update("jax_enable_x64", True)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import raw_cholmod  # noqa: E402

import quorlan  # noqa: E402
import quorlan_cpp  # noqa: E402
import quorlan_ext  # noqa: E402

THREADS = (1, 2, 4, 8)


def elasticity(cells):
    """Linear-elasticity stiffness on a cells^3 hexahedral mesh of the unit cube, face x = 0 clamped."""
    try:
        import skfem
        from skfem.models.elasticity import lame_parameters, linear_elasticity
    except ImportError:
        return vector_laplacian(cells + 1), "3-D vector Laplacian (no scikit-fem)"
    # Linear tetrahedra: the same nodes as hexahedra, assembled in seconds rather than minutes.
    mesh = skfem.MeshTet.init_tensor(*(np.linspace(0.0, 1.0, cells + 1),) * 3)
    basis = skfem.Basis(mesh, skfem.ElementVector(skfem.ElementTetP1()))
    k = skfem.asm(linear_elasticity(*lame_parameters(1.0, 0.3)), basis)
    free = basis.complement_dofs(basis.get_dofs(lambda x: np.isclose(x[0], 0.0)))
    return sp.csc_matrix(k[free][:, free]), f"scikit-fem elasticity, tetrahedra on {cells}^3"


def vector_laplacian(k):
    return sp.csc_matrix(sp.kron(common.laplacian(k, 3), sp.identity(3)) + 0.1 * sp.identity(3 * k**3))


def matrices(quick, only):
    lap3, fem, lap2 = (30, 16, 400) if quick else (50, 32, 1000)
    makers = [(f"3-D Laplacian {lap3}^3", lambda: (common.laplacian(lap3, 3), None)),
              ("scikit-fem elasticity", lambda: elasticity(fem)),
              (f"2-D Laplacian {lap2}^2", lambda: (common.laplacian(lap2, 2), None))]
    for name, make in makers:
        if only in name:
            a, label = make()
            yield label or name, a


def openmp_teams(on):
    """Lets this thread open OpenMP teams again (raw CHOLMOD's calls left it at teams of one).

    PARDISO's parallel analysis waits forever for team members that a
    level-0 thread never gets."""
    import ctypes
    ctypes.CDLL("libgomp.so.1").omp_set_max_active_levels(1 if on else 0)


class Pardiso:
    """MKL PARDISO on the upper triangle (real SPD, mtype 2), analysed once on `threads` threads."""

    def __init__(self, upper_csr, threads):
        import pypardiso
        self.solver = pypardiso.PyPardisoSolver(mtype=2)
        self.a = upper_csr.copy()
        self.mkl = self.solver.libmkl
        self.threads = threads
        self.mkl.MKL_Set_Num_Threads(threads)
        openmp_teams(True)
        self.b = np.zeros((self.a.shape[0], 1), order="F")
        self.solver.set_phase(11)
        self.solver._call_pardiso(self.a, self.b)
        self.solver.set_phase(22)

    def factor(self, values):
        self.mkl.MKL_Set_Num_Threads(self.threads)
        openmp_teams(True)
        self.a.data[:] = values
        start = time.perf_counter()
        self.solver._call_pardiso(self.a, self.b)
        return time.perf_counter() - start

    def free(self):
        self.solver.free_memory(everything=True)


TOOLS = ("quorlan", "api", "bare", "cholmod", "pardiso")


def run(name, a, rounds, out_rows, thread_counts):
    upper = sp.triu(sp.csc_matrix(a)).tocsc()
    upper.sort_indices()
    n = upper.shape[0]
    coo = upper.tocoo()  # column order, the order of upper.data
    ai, aj = coo.row.astype(np.int32), coo.col.astype(np.int32)
    base = upper.data.copy()
    # Every call factors different values: the scaled matrix stays SPD and uncached.
    scale = iter(1.0 + 1e-3 * np.arange(1, 10**6))
    quorlan_cpp.set_num_cache_size(1)
    quorlan_cpp.logdet_np(ai, aj, base, n)  # analysis
    raw = raw_cholmod.RawFactor(upper)
    upper_csr = sp.csr_matrix(upper)  # the same upper triangle, row by row, for PARDISO
    upper_csr.sort_indices()
    order = sp.csc_matrix((np.arange(upper.nnz, dtype=float) + 1, upper.indices, upper.indptr), shape=upper.shape)
    csr_of_csc = (sp.csr_matrix(order).data - 1).astype(np.int64)  # CSC position of each CSR entry
    api = jax.jit(functools.partial(quorlan.logdet, lower=True))
    lower = jnp.asarray(np.stack([aj, ai], axis=1))  # (row, col) of the lower triangle, upper.data's order

    def api_logdet(v):
        return api(jsparse.BCOO((v, lower), shape=(n, n)))
    target = jax.ffi.ffi_call(quorlan.target_name("logdet_f64"), jax.ShapeDtypeStruct((), jnp.float64))
    bare = jax.jit(lambda r, c, v: target(r, c, v, n=np.int64(n)))
    rows_j, cols_j = jnp.asarray(ai), jnp.asarray(aj)
    for warm in (0.5, 0.25):  # compiled and analysed before any round
        float(api_logdet(jnp.asarray(base * warm)))
        float(bare(rows_j, cols_j, jnp.asarray(base * warm)))
    # One PARDISO handle per T, each analysed on its T threads, all alive at once
    # so that every round visits every T.
    pardisos = {t: Pardiso(upper_csr, t) for t in thread_counts}
    for p in pardisos.values():
        p.mkl.MKL_Set_Num_Threads(1)
    parallel = {}

    def time_quorlan(t):
        before = quorlan_ext.parallel_factor()["factorizations"]
        values = base * next(scale)
        start = time.perf_counter()
        quorlan_cpp.logdet_np(ai, aj, values, n)
        seconds = time.perf_counter() - start
        parallel[t] = quorlan_ext.parallel_factor()["factorizations"] > before
        return seconds

    def time_api(t):
        device_values = jnp.asarray(base * next(scale))  # on the device before the clock starts
        start = time.perf_counter()
        float(api_logdet(device_values))
        return time.perf_counter() - start

    def time_bare(t):
        device_values = jnp.asarray(base * next(scale))
        start = time.perf_counter()
        float(bare(rows_j, cols_j, device_values))
        return time.perf_counter() - start

    def time_cholmod(t):
        # With the thread rule off the BLAS's process-wide count is the
        # setting, T, which raw CHOLMOD's calls (from this thread) take.
        quorlan_ext.set_thread_rule(False)
        values = base * next(scale)
        start = time.perf_counter()
        ok = raw._lib.raw_refactor(raw._ctx, raw_cholmod._ptr(values))
        seconds = time.perf_counter() - start
        quorlan_ext.set_thread_rule(True)
        if not ok:
            raise RuntimeError("raw CHOLMOD: refactor failed")
        return seconds

    def time_pardiso(t):
        seconds = pardisos[t].factor((base * next(scale))[csr_of_csc])
        pardisos[t].mkl.MKL_Set_Num_Threads(1)
        return seconds

    timers = {"quorlan": time_quorlan, "api": time_api, "bare": time_bare,
              "cholmod": time_cholmod, "pardiso": time_pardiso}
    times = {t: {k: [] for k in TOOLS} for t in thread_counts}
    for r in range(rounds):
        # The machine's speed drifts between rounds (one-thread times of the same
        # call move by up to 1.5x on a VM): every round visits every T and tool,
        # in an order that turns each round, and the ratios pair within a round.
        visit = thread_counts if r % 2 == 0 else thread_counts[::-1]
        tools = TOOLS[r % len(TOOLS):] + TOOLS[:r % len(TOOLS)]
        for t in visit:
            quorlan.set_threads(t)
            for k in tools:
                times[t][k].append(timers[k](t))
        quorlan.set_threads(1)
        print(f"{name:42s} round {r + 1}/{rounds}  " + "  ".join(
            f"T={t}: quorlan {times[t]['quorlan'][-1]:.3f} CHOLMOD {times[t]['cholmod'][-1]:.3f} "
            f"PARDISO {times[t]['pardiso'][-1]:.3f}" for t in thread_counts)
            + f"  load {os.getloadavg()[0]:.1f}", flush=True)
    for p in pardisos.values():
        p.free()

    def paired(num, t_num, den, t_den):
        """Median over rounds of num at T = t_num over den at T = t_den, in the same round."""
        return statistics.median(x / y for x, y in zip(times[t_num][num], times[t_den][den]))

    one = thread_counts[0]
    for t in thread_counts:
        row = {"matrix": name, "n": n, "threads": t, "parallel_path": parallel.get(t, False),
               **{k: statistics.median(v) for k, v in times[t].items()},
               "quorlan_min": min(times[t]["quorlan"]), "quorlan_max": max(times[t]["quorlan"])}
        row["quorlan_over_pardiso"] = paired("quorlan", t, "pardiso", t)
        row["quorlan_over_cholmod"] = paired("quorlan", t, "cholmod", t)
        row["api_over_bare"] = paired("api", t, "bare", t)
        row["api_over_cholmod"] = paired("api", t, "cholmod", t)
        row["quorlan_speedup"] = paired("quorlan", one, "quorlan", t)
        row["api_speedup"] = paired("api", one, "api", t)
        row["pardiso_speedup"] = paired("pardiso", one, "pardiso", t)
        row["quorlan_efficiency"] = row["quorlan_speedup"] / t
        row["load_average"] = os.getloadavg()[0]
        out_rows.append(row)
        print(f"{name:42s} T={t}  quorlan {row['quorlan']:.3f} s ({row['quorlan_min']:.3f}-{row['quorlan_max']:.3f})  "
              f"API jit {row['api']:.3f} s  bare call {row['bare']:.3f} s  API/bare {row['api_over_bare']:.2f}  "
              f"API/CHOLMOD {row['api_over_cholmod']:.2f}  raw CHOLMOD {row['cholmod']:.3f} s  "
              f"PARDISO {row['pardiso']:.3f} s  quorlan/PARDISO {row['quorlan_over_pardiso']:.2f}  "
              f"quorlan/CHOLMOD {row['quorlan_over_cholmod']:.2f}  speed-up {row['quorlan_speedup']:.2f} "
              f"(API {row['api_speedup']:.2f}, PARDISO {row['pardiso_speedup']:.2f})  "
              f"efficiency {row['quorlan_efficiency']:.2f}  load {row['load_average']:.1f}  "
              f"parallel path: {row['parallel_path']}", flush=True)
    quorlan_cpp.clear_cache()


def plot(rows, path, thread_counts):
    plt = common.pyplot()
    if plt is None:
        return
    names = list(dict.fromkeys(r["matrix"] for r in rows))
    fig, axes = plt.subplots(1, len(names), figsize=(5 * len(names), 4), squeeze=False)
    for ax, name in zip(axes[0], names):
        mine = [r for r in rows if r["matrix"] == name]
        for key, label in (("quorlan", "quorlan"), ("cholmod", "raw CHOLMOD"), ("pardiso", "MKL PARDISO numeric")):
            ax.plot([r["threads"] for r in mine], [r[key] for r in mine], marker="o", label=label)
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xticks(thread_counts, [str(t) for t in thread_counts])
        ax.set_xlabel("threads T")
        ax.set_ylabel("new-values factorization, s")
        ax.set_title(f"{name} (n = {mine[0]['n']:,})", fontsize=9)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print("plot:", path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--out", default=common.RESULTS)
    parser.add_argument("--only", default="", help="run only the matrices whose name contains this text")
    parser.add_argument("--stem", default="parallel_factor", help="file name of the table and plot")
    parser.add_argument("--threads", default=",".join(map(str, THREADS)),
                        help="comma-separated thread counts, starting with 1 (the reference of the speed-ups)")
    args = parser.parse_args()
    thread_counts = tuple(int(t) for t in args.threads.split(","))
    if thread_counts[0] != 1:
        parser.error("--threads must start with 1")
    common.RESULTS = args.out
    facts = common.machine_facts()
    common.print_facts(facts)
    print(f"parallel factorization: {quorlan_ext.parallel_factor()}")
    rows = []
    for name, a in matrices(args.quick, args.only):
        run(name, a, args.rounds, rows, thread_counts)
    facts["load_average_after"] = os.getloadavg()[0]
    print(f"load average after: {facts['load_average_after']:.1f}")
    csv_path, json_path = common.write_table(rows, facts, args.stem)
    print("table:", csv_path, json_path)
    plot(rows, os.path.join(args.out, args.stem + ".png"), thread_counts)


if __name__ == "__main__":
    main()
