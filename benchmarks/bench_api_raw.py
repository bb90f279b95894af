"""What users call against the bare custom call and raw CHOLMOD, in one run.

Run on demand:  .venv/bin/python benchmarks/bench_api_raw.py [--quick] [--threads T]

Cache-hit solves (same pattern, same values: the factorization is cached, so
what differs is everything around the triangular solves) of symmetric
positive definite matrices given in full, as a BCOO:

- api jit:     jax.jit(quorlan.solve)(A, b), b a JAX array made once; and with
               the NumPy b the eager SciPy call gets (the same data)
- api eager:   quorlan.solve(A, b) without jax.jit (A a BCOO; and A a SciPy CSR
               matrix with a NumPy b); and quorlan.logdet(A) eager against
               jax.jit(quorlan.logdet)(A), both inputs
- canonical in XLA: the form the package used before, the triangle pass
               (min, max, select) in the program beside the call
- bare call:   the solve_f64 custom call under jax.jit on the upper triangle,
               no Python layer
- raw:         cholmod_solve2 on the same factor kind, through a C helper
               (benchmarks/raw_cholmod.c) on the same libcholmod and BLAS,
               timed in C per call (no Python)

Matrices: 2-D Laplacian 300^2, 3-D 30^3 and 50^3, linear elasticity on a
20^3-cell tetrahedral cube clamped on one face (scikit-fem, n = 26,460),
and at n = 100 and 1,000 the API against the bare call only. Then throughput
of T threads (default 8), one 2-D 150^2 matrix per thread: jitted API calls
from Python threads against raw CHOLMOD on native threads.

Interleaved rounds, medians (benchmarks/common.py). Prints each row as it
finishes; writes results/api_raw.md, .csv, .json and api_raw.png.
"""

import argparse
import os
import threading
import time

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from jax.experimental import sparse as jsparse  # noqa: E402

import quorlan  # noqa: E402
import quorlan_cpp  # noqa: E402
import common  # noqa: E402
import raw_cholmod  # noqa: E402


def matrices(quick):
    yield "2-D Laplacian 10^2", common.laplacian(10, 2), False
    yield "3-D Laplacian 10^3", common.laplacian(10, 3), False
    k2, k3 = (150, 20) if quick else (300, 30)
    yield f"2-D Laplacian {k2}^2", common.laplacian(k2, 2), True
    yield f"3-D Laplacian {k3}^3", common.laplacian(k3, 3), True
    if quick:
        return
    yield "3-D Laplacian 50^3", common.laplacian(50, 3), True
    k = common.elasticity(20)
    if k is None:
        print("scikit-fem is not installed (pip install -r benchmarks/requirements.txt): no elasticity row")
    else:
        yield "elasticity (scikit-fem)", k, True


solve_jit = jax.jit(quorlan.solve)
logdet_jit = jax.jit(quorlan.logdet)


@jax.jit
def bare_jit(ai, aj, ax, b):
    return jax.ffi.ffi_call(quorlan.target_name("solve_f64"), jax.ShapeDtypeStruct(b.shape, b.dtype))(
        ai, aj, ax, b, mode=np.int64(0))


@jax.jit
def canonical_in_xla(indices, values, b):
    # The canonical form as the package computed it in the program before: every
    # entry moved to the upper triangle, the lower one's values zeroed.
    rows, cols = indices[:, 0], indices[:, 1]
    keep = rows <= cols
    r, c = jnp.minimum(rows, cols), jnp.maximum(rows, cols)
    v = jnp.where(keep, values, 0.0)
    return jax.ffi.ffi_call(quorlan.target_name("solve_f64"), jax.ShapeDtypeStruct(b.shape, b.dtype))(
        r, c, v, b, mode=np.int64(0))


def blocked(fn):
    return lambda: jax.block_until_ready(fn())


