"""Resident memory of loops that make a factor of new values at every step, against quorlan.solve.

Run on demand:  .venv/bin/python benchmarks/bench_factor_memory.py [--steps S] [--grid K] [--grid3 K3]

Each loop runs in a child process of its own, for CHOLMOD, KLU and UMFPACK,
on the 2-D Laplacian of a K x K grid (default 100: n = 10,000) with the
values of step t scaled by 1 + t / steps (new values every step):

- solve:        x = quorlan.solve(A_t, b), the reference;
- eager:        f = quorlan.cholesky(A_t) (quorlan.lu), x = f.solve(b);
- jit_returned: f = jax.jit(quorlan.cholesky)(A_t), x = f.solve(b);
- jit_inside:   x = jax.jit(lambda A, b: quorlan.cholesky(A).solve(b))(A_t, b);
- scan_inside:  ten steps per jitted lax.scan, each making and using a factor;
- vmap_inside:  jax.jit(jax.vmap(...)) over two value arrays per step;
- solve_scan, solve_vmap: the last two with quorlan.solve in place of the factor.

A child prints its resident set (/proc/self/statm) every steps / 20 steps;
a loop passes when it ends within 1.2 times the final RSS of the same loop
written with quorlan.solve (solve_scan, solve_vmap, or solve for the others).

Then the byte bound on a 3-D Laplacian of a K3^3 grid (default 40): eight
value arrays solved with CHOLMOD with no bound and with
quorlan.set_cache_limit(about two factorizations), reporting the RSS and
quorlan.cache_info() after each.

Writes benchmarks/results/factor_memory.csv and .json, and factor_memory.png
when matplotlib is installed.
"""

import argparse
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import common

FORMS = ["solve", "eager", "jit_returned", "jit_inside", "solve_scan", "scan_inside", "solve_vmap", "vmap_inside"]
# The loop with quorlan.solve each form is measured against: the same scan or vmap, else the jitted solve.
REFERENCE = {"scan_inside": "solve_scan", "vmap_inside": "solve_vmap"}
SOLVERS = ["cholmod", "klu", "umfpack"]
LIMIT = 1.2

CHILD = r'''
import gc, json, os, sys
import jax
jax.config.update("jax_enable_x64", True)
import jax.numpy as jnp, numpy as np, scipy.sparse as sp
import quorlan

solver, form, steps, k = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
lap = sp.coo_matrix(sp.kron(t, sp.identity(k)) + sp.kron(sp.identity(k), t))
if solver == "cholmod":
    keep = lap.row <= lap.col
    rows, cols, data = lap.row[keep], lap.col[keep], lap.data[keep]
else:
    rows, cols, data = lap.row, lap.col, lap.data + 0.1 * (lap.col > lap.row)  # not symmetric
rows, cols, n = rows.astype(np.int32), cols.astype(np.int32), k * k
b = jnp.ones(n)


def matrix(v):
    return quorlan.from_triplets(rows, cols, v, n)


def factor(A):
    return quorlan.cholesky(A) if solver == "cholmod" else quorlan.lu(A, solver=solver)


def solve(A, b):
    return quorlan.solve(A, b, solver=solver)


jit_factor = jax.jit(factor)
jit_inside = jax.jit(lambda v, b: factor(matrix(v)).solve(b))
by_factor = lambda v, b: factor(matrix(v)).solve(b)
by_solve = lambda v, b: solve(matrix(v), b)
scan_of = lambda one: jax.jit(lambda vs, b: jax.lax.scan(lambda c, v: (c, one(v, b)), 0.0, vs)[1])
vmap_of = lambda one: jax.jit(jax.vmap(one, (0, None)))
scans = {"scan_inside": scan_of(by_factor), "solve_scan": scan_of(by_solve)}
vmaps = {"vmap_inside": vmap_of(by_factor), "solve_vmap": vmap_of(by_solve)}
jit_solve = jax.jit(lambda v, b: solve(matrix(v), b))


def values(step):
    return jnp.asarray(data * (1.0 + step / steps))


def run(step):
    if form == "solve":
        return jit_solve(values(step), b)
    if form == "eager":
        return factor(matrix(values(step))).solve(b)
    if form == "jit_returned":
        return jit_factor(matrix(values(step))).solve(b)
    if form == "jit_inside":
        return jit_inside(values(step), b)
    if form in scans:
        return scans[form](jnp.stack([values(step + i / 10) for i in range(10)]), b)
    return vmaps[form](jnp.stack([values(step), values(step + 0.5)]), b)


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


every = max(1, steps // 20)
stride = 10 if form in scans else 1
for step in range(0, steps, stride):
    x = run(step)
    if step % every < stride or step + stride >= steps:
        x.block_until_ready()
        info = quorlan.cache_info()[solver]
        print(json.dumps({"step": step + stride, "rss": rss(), "held": info["held"], "cached": info["cached"],
                          "factorizations": info["factorizations"]}), flush=True)
'''

