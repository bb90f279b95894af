"""Do BLAS threads pay inside the libraries' own calls? CHOLMOD and UMFPACK at T BLAS threads.

Run on demand:
  taskset -c 8-14 .venv/bin/python benchmarks/bench_blas_threads.py [--quick] [--rounds R] [--stem NAME]
      [--only CALL]
  QUORLAN_BLAS=system ... --stem blas_threads_openblas: the same on Debian's OpenBLAS

The calls whose BLAS threads quorlan's thread rule decides, each alone in
flight, with T = 1, 2, 4, 7 BLAS threads given to the library call
(parallel supernodal kernel off, so CHOLMOD factors everything itself):
  cholmod_factor  new values of an analysed SPD pattern below the parallel
                  kernel's size floor (2-D 150^2, 3-D 16^3): one
                  cholmod_factorize (logdet_f64);
  cholmod_solve   cache-hit supernodal solves with 1 and 16 right-hand sides
                  (solve_f64) of larger factors (2-D 250^2, 3-D 25^3);
  umfpack_factor  new values of an analysed 3-D convection-diffusion pattern:
                  one umfpack_dl_numeric (umf_logdet_f64).
Each row also times the package's own choice at the same setting T (the
thread rule on; "kernel" says whether it took the parallel kernel), and
gives each time as a ratio to T = 1 of the same call. Rounds are interleaved over T; times are medians. Each row is printed
as it finishes; the table goes to results/<stem>.csv and .json, the plot
(time against T, relative to one thread) to results/<stem>.png.
"""

import argparse
import os
import sys
import time

import jax
import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

jax.config.update("jax_enable_x64", True)
import quorlan  # noqa: E402
import quorlan_cpp  # noqa: E402
import quorlan_ext  # noqa: E402

THREADS = (1, 2, 4, 7)


def convection_diffusion(k):
    """The 3-D 7-point Laplacian on k^3 plus a first-order convection term: unsymmetric values."""
    lap = common.laplacian(k, 3)
    n = lap.shape[0]
    wind = sp.diags([0.4 * np.ones(n - 1), -0.4 * np.ones(n - 1)], [1, -1], shape=(n, n))
    return sp.csc_matrix(lap + wind)


def blas_on_every_call(threads):
    """Every CHOLMOD and UMFPACK call gets its whole share, `threads`, as BLAS threads."""
    quorlan_ext.set_parallel_factor(False)
    quorlan_ext.set_thread_rule(False)
    quorlan.set_threads(threads)


def package_rule(threads):
    """The package's own choice at setting `threads`."""
    quorlan_ext.set_parallel_factor(True)
    quorlan_ext.set_thread_rule(True)
    quorlan.set_threads(threads)


def triplets(a, upper):
    m = sp.triu(a).tocoo() if upper else a.tocoo()
    return m.row.astype(np.int32), m.col.astype(np.int32), m.data.copy()


def call(op, shape, **attrs):
    f = jax.ffi.ffi_call(quorlan.target_name(op), jax.ShapeDtypeStruct(shape, np.float64))
    attrs = {k: np.int64(v) for k, v in attrs.items()}
    return jax.jit(lambda *xs: f(*xs, **attrs))


def factor_runner(op, a, upper, **attrs):
    """run(reps): one factorization of new values per call (scaled values miss the cache)."""
    ai, aj, ax = triplets(a, upper)
    fn = call(op, (), **attrs)
    scale = iter(1.0 + 1e-6 * np.arange(1, 10**7))

    def run(reps):
        out = []
        for _ in range(reps):
            values = ax * next(scale)
            start = time.perf_counter()
            np.asarray(fn(ai, aj, values))
            out.append(time.perf_counter() - start)
        return out
    return run


def solve_runner(a, nrhs):
    """run(reps): cache-hit solves of one factor with nrhs right-hand sides."""
    ai, aj, ax = triplets(a, upper=True)
    n = a.shape[0]
    shape = (n,) if nrhs == 1 else (n, nrhs)
    b = np.random.default_rng(0).standard_normal(shape)
    fn = call("solve_f64", shape, mode=0)
    np.asarray(fn(ai, aj, ax, b))  # the factorization, once

    def run(reps):
        out = []
        for _ in range(reps):
            start = time.perf_counter()
            np.asarray(fn(ai, aj, ax, b))
            out.append(time.perf_counter() - start)
        return out
    return run


