"""Throughput against threads: quorlan through JAX against raw CHOLMOD, in one run.

Run on demand (not by the tests):

    .venv/bin/python benchmarks/bench_peer_threads.py [--k 150] [--threads 1,2,4,8]

T threads each work on their own matrix (a 2-D Laplacian on a k x k grid,
scaled differently per thread: one pattern, T value arrays):
  solve     cache-hit solves: each thread calls jax.jit(quorlan.solve) on its
            matrix again and again (Python threads; XLA runs the call without
            the interpreter lock), against native threads calling
            cholmod_solve2 on their own factor (benchmarks/raw_cholmod.c);
  refactor  new values every call (quorlan's numeric cache set to one entry),
            against native threads calling cholmod_factorize + cholmod_solve2.
Throughput is calls per second summed over the threads, the median of three
timed runs of about --seconds each; "scaling" is the throughput over the one-
thread throughput of the same peer. The machine is shared with other work,
so the numbers at high thread counts are the most noisy.

Writes benchmarks/results/peer_threads.csv, .json and .png.
"""

import argparse
import os
import statistics
import sys
import threading
import time

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import quorlan  # noqa: E402
import quorlan_cpp  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import raw_cholmod  # noqa: E402

DEFAULT_CACHE = 8
solve_jit = jax.jit(common.quorlan_solve())


def scales(t):
    return 1.0 + 0.05 * t


def quorlan_throughput(ai, aj, values, b, count, refactor):
    """Calls per second of len(values) Python threads, thread t solving with values[t].

    values[t] is a pair of arrays; a refactoring thread alternates between them
    (with a cache of one, every call is a miss), a solving thread uses the first.
    """
    def work(t):
        for i in range(count):
            solve_jit(ai, aj, values[t][i % 2 if refactor else 0], b).block_until_ready()

    threads = [threading.Thread(target=work, args=(t,)) for t in range(len(values))]
    start = time.perf_counter()
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return len(values) * count / (time.perf_counter() - start)


def calibrate(rate_one, seconds):
    return max(3, int(rate_one * seconds))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--k", type=int, default=150, help="grid size (n = k * k)")
    parser.add_argument("--threads", default="1,2,4,8", help="thread counts, comma separated")
    parser.add_argument("--seconds", type=float, default=1.0, help="length of one timed run")
    parser.add_argument("--out", default="peer_threads", help="file stem under benchmarks/results/")
    args = parser.parse_args()

    common.set_private_blas_threads(1)
    facts = common.machine_facts()
    facts["cholmod"] = raw_cholmod.cholmod_version()
    common.print_facts(facts)
    cores = facts["cores_usable"]
    counts = [t for t in (int(v) for v in args.threads.split(",")) if t <= cores]
    a = common.laplacian(args.k, 2)
    n = a.shape[0]
    print(f"2-D Laplacian {args.k}^2, n = {n}; threads {counts} (of {cores} cores); "
          "median of 3 runs of about {:.1f} s each\n".format(args.seconds))

    coo = sp.triu(a).tocoo()
    ai, aj = jnp.asarray(coo.row, jnp.int32), jnp.asarray(coo.col, jnp.int32)
    top = max(counts)
    values = [(jnp.asarray(coo.data * scales(t)), jnp.asarray(coo.data * scales(t) * 1.001))
              for t in range(top)]
    b_np = np.random.default_rng(0).standard_normal(n)
    b = jnp.asarray(b_np)
    raw = [raw_cholmod.RawFactor(a * scales(t)) for t in range(top)]
    print(f"raw factor: {'supernodal' if raw[0].is_super else 'simplicial'}, nnz(L) = {int(raw[0].lnz)}")
    for v, _ in values:
        solve_jit(ai, aj, v, b).block_until_ready()  # compile, analyse, factor

    print(f"{'case':9} {'threads':>7} {'quorlan /s':>11} {'scaling':>8} {'raw /s':>10} {'scaling':>8} "
          f"{'q/raw':>6}")
    rows = []
    for case in ("solve", "refactor"):
        refactor = case == "refactor"
        quorlan_cpp.set_num_cache_size(1 if refactor else DEFAULT_CACHE)
        one_q = quorlan_throughput(ai, aj, values[:1], b, 5, refactor)
        one_r = raw_cholmod.throughput(raw[:1], [b_np], 5, refactor)
        base = {}
        for t in counts:
            q = statistics.median(quorlan_throughput(ai, aj, values[:t], b,
                                                     calibrate(one_q, args.seconds), refactor)
                                  for _ in range(3))
            r = statistics.median(raw_cholmod.throughput(raw[:t], [b_np] * t,
                                                         calibrate(one_r, args.seconds), refactor)
                                  for _ in range(3))
            base.setdefault("q", q)
            base.setdefault("r", r)
            row = {"case": case, "threads": t, "n": n, "quorlan_per_s": q, "quorlan_scaling": q / base["q"],
                   "raw_per_s": r, "raw_scaling": r / base["r"], "ratio_raw": q / r}
            rows.append(row)
            print(f"{case:9} {t:7d} {q:11.1f} {row['quorlan_scaling']:8.2f} {r:10.1f} "
                  f"{row['raw_scaling']:8.2f} {row['ratio_raw']:6.2f}", flush=True)
    quorlan_cpp.set_num_cache_size(DEFAULT_CACHE)
    facts["load_average_end"] = os.getloadavg()[0]
    csv_path, json_path = common.write_table(rows, facts, args.out)
    png = plot(rows, os.path.join(common.RESULTS, args.out + ".png"), n)
    print(f"\nload average at the end {facts['load_average_end']:.1f}")
    print("wrote", csv_path, json_path, png or "")


def plot(rows, path, n):
    plt = common.pyplot()
    if plt is None:
        return None
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.5))
    for ax, case in zip(axes, ("solve", "refactor")):
        mine = [r for r in rows if r["case"] == case]
        ts = [r["threads"] for r in mine]
        for key, label, color in (("quorlan_per_s", "quorlan (jax.jit)", "C0"), ("raw_per_s", "raw CHOLMOD", "C1")):
            ys = [r[key] for r in mine]
            ax.plot(ts, ys, "-o", color=color, label=label)
            ax.plot(ts, [ys[0] * t for t in ts], ":", color=color, linewidth=0.8, label=f"{label}, linear")
        ax.set(xlabel="threads (one matrix each)", ylabel="calls per second", title=f"{case}, n = {n}",
               xticks=ts)
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize=7)
    fig.suptitle("Throughput against threads, one BLAS thread each")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


if __name__ == "__main__":
    main()