def runners(a, with_raw):
    full = sp.csr_matrix(a)
    full.sort_indices()
    n = full.shape[0]
    A = jsparse.BCOO.from_scipy_sparse(full)
    upper = sp.coo_matrix(sp.triu(full))
    ai, aj = jnp.asarray(upper.row, jnp.int32), jnp.asarray(upper.col, jnp.int32)
    ax = jnp.asarray(upper.data)
    b_np = np.linspace(1.0, 2.0, n)
    b = jnp.asarray(b_np)
    out = {
        "api jit": common.python_timed(blocked(lambda: solve_jit(A, b))),
        # the same data as the eager SciPy call: its NumPy b goes to the device inside the call
        "api jit numpy b": common.python_timed(blocked(lambda: solve_jit(A, b_np))),
        "api eager": common.python_timed(blocked(lambda: quorlan.solve(A, b))),
        "api eager scipy": common.python_timed(blocked(lambda: quorlan.solve(full, b_np))),
        "logdet jit": common.python_timed(blocked(lambda: logdet_jit(A))),
        "logdet eager": common.python_timed(blocked(lambda: quorlan.logdet(A))),
        "logdet eager scipy": common.python_timed(blocked(lambda: quorlan.logdet(full))),
        "canonical in XLA": common.python_timed(blocked(lambda: canonical_in_xla(A.indices, A.data, b))),
        "bare call": common.python_timed(blocked(lambda: bare_jit(ai, aj, ax, b))),
    }
    x = np.asarray(solve_jit(A, b))
    residual = np.linalg.norm(full @ x - b_np) / np.linalg.norm(b_np)
    if not residual < 1e-8:
        raise RuntimeError(f"quorlan's solution has relative residual {residual:.2e}")
    factor = None
    if with_raw:
        factor = raw_cholmod.RawFactor(full)
        xr = factor.solve(b_np)
        if not np.allclose(xr, x, rtol=1e-8, atol=1e-12 * np.abs(x).max()):
            raise RuntimeError("raw CHOLMOD and quorlan disagree")
        out["raw"] = lambda reps: list(factor.time_solves(b_np, reps))
    return n, full.nnz, out, factor


def ratio(times, a, b):
    return times[a][0] / times[b][0] if a in times and b in times else None


def bench_matrices(args, rows):
    header = (f"{'matrix':26s} {'n':>8s} {'api jit ms':>10s} {'÷ raw':>6s} {'÷ bare':>7s} {'bare ÷ raw':>10s} "
              f"{'old ÷ raw':>9s} {'eager ÷ jit':>11s} {'scipy eager ÷ jit':>17s} {'÷ jit same b':>12s} "
              f"{'logdet eager ÷ jit':>18s} {'scipy logdet eager ÷ jit':>24s}")
    print(header)
    for name, a, with_raw in matrices(args.quick):
        n, nnz, run, factor = runners(a, with_raw)
        times = common.interleaved(run, args.rounds, args.round_budget)
        del factor
        row = {"matrix": name, "n": n, "nnz_full": nnz}
        for key, (seconds, calls) in times.items():
            row[f"{key} ms"] = round(seconds * 1e3, 4)
            row[f"{key} calls"] = calls
        row.update({
            "api jit / raw": ratio(times, "api jit", "raw"),
            "api jit / bare": ratio(times, "api jit", "bare call"),
            "bare / raw": ratio(times, "bare call", "raw"),
            "canonical in XLA / raw": ratio(times, "canonical in XLA", "raw"),
            "canonical in XLA / bare": ratio(times, "canonical in XLA", "bare call"),
            "api eager / api jit": ratio(times, "api eager", "api jit"),
            "api eager scipy / api jit": ratio(times, "api eager scipy", "api jit"),
            "api eager scipy / api jit numpy b": ratio(times, "api eager scipy", "api jit numpy b"),
            "logdet eager / logdet jit": ratio(times, "logdet eager", "logdet jit"),
            "logdet eager scipy / logdet jit": ratio(times, "logdet eager scipy", "logdet jit"),
        })
        rows.append(row)
        f = lambda v: "-" if v is None else f"{v:.2f}"  # noqa: E731
        old = row["canonical in XLA / raw"] if with_raw else row["canonical in XLA / bare"]
        print(f"{name:26s} {n:8d} {row['api jit ms']:10.3f} {f(row['api jit / raw']):>6s} "
              f"{f(row['api jit / bare']):>7s} {f(row['bare / raw']):>10s} {f(old):>9s} "
              f"{f(row['api eager / api jit']):>11s} {f(row['api eager scipy / api jit']):>17s} "
              f"{f(row['api eager scipy / api jit numpy b']):>12s} "
              f"{f(row['logdet eager / logdet jit']):>18s} {f(row['logdet eager scipy / logdet jit']):>24s}",
              flush=True)