BOUND_CHILD = r'''
import json, os, sys
import jax
jax.config.update("jax_enable_x64", True)
import jax.numpy as jnp, numpy as np, scipy.sparse as sp
import quorlan

k, bounded = int(sys.argv[1]), sys.argv[2] == "bounded"
t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
e = sp.identity(k)
lap = sp.coo_matrix(sp.kron(sp.kron(t, e), e) + sp.kron(sp.kron(e, t), e) + sp.kron(sp.kron(e, e), t))
keep = lap.row <= lap.col
rows, cols, data, n = lap.row[keep].astype(np.int32), lap.col[keep].astype(np.int32), lap.data[keep], k ** 3
b = jnp.ones(n)
solve = jax.jit(lambda v, b: quorlan.solve(quorlan.from_triplets(rows, cols, v, n), b))


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


for i in range(8):
    solve(jnp.asarray(data * (1.0 + i / 8)), b).block_until_ready()
    info = quorlan.cache_info()["cholmod"]
    if i == 0 and bounded:
        quorlan.set_cache_limit(int(2.5 * info["cached_bytes"]), solver="cholmod")
    info = quorlan.cache_info()["cholmod"]
    print(json.dumps({"array": i + 1, "rss": rss(), "cached": info["cached"], "cached_bytes": info["cached_bytes"],
                      "max_bytes": info["max_bytes"]}), flush=True)
'''


def child(code, *args):
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    return [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]


def mb(b):
    return b / 2**20


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=10_000)
    parser.add_argument("--grid", type=int, default=100)
    parser.add_argument("--grid3", type=int, default=40)
    parser.add_argument("--jobs", type=int, default=3, help="children at once")
    args = parser.parse_args()
    facts = common.machine_facts()
    common.print_facts(facts)
    print(f"{args.steps} steps, 2-D grid {args.grid}^2 (n = {args.grid ** 2})")

    jobs = [(s, f) for s in SOLVERS for f in FORMS]
    with ThreadPoolExecutor(args.jobs) as pool:
        traces = dict(zip(jobs, pool.map(lambda job: child(CHILD, *job, args.steps, args.grid), jobs)))

    rows = []
    print(f"{'solver':8} {'form':13} {'RSS start MB':>12} {'RSS end MB':>10} {'÷ its solve loop':>16} {'held':>5} ok")
    for solver, form in jobs:
        trace = traces[(solver, form)]
        reference = traces[(solver, REFERENCE.get(form, "solve"))][-1]["rss"]
        ratio = trace[-1]["rss"] / reference  # the reference loops against the plain solve loop
        for point in trace:
            rows.append({"case": "loop", "solver": solver, "form": form, **point})
        verdict = "ref" if form.startswith("solve") else ("yes" if ratio <= LIMIT else "NO")
        print(f"{solver:8} {form:13} {mb(trace[0]['rss']):12.1f} {mb(trace[-1]['rss']):10.1f} {ratio:16.3f} "
              f"{trace[-1]['held']:5d} {verdict}")

    print(f"\nbyte bound: CHOLMOD, 3-D grid {args.grid3}^3 (n = {args.grid3 ** 3}), eight value arrays")
    bound_traces = {kind: child(BOUND_CHILD, args.grid3, kind) for kind in ("unbounded", "bounded")}
    print(f"{'bound':10} {'arrays':>6} {'RSS MB':>8} {'cached':>6} {'cached MB':>9} {'bound MB':>8}")
    for kind, trace in bound_traces.items():
        for point in trace:
            rows.append({"case": "bound", "solver": "cholmod", "form": kind, **point})
            print(f"{kind:10} {point['array']:6d} {mb(point['rss']):8.1f} {point['cached']:6d} "
                  f"{mb(point['cached_bytes']):9.1f} {mb(point['max_bytes']):8.1f}")

    csv_path, json_path = common.write_table(rows, facts, "factor_memory")
    print(f"\nwrote {csv_path} and {json_path}")
    plt = common.pyplot()
    if plt is None:
        return
    fig, axes = plt.subplots(1, 4, figsize=(20, 4.5))
    for ax, solver in zip(axes, SOLVERS):
        for form in FORMS:
            trace = traces[(solver, form)]
            ax.plot([p["step"] for p in trace], [mb(p["rss"]) for p in trace], marker=".", label=form)
        ax.set(title=f"{solver}, n = {args.grid ** 2}", xlabel="step", ylabel="RSS (MB)")
        ax.legend(fontsize=8)
    for kind, trace in bound_traces.items():
        axes[3].plot([p["array"] for p in trace], [mb(p["rss"]) for p in trace], marker="o", label=kind)
    axes[3].set(title=f"CHOLMOD 3-D {args.grid3}^3: byte bound", xlabel="value arrays solved", ylabel="RSS (MB)")
    axes[3].legend(fontsize=8)
    fig.tight_layout()
    png = os.path.join(common.RESULTS, "factor_memory.png")
    fig.savefig(png, dpi=110)
    print(f"wrote {png}")


if __name__ == "__main__":
    main()