def cases(quick):
    """(call, matrix name, order, run factory) for every row group."""
    factored = ((60, 10), (120, 14)) if quick else ((150, 16), (250, 25))
    umf = (14, 20) if quick else (25, 35)
    below_floor, solved = [[(f"{d}-D Laplacian {k}^{d}", common.laplacian(k, d)) for d, k in zip((2, 3), ks)]
                           for ks in factored]
    out = []
    for name, a in below_floor:
        out.append(("cholmod_factor", name, a.shape[0],
                    lambda a=a: factor_runner("logdet_f64", a, True, n=a.shape[0])))
    for name, a in solved:
        for nrhs in (1, 16):
            out.append((f"cholmod_solve nrhs={nrhs}", name, a.shape[0], lambda a=a, r=nrhs: solve_runner(a, r)))
    for k in umf:
        a = convection_diffusion(k)
        out.append(("umfpack_factor", f"3-D convection-diffusion {k}^3", a.shape[0],
                    lambda a=a: factor_runner("umf_logdet_f64", a, False, n=a.shape[0])))
    return out


def kernel_factorizations():
    return quorlan_ext.parallel_factor()["factorizations"]


def timed(run, setting, threads):
    def go(reps):
        setting(threads)
        return run(reps)
    return go


def plot(rows, path):
    plt = common.pyplot()
    if plt is None:
        return
    fig, ax = plt.subplots(figsize=(8, 5))
    for key in dict.fromkeys((r["call"], r["matrix"]) for r in rows):
        mine = [r for r in rows if (r["call"], r["matrix"]) == key]
        ax.plot([r["threads"] for r in mine], [r["blas_ratio"] for r in mine], marker="o", label=" / ".join(key))
    ax.axhline(1.0, color="grey", lw=0.8)
    ax.set_xlabel("BLAS threads T given to the library call")
    ax.set_ylabel("time / time at T = 1")
    ax.set_xticks(THREADS)
    ax.legend(fontsize=7)
    ax.set_title(f"BLAS threads inside CHOLMOD's and UMFPACK's own calls ({quorlan.blas_vendor()})")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small matrices, to try the script")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--budget", type=float, default=1.0, help="seconds per runner and round")
    parser.add_argument("--stem", default="blas_threads")
    parser.add_argument("--only", default="", help="only the calls whose name contains this text")
    args = parser.parse_args()

    common.set_private_blas_threads(1)
    quorlan_cpp.set_supernodal(2)
    facts = common.machine_facts()
    common.print_facts(facts)
    print(f"CPUs this process may use: {len(os.sched_getaffinity(0))}; parallel kernel floor "
          f"{quorlan_ext.parallel_factor()['min_flops']:.0e} flops")
    before = {"threads": quorlan.threads(), "parallel": quorlan_ext.parallel_factor()}
    rows = []
    print(f"{'call':24} {'matrix':34} {'T':>2} {'BLAS T (s)':>11} {'ratio':>6} {'rule (s)':>10} {'ratio':>6}")
    for kind, name, n, make in cases(args.quick):
        if args.only not in kind:
            continue
        run = make()
        runners = {}
        for t in THREADS:
            runners[("blas", t)] = timed(run, blas_on_every_call, t)
            runners[("rule", t)] = timed(run, package_rule, t)
        made = kernel_factorizations()
        medians = common.interleaved(runners, args.rounds, args.budget)
        kernel = kernel_factorizations() > made
        one = medians[("blas", 1)][0]
        for t in THREADS:
            row = {"call": kind, "matrix": name, "n": n, "threads": t,
                   "blas_seconds": medians[("blas", t)][0], "blas_ratio": medians[("blas", t)][0] / one,
                   "rule_seconds": medians[("rule", t)][0], "rule_ratio": medians[("rule", t)][0] / one,
                   "calls": medians[("blas", t)][1], "kernel": kernel}
            rows.append(row)
            print(f"{kind:24} {name:34} {t:2d} {row['blas_seconds']:11.5f} {row['blas_ratio']:6.2f} "
                  f"{row['rule_seconds']:10.5f} {row['rule_ratio']:6.2f} {'kernel' if kernel else ''}",
                  flush=True)
        quorlan_cpp.clear_cache()
    quorlan.set_threads(before["threads"])
    quorlan_ext.set_thread_rule(True)
    quorlan_ext.set_parallel_factor(True, min_flops=before["parallel"]["min_flops"])
    facts["load_average_end"] = os.getloadavg()[0]
    csv_path, _ = common.write_table(rows, facts, args.stem)
    plot(rows, os.path.join(common.RESULTS, args.stem + ".png"))
    print(f"load average at the end {facts['load_average_end']:.1f}; table: {csv_path}")


if __name__ == "__main__":
    main()