def api_throughput(problems, seconds):
    """Calls per second of len(problems) Python threads, thread t solving problems[t] with the jitted API."""
    count = [0] * len(problems)
    stop = time.perf_counter() + seconds
    start_gate = threading.Barrier(len(problems) + 1)

    def work(t):
        A, b = problems[t]
        start_gate.wait()
        while time.perf_counter() < stop:
            solve_jit(A, b).block_until_ready()
            count[t] += 1

    threads = [threading.Thread(target=work, args=(t,)) for t in range(len(problems))]
    for t in threads:
        t.start()
    start_gate.wait()
    began = time.perf_counter()
    for t in threads:
        t.join()
    return sum(count) / (time.perf_counter() - began)


def bench_threads(args, rows):
    k = 150
    mats, problems, factors, bs = [], [], [], []
    for t in range(args.threads):
        a = sp.csr_matrix(common.laplacian(k, 2) + (0.01 * (t + 1)) * sp.identity(k * k))
        a.sort_indices()
        A = jsparse.BCOO.from_scipy_sparse(a)
        b = np.linspace(1.0, 2.0, k * k)
        problems.append((A, jnp.asarray(b)))
        solve_jit(A, jnp.asarray(b)).block_until_ready()
        factors.append(raw_cholmod.RawFactor(a))
        bs.append(b)
        mats.append(a)
    one_raw = raw_cholmod.throughput(factors[:1], bs[:1], 200)
    print(f"\nthroughput, 2-D Laplacian {k}^2 (n = {k * k}), one matrix per thread, cache-hit solves/s")
    print(f"{'threads':>7s} {'api':>9s} {'raw':>9s} {'api ÷ raw':>9s} {'api per thread':>14s} {'raw per thread':>14s}")
    for threads in sorted({1, args.threads}):
        api, raw = [], []
        for _ in range(args.thread_rounds):  # alternating rounds, medians
            api.append(api_throughput(problems[:threads], args.thread_seconds))
            raw.append(raw_cholmod.throughput(factors[:threads], bs[:threads],
                                              max(20, int(args.thread_seconds * one_raw / 2))))
        api_s, raw_s = float(np.median(api)), float(np.median(raw))
        row = {"matrix": f"threads: 2-D Laplacian {k}^2", "n": k * k, "threads": threads,
               "api calls/s": round(api_s, 1), "raw calls/s": round(raw_s, 1), "api / raw throughput": api_s / raw_s}
        rows.append(row)
        print(f"{threads:7d} {api_s:9.1f} {raw_s:9.1f} {api_s / raw_s:9.2f} {api_s / threads:14.1f} "
              f"{raw_s / threads:14.1f}", flush=True)


