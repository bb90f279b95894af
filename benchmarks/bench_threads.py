"""How quorlan's throughput grows with threads, and a vmapped batch against a loop.

Run on demand:  .venv/bin/python benchmarks/bench_threads.py [--seconds S] [--repeats R]

Cases, all through jax.jit with CHOLMOD's custom-call targets called directly
(jax.ffi.ffi_call), so that the figures are the library's and not those of
building a sparse matrix in the program:
  solves     T threads, each solving its own 2-D Laplacian (grids of 150 x 150 to
             157 x 157, order 22,500 to 24,650) again and again with the same
             values: every call is a cache hit, so it costs the lookup and the
             triangular solves;
  refactors  the same threads and matrices, each call with new values (a ring of
             more value arrays than the numeric cache holds), so every call
             factors: ln det through the logdet target;
  batch      16 new value arrays of a 2-D Laplacian of order 14,400 in one
             batched log-determinant call (the target jax.vmap of quorlan.logdet
             reaches), against 16 separate jitted calls in a Python loop.
--parallel-factor chooses CHOLMOD's factorization ("off"), the package's
default ("on": the parallel supernodal kernel for factorizations of 2e8 flops
and more, which these are not) or the parallel kernel for every supernodal
factorization ("all"), to check that concurrent calls sharing the worker pool
lose no throughput. Throughput is calls per second summed over the threads, the median of R runs of
S seconds each; "x 1 thread" divides it by the one-thread figure of the same
run. The machine is shared, so figures move by several per cent between runs.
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

RING = 10  # value arrays per refactor thread: more than the numeric cache's 8, so each call misses


def target(op, results, **attrs):
    call = jax.ffi.ffi_call(quorlan.target_name(op), results)
    attrs = {k: np.asarray(v, np.int64) if isinstance(v, list) else np.int64(v) for k, v in attrs.items()}
    return jax.jit(lambda *xs: call(*xs, **attrs))


def laplacian_2d(k):
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    eye = sp.identity(k)
    a = sp.triu(sp.kron(t, eye) + sp.kron(eye, t)).tocoo()
    return (jnp.asarray(a.row, jnp.int32), jnp.asarray(a.col, jnp.int32), np.asarray(a.data), k * k)


def cpus():
    return len(os.sched_getaffinity(0))


class Worker:
    """One thread's matrix, its jitted calls, and a counter of finished calls."""

    def __init__(self, k, seed):
        self.rows, self.cols, self.values, self.n = laplacian_2d(k)
        rng = np.random.default_rng(seed)
        self.b = jnp.asarray(rng.standard_normal(self.n))
        self.hit_values = jnp.asarray(self.values)
        diag = np.asarray(self.rows) == np.asarray(self.cols)
        self.ring = [jnp.asarray(self.values + diag * (0.01 * (seed + 1) + 1e-3 * i)) for i in range(RING)]
        self.solve = target("solve_f64", jax.ShapeDtypeStruct((self.n,), jnp.float64), mode=0)
        self.logdet = target("logdet_f64", jax.ShapeDtypeStruct((), jnp.float64), n=self.n)
        self.calls = 0

    def warm(self):
        self.solve(self.rows, self.cols, self.hit_values, self.b).block_until_ready()
        for v in self.ring[:2]:
            self.logdet(self.rows, self.cols, v).block_until_ready()

    def run(self, case, stop):
        calls, i = 0, 0
        while not stop.is_set():
            if case == "solves":
                self.solve(self.rows, self.cols, self.hit_values, self.b).block_until_ready()
            else:
                self.logdet(self.rows, self.cols, self.ring[i % RING]).block_until_ready()
                i += 1
            calls += 1
        self.calls = calls


def throughput(workers, case, seconds):
    stop = threading.Event()
    threads = [threading.Thread(target=w.run, args=(case, stop)) for w in workers]
    start = time.perf_counter()
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    return sum(w.calls for w in workers) / elapsed


