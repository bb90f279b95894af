"""A sharded batch of solves over 1, 2, 4 and 8 host devices of one process.

Run on demand:  .venv/bin/python benchmarks/bench_sharding.py [--grid K] [--batch B] [--factor KIND]

The batch (default 64) holds matrices on one pattern, the 2-D Laplacian on a
k x k grid (default 200, n = 40,000), each with values of its own, and one
right-hand side per matrix; --factor picks CHOLMOD's factor kind (auto, the
default, is supernodal for this matrix; simplicial factors without BLAS).
jax.jit of jax.vmap(quorlan.solve) runs with the
batch axis of the values and right-hand sides sharded over a Mesh of the
first d host devices (NamedSharding(mesh, P("batch"))), so each device
factors and solves its own batch / d items. Every run presents value arrays
no earlier run has seen, so every item is a fresh factorization. The time is
the median of several runs; the speed-up is the 1-device time divided by the
d-device time. It can reach d only with d free cores and handlers that run
concurrently; the rows also report the cores and the BLAS.

Writes benchmarks/results/sharding.csv and .json, and sharding.png when
matplotlib is installed (pip install matplotlib; the tests do not need it).
"""

import os

DEVICES = [1, 2, 4, 8]
os.environ["XLA_FLAGS"] = (os.environ.get("XLA_FLAGS", "") +
                           f" --xla_force_host_platform_device_count={max(DEVICES)}").strip()

import argparse  # noqa: E402
import csv  # noqa: E402
import json  # noqa: E402
import statistics  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

import jax  # noqa: E402

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from jax.sharding import Mesh, NamedSharding, PartitionSpec as P  # noqa: E402

import quorlan  # noqa: E402
import quorlan_cpp  # noqa: E402

REPEATS = 5
FACTOR_KINDS = {"simplicial": 0, "auto": 1, "supernodal": 2}  # CHOLMOD's supernodal setting
RESULTS = Path(__file__).resolve().parent / "results"


def laplacian_upper(k):
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    a = sp.coo_matrix(sp.kron(t, sp.identity(k)) + sp.kron(sp.identity(k), t))
    keep = a.row <= a.col
    return a.row[keep].astype(np.int32), a.col[keep].astype(np.int32), a.data[keep]


def fresh_values(rows, cols, base, batch, rng):
    """A value array per item that no earlier call has presented.

    The diagonal grows and the rest shrinks, entry by entry, so each matrix stays
    diagonally dominant and positive definite.
    """
    u = 0.1 * rng.random((batch, base.size))
    return base * np.where(rows == cols, 1.0 + u, 1.0 - u)


def time_devices(count, rows, cols, base, b, batch, rng):
    n = b.shape[1]
    mesh = Mesh(np.array(jax.devices()[:count]), ("batch",))
    sharding = NamedSharding(mesh, P("batch"))
    solve = jax.jit(jax.vmap(lambda v, b: quorlan.solve(quorlan.from_triplets(rows, cols, v, n), b)))
    bs = jax.device_put(b, sharding)
    runs = []
    for _ in range(REPEATS + 1):  # the first run compiles and analyses the pattern
        vs = jax.device_put(fresh_values(rows, cols, base, batch, rng), sharding)
        jax.block_until_ready(vs)
        start = time.perf_counter()
        x = jax.block_until_ready(solve(vs, bs))
        runs.append(time.perf_counter() - start)
    assert x.sharding.is_equivalent_to(sharding, 2)
    residual = check(rows, cols, np.asarray(vs), b, np.asarray(x))
    return runs[1:], residual


def check(rows, cols, vs, b, x):
    """Largest relative residual |A x - b| / |b| over the first and last items."""
    worst = 0.0
    for i in (0, len(vs) - 1):
        a = sp.coo_matrix((vs[i], (rows, cols)), shape=(b.shape[1],) * 2).tocsr()
        a = a + sp.triu(a, 1).T
        worst = max(worst, np.linalg.norm(a @ x[i] - b[i]) / np.linalg.norm(b[i]))
    return worst


def plot(records, path):
    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed: no plot (pip install matplotlib)")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    devices = [r["devices"] for r in records]
    fig, ax = plt.subplots(figsize=(5, 4))
    ax.plot(devices, [r["speedup"] for r in records], "o-", label="quorlan, sharded batch")
    ax.plot(devices, devices, "--", color="grey", label="linear in devices")
    ax.set_xlabel("host devices")
    ax.set_ylabel("speed-up over 1 device")
    ax.set_xticks(devices)
    r = records[0]
    ax.set_title(f"{r['batch']} solves, 2-D Laplacian {r['grid']}², new values ({r['factor']})", fontsize=10)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print(f"wrote {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--grid", type=int, default=200, help="grid size k (n = k * k)")
    parser.add_argument("--batch", type=int, default=64)
    parser.add_argument("--factor", choices=sorted(FACTOR_KINDS), default="auto")
    args = parser.parse_args()
    k, batch = args.grid, args.batch
    quorlan_cpp.set_supernodal(FACTOR_KINDS[args.factor])
    rows, cols, base = laplacian_upper(k)
    n = k * k
    # A cache of one keeps memory flat: no value array repeats anyway.
    quorlan_cpp.set_num_cache_size(1)
    rng = np.random.default_rng(0)
    b = rng.standard_normal((batch, n))
    print(f"batch {batch}, n = {n}, nnz(upper) = {rows.size}; {os.cpu_count()} cores, "
          f"BLAS {quorlan.blas_vendor()} with {quorlan.blas_threads()} thread(s)")
    print(f"CHOLMOD factor: {args.factor}; load average {os.getloadavg()[0]:.1f} at the start")
    print(f"{'devices':>7} {'median s':>9} {'min s':>7} {'speed-up':>9} {'residual':>9}", flush=True)
    records = []
    for count in DEVICES:
        runs, residual = time_devices(count, rows, cols, base, b, batch, rng)
        seconds = statistics.median(runs)
        speedup = records[0]["seconds"] / seconds if records else 1.0
        records.append({"devices": count, "seconds": seconds, "min_seconds": min(runs), "speedup": speedup,
                        "residual": residual, "batch": batch, "grid": k, "factor": args.factor,
                        "cores": os.cpu_count(), "blas": quorlan.blas_vendor(),
                        "blas_threads": quorlan.blas_threads(), "runs": runs})
        print(f"{count:>7} {seconds:>9.3f} {min(runs):>7.3f} {speedup:>9.2f} {residual:>9.1e}", flush=True)
    RESULTS.mkdir(exist_ok=True)
    with open(RESULTS / "sharding.csv", "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=[k for k in records[0] if k != "runs"], extrasaction="ignore")
        writer.writeheader()
        writer.writerows(records)
    (RESULTS / "sharding.json").write_text(json.dumps(records, indent=2) + "\n")
    print(f"wrote {RESULTS / 'sharding.csv'} and {RESULTS / 'sharding.json'}")
    plot(records, RESULTS / "sharding.png")


if __name__ == "__main__":
    main()