def markdown(rows, facts, path):
    f = lambda v: "-" if v is None else f"{v:.2f}"  # noqa: E731
    lines = [f"Run {facts['date_utc']} at {facts['quorlan_commit']}; {facts['cores']} cores, load average "
             f"{facts['load_average']:.1f}; SuiteSparse calling {facts['blas_vendor']} with "
             f"{facts['system_blas_threads']} thread(s); `import quorlan` first; x64 on.", "",
             "| matrix | n | api jit ms | api ÷ raw | api ÷ bare | bare ÷ raw | canonical in XLA ÷ raw (÷ bare) "
             "| eager ÷ jit (BCOO) | eager ÷ jit (SciPy) | eager ÷ jit, same NumPy b (SciPy) "
             "| logdet eager ÷ jit (BCOO) | logdet eager ÷ jit (SciPy) |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        if "threads" in r:
            continue
        old = (f(r["canonical in XLA / raw"]) if r["api jit / raw"] is not None
               else f"({f(r['canonical in XLA / bare'])})")
        lines.append(f"| {r['matrix']} | {r['n']:,} | {r['api jit ms']:.3f} | {f(r['api jit / raw'])} | "
                     f"{f(r['api jit / bare'])} | {f(r['bare / raw'])} | {old} | {f(r['api eager / api jit'])} | "
                     f"{f(r['api eager scipy / api jit'])} | {f(r['api eager scipy / api jit numpy b'])} | "
                     f"{f(r['logdet eager / logdet jit'])} | "
                     f"{f(r['logdet eager scipy / logdet jit'])} |")
    lines += ["", "| threads | api calls/s | raw calls/s | api ÷ raw |", "|---:|---:|---:|---:|"]
    for r in rows:
        if "threads" in r:
            lines.append(f"| {r['threads']} | {r['api calls/s']:.0f} | {r['raw calls/s']:.0f} | "
                         f"{r['api / raw throughput']:.2f} |")
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")


def plot(rows, path):
    plt = common.pyplot()
    if plt is None:
        return
    table = [r for r in rows if "threads" not in r]
    names = [f"{r['matrix']}\nn={r['n']:,}" for r in table]
    series = [("api jit ÷ bare", "api jit / bare"), ("canonical in XLA ÷ bare", "canonical in XLA / bare"),
              ("eager ÷ jit", "api eager / api jit"), ("api jit ÷ raw", "api jit / raw"), ("bare ÷ raw", "bare / raw")]
    fig, ax = plt.subplots(figsize=(11, 4.5))
    width = 0.16
    for i, (label, key) in enumerate(series):
        vals = [r[key] if r[key] is not None else 0.0 for r in table]
        ax.bar(np.arange(len(table)) + (i - 2) * width, vals, width, label=label)
    ax.axhline(1.0, color="black", lw=0.8)
    ax.axhline(1.1, color="grey", lw=0.8, ls="--")
    ax.set_xticks(np.arange(len(table)), names, fontsize=8)
    ax.set_ylabel("time ratio (cache-hit solve)")
    ax.set_title("quorlan.solve against the bare custom call and raw CHOLMOD (medians, one run)")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small matrices only, short rounds")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--round-budget", type=float, default=0.25, help="seconds per runner per round")
    parser.add_argument("--thread-seconds", type=float, default=1.5)
    parser.add_argument("--thread-rounds", type=int, default=3)
    args = parser.parse_args()
    if args.quick:
        args.rounds, args.round_budget, args.thread_seconds, args.thread_rounds = 3, 0.05, 0.3, 1
    common.set_private_blas_threads(1)
    facts = common.machine_facts()
    common.print_facts(facts)
    rows = []
    bench_matrices(args, rows)
    bench_threads(args, rows)
    quorlan_cpp.clear_cache()
    os.makedirs(common.RESULTS, exist_ok=True)
    common.write_table(rows, facts, "api_raw")
    markdown(rows, facts, os.path.join(common.RESULTS, "api_raw.md"))
    plot(rows, os.path.join(common.RESULTS, "api_raw.png"))
    print(f"\nwrote {os.path.join(common.RESULTS, 'api_raw')}.md, .csv, .json, .png")


if __name__ == "__main__":
    main()