def scaling(counts, seconds, repeats):
    workers = [Worker(150 + t, t) for t in range(max(counts))]
    for w in workers:
        w.warm()
    table = {}
    for case in ("solves", "refactors"):
        for t in counts:
            runs = [throughput(workers[:t], case, seconds) for _ in range(repeats)]
            table[case, t] = statistics.median(runs)
    return table


def batch_against_loop(repeats, size=16, k=120):
    rows, cols, values, n = laplacian_2d(k)
    diag = np.asarray(rows) == np.asarray(cols)
    many = target("factor_solve_batched_f64", [jax.ShapeDtypeStruct((size,), jnp.float64)], mode_chain=[],
                  chain_lens=[], want_logdet=1, n=n)
    one = target("logdet_f64", jax.ShapeDtypeStruct((), jnp.float64), n=n)
    batched = lambda v: many(rows, cols, v)[0]  # noqa: E731
    single = lambda v: one(rows, cols, v)  # noqa: E731
    fresh = iter(range(1, 10**6))

    def new_values():
        # Values no call has seen: every item factors.
        s = next(fresh)
        return jnp.asarray(values[None, :] + diag[None, :] * (1e-4 * s + 0.01 * np.arange(size)[:, None]))

    def one_batch():
        v = new_values()
        start = time.perf_counter()
        batched(v).block_until_ready()
        return time.perf_counter() - start

    def one_loop():
        v = new_values()
        start = time.perf_counter()
        for i in range(size):
            single(v[i]).block_until_ready()
        return time.perf_counter() - start

    one_batch(), one_loop()  # compile, analyse
    loop = statistics.median(one_loop() for _ in range(repeats))
    batch = statistics.median(one_batch() for _ in range(repeats))
    return loop, batch


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0, help="length of one throughput run")
    parser.add_argument("--repeats", type=int, default=3, help="runs per figure (median)")
    parser.add_argument("--threads", type=int, nargs="*", help="thread counts (default 1, 2, 4, ... up to min(8, cpus))")
    parser.add_argument("--parallel-factor", choices=("off", "on", "all"), default="on",
                        help="CHOLMOD's factorization, the package default, or the parallel kernel for all sizes")
    args = parser.parse_args()
    import quorlan_ext
    quorlan_ext.set_parallel_factor(args.parallel_factor != "off",
                                    min_flops=0.0 if args.parallel_factor == "all" else None)
    top = min(8, cpus())
    counts = args.threads or sorted({1, 2, 4, top} & set(range(1, top + 1)) | {top})

    print(f"cpus {cpus()}; BLAS {quorlan.blas_vendor()}; thread setting {quorlan.threads()} "
          f"({'one BLAS thread per library call' if quorlan_ext.thread_rule() else 'each call shares it with its BLAS'}); "
          f"parallel factorization {args.parallel_factor}: {quorlan_ext.parallel_factor()}")
    print(f"python {sys.version.split()[0]}, jax {jax.__version__}; median of {args.repeats} x {args.seconds} s")
    table = scaling(counts, args.seconds, args.repeats)
    print(f"\n{'threads':>7} {'solves/s':>10} {'x 1 thread':>10} {'refactors/s':>12} {'x 1 thread':>10}")
    for t in counts:
        s, r = table["solves", t], table["refactors", t]
        print(f"{t:>7} {s:>10.0f} {s / table['solves', 1]:>10.2f} {r:>12.1f} {r / table['refactors', 1]:>10.2f}")

    loop, batch = batch_against_loop(max(3, args.repeats))
    print(f"\nvmapped logdet over 16 new value arrays (n = 14,400): loop of 16 calls {loop * 1e3:.1f} ms, "
          f"one batched call {batch * 1e3:.1f} ms, speed-up {loop / batch:.2f} "
          f"(target 0.4 x cpus = {0.4 * cpus():.1f})")


if __name__ == "__main__":
    main()
