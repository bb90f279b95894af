"""Whether the order of imports changes the BLAS CHOLMOD runs on, and its speed.

Run on demand:  .venv/bin/python benchmarks/bench_import_order.py [--seconds S] [--repeats R]

Each import order runs in a fresh process:
  quorlan_cpp only         the extension alone, its targets registered by hand
                           from quorlan_ext's capsules (as a program does that
                           uses no Python layer);
  quorlan_cpp then quorlan the extension first (say, for clear_cache), then the package;
  quorlan                  the package alone.
Per order: refactors/s of one thread on a 2-D Laplacian of 150 x 150 (ln det,
every call with new values), cache-hit solves/s on one thread and on T threads
(each its own Laplacian of 150 x 150 to 157 x 157) and their ratio, with the
BLAS quorlan reports. Medians of R runs of S seconds. Rows print as they
finish; the table goes to benchmarks/results/import_order.csv.
"""

import argparse
import csv
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results")

ORDERS = {
    "quorlan_cpp only": "import quorlan_cpp, quorlan_ext",
    "quorlan_cpp then quorlan": "import quorlan_cpp, quorlan",
    "quorlan": "import quorlan",
}

# The measurement, after the order's imports; prints one CSV row.
CHILD = """
import statistics, sys, threading, time
import jax
jax.config.update("jax_enable_x64", True)
import jax.numpy as jnp, numpy as np, scipy.sparse as sp
seconds, repeats, top = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
import quorlan_ext
for op, capsule in quorlan_ext.registrations().items():
    try:
        jax.ffi.register_ffi_target("bench_" + op, capsule, platform="cpu")
    except Exception:
        pass
backend = quorlan_ext.blas_backend() if hasattr(quorlan_ext, "blas_backend") else None
if "quorlan" in sys.modules:
    vendor, threads = sys.modules["quorlan"].blas_vendor(), sys.modules["quorlan"].blas_threads()
elif backend is not None:
    vendor, threads = backend["vendor"], backend["threads"]
else:
    vendor, threads = "?", "?"

def call(op, result, **attrs):
    f = jax.ffi.ffi_call("bench_" + op, result)
    attrs = {k: np.int64(v) for k, v in attrs.items()}
    return jax.jit(lambda *xs: f(*xs, **attrs))

class Worker:
    def __init__(self, k, seed):
        t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
        a = sp.triu(sp.kron(t, sp.identity(k)) + sp.kron(sp.identity(k), t)).tocoo()
        self.rows, self.cols, n = jnp.asarray(a.row, jnp.int32), jnp.asarray(a.col, jnp.int32), k * k
        diag = a.row == a.col
        self.hit = jnp.asarray(a.data)
        self.ring = [jnp.asarray(a.data + diag * (0.01 * (seed + 1) + 1e-3 * i)) for i in range(10)]
        self.b = jnp.asarray(np.random.default_rng(seed).standard_normal(n))
        self.solve = call("solve_f64", jax.ShapeDtypeStruct((n,), jnp.float64), mode=0)
        self.logdet = call("logdet_f64", jax.ShapeDtypeStruct((), jnp.float64), n=n)
        self.solve(self.rows, self.cols, self.hit, self.b).block_until_ready()
        self.logdet(self.rows, self.cols, self.ring[0]).block_until_ready()

    def run(self, case, stop, out, slot):
        calls = 0
        while not stop.is_set():
            if case == "hits":
                self.solve(self.rows, self.cols, self.hit, self.b).block_until_ready()
            else:
                self.logdet(self.rows, self.cols, self.ring[calls % 10]).block_until_ready()
            calls += 1
        out[slot] = calls

def rate(workers, case):
    runs = []
    for _ in range(repeats):
        stop, out = threading.Event(), [0] * len(workers)
        ts = [threading.Thread(target=w.run, args=(case, stop, out, i)) for i, w in enumerate(workers)]
        start = time.perf_counter()
        for t in ts:
            t.start()
        time.sleep(seconds)
        stop.set()
        for t in ts:
            t.join()
        runs.append(sum(out) / (time.perf_counter() - start))
    return statistics.median(runs)

workers = [Worker(150 + i, i) for i in range(top)]
refactors = rate(workers[:1], "refactors")
one, many = rate(workers[:1], "hits"), rate(workers, "hits")
print(f"{vendor},{threads},{refactors:.1f},{one:.0f},{many:.0f},{many / one:.2f}")
"""

COLUMNS = ("order", "blas", "threads", "refactors/s 1 thread", "hits/s 1 thread", "hits/s T threads", "x 1 thread")


def measure(imports, seconds, repeats, top):
    env = {k: v for k, v in os.environ.items() if k not in ("MKL_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS")}
    # Run from benchmarks/, so that the installed package is imported, not the source tree.
    done = subprocess.run([sys.executable, "-c", imports + "\n" + CHILD, str(seconds), str(repeats), str(top)],
                          env=env, cwd=HERE, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{imports!r} failed:\n{done.stderr[-2000:]}")
    return done.stdout.strip().splitlines()[-1].split(",")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0, help="length of one throughput run")
    parser.add_argument("--repeats", type=int, default=3, help="runs per figure (median)")
    parser.add_argument("--threads", type=int, default=min(8, len(os.sched_getaffinity(0))), help="T")
    parser.add_argument("--out", default="import_order", help="file name under benchmarks/results (csv)")
    args = parser.parse_args()

    print(f"T = {args.threads}; median of {args.repeats} x {args.seconds} s")
    print(f"{COLUMNS[0]:<26}" + "".join(f"{c:>22}" for c in COLUMNS[1:]), flush=True)
    rows = []
    for order, imports in ORDERS.items():
        row = [order] + measure(imports, args.seconds, args.repeats, args.threads)
        rows.append(row)
        print(f"{row[0]:<26}" + "".join(f"{c:>22}" for c in row[1:]), flush=True)
    os.makedirs(RESULTS, exist_ok=True)
    with open(os.path.join(RESULTS, args.out + ".csv"), "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(COLUMNS)
        writer.writerows(rows)


if __name__ == "__main__":
    main()
