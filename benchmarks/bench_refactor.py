"""New value arrays on a known pattern: quorlan's CHOLMOD refactorization against raw CHOLMOD in place.

Run on demand (not by the tests):

    .venv/bin/pip install -r benchmarks/requirements.txt     # matplotlib, scikit-sparse, scikit-fem
    .venv/bin/python benchmarks/bench_refactor.py [--quick] [--rounds R]

Every call presents values the numeric cache does not hold: ten value arrays
of one pattern (the matrix scaled by 1.001^i) are presented in turn, more than
the cache keeps, so each call factors (the analysis stays cached). Cases:

  factor        a numeric factorization of the new values: quorlan.logdet under
                jax.jit ("api"), quorlan_cpp.logdet_np ("numpy"), raw
                cholmod_factorize into the same factor ("raw", the floor: the
                ratios are to it), raw cholmod_factorize into a fresh copy of
                the analysis, freed after ("raw copy": what quorlan did before
                it refactored into the storage of the entry its cache
                replaces), and scikit-sparse's Factor.cholesky_inplace;
  factor+solve  the same followed by one solve: quorlan.solve under jax.jit,
                quorlan_cpp.solve_np, raw refactor + cholmod_solve2,
                scikit-sparse's cholesky_inplace + solve.

Each case runs with the default numeric-cache capacity (8) and with capacity 1
(quorlan_cpp.set_num_cache_size(1)): both refactor into replaced storage.
quorlan's ln det includes the pass over the factor's diagonal that raw
CHOLMOD does not make. Times are medians over interleaved rounds
(common.interleaved): quorlan and scikit-sparse timed in Python around the
call, raw CHOLMOD in C around the library calls.

Matrices: 2-D Laplacian 300^2 (n = 90,000), 3-D Laplacian 30^3 (n = 27,000) and
linear elasticity on a 20^3-cell tetrahedral mesh of the unit cube clamped at
x = 0 (n = 26,460, assembled with scikit-fem; a 3-D Laplacian 30^3 with a
different right-hand side stands in without it).

Writes benchmarks/results/refactor.md, .csv, .json and refactor.png.
"""

import argparse
import os
import sys

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import quorlan  # noqa: E402  (first: CHOLMOD's BLAS calls reach the package's BLAS)
import quorlan_cpp  # noqa: E402
import quorlan_ext  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import raw_cholmod  # noqa: E402

try:
    from sksparse.cholmod import cholesky as sks_cholesky
    SKSPARSE_MISSING = None
except ImportError as error:
    sks_cholesky = None
    SKSPARSE_MISSING = f"scikit-sparse not importable ({error}); its column is empty"

SETS = 10  # value arrays presented in turn: more than the default capacity of 8
CAPACITIES = (8, 1)
PEERS = ("api", "numpy", "raw", "raw_copy", "sksparse")

logdet_jit = jax.jit(common.quorlan_logdet(), static_argnums=3)
solve_jit = jax.jit(common.quorlan_solve())


def matrices(quick):
    if quick:
        yield from common.quick_laplacians()
        return
    yield "2-D Laplacian 300^2", common.laplacian(300, 2)
    yield "3-D Laplacian 30^3", common.laplacian(30, 3)
    k = common.elasticity(20)
    if k is None:
        print("scikit-fem is not installed: a 3-D Laplacian 30^3 stands in for the elasticity matrix")
        yield "3-D Laplacian 30^3 (for elasticity)", common.laplacian(30, 3)
    else:
        yield "elasticity (scikit-fem)", k


class Problem:
    """One matrix, its upper-triangle triplets and SETS scaled value arrays of its pattern."""

    def __init__(self, name, a):
        self.name, self.a, self.n = name, a, a.shape[0]
        coo = sp.triu(a).tocoo()
        self.ai = jnp.asarray(coo.row, jnp.int32)
        self.aj = jnp.asarray(coo.col, jnp.int32)
        self.ai_np, self.aj_np = coo.row.astype(np.int32), coo.col.astype(np.int32)
        self.scales = [1.001 ** i for i in range(SETS)]
        # The API and the NumPy entry reach the same numeric cache: each gets value arrays of its own.
        self.values = [jnp.asarray(coo.data * (s * 1.5)) for s in self.scales]
        self.values_np = [coo.data * (s * 2.0) for s in self.scales]
        self.b_np = np.random.default_rng(self.n).standard_normal(self.n)
        self.b = jnp.asarray(self.b_np)


def turn(items):
    """A function returning items[1], items[2], ... around and around."""
    state = {"i": 0}

    def next_item():
        state["i"] = (state["i"] + 1) % len(items)
        return items[state["i"]]
    return next_item


def runners(p, case, raw, sks):
    """name -> run(reps) for one case; every call presents the next value array."""
    n = p.n
    values, values_np = turn(p.values), turn(p.values_np)
    raw_sets = np.stack([raw.upper_values * s for s in p.scales])
    if case == "factor":
        out = {
            "api": common.python_timed(lambda: logdet_jit(p.ai, p.aj, values(), n).block_until_ready()),
            "numpy": common.python_timed(lambda: quorlan_cpp.logdet_np(p.ai_np, p.aj_np, values_np(), n)),
            "raw": lambda reps: list(raw.time_refactors(raw_sets, reps)),
            "raw_copy": lambda reps: list(raw.time_refactors(raw_sets, reps, copy=True)),
        }
    else:
        out = {
            "api": common.python_timed(lambda: solve_jit(p.ai, p.aj, values(), p.b).block_until_ready()),
            "numpy": common.python_timed(lambda: quorlan_cpp.solve_np(p.ai_np, p.aj_np, values_np(), p.b_np, 0)),
            "raw": lambda reps: list(raw.time_refactor_solves(raw_sets, p.b_np, reps)),
        }
    if sks is not None:
        scaled = turn([p.a * s for s in p.scales])
        if case == "factor":
            out["sksparse"] = common.python_timed(lambda: sks.cholesky_inplace(scaled()))
        else:
            out["sksparse"] = common.python_timed(lambda: (sks.cholesky_inplace(scaled()), sks(p.b_np)))
    return out


def check_agreement(p, raw):
    """quorlan's solve of one value array: its residual, and raw CHOLMOD's solve of the same values."""
    v = p.values_np[3]
    x = quorlan_cpp.solve_np(p.ai_np, p.aj_np, v, p.b_np, 0)
    scale = p.scales[3] * 2.0
    residual = np.linalg.norm(p.a * scale @ x - p.b_np) / np.linalg.norm(p.b_np)
    assert residual < 1e-8, f"{p.name}: residual {residual:.2e}"
    raw.time_refactors(np.stack([raw.upper_values * scale]), 1)
    x_raw = raw.solve(p.b_np)
    assert np.allclose(x, x_raw, rtol=1e-9, atol=1e-12), f"{p.name}: quorlan and raw CHOLMOD disagree"


def measure(p, capacity, rounds, budget):
    quorlan_cpp.set_num_cache_size(capacity)
    raw = raw_cholmod.RawFactor(p.a)
    sks = sks_cholesky(p.a) if sks_cholesky is not None else None
    check_agreement(p, raw)
    rows = []
    for case in ("factor", "factor+solve"):
        run = runners(p, case, raw, sks)
        # Compiles the jitted calls and fills the numeric cache, so that every
        # timed call meets a full cache (the state of a long loop of new values).
        for peer in ("api", "numpy"):
            run[peer](SETS)
        before = quorlan_ext.cache_info()["cholmod"]
        times = common.interleaved(run, rounds=rounds, round_budget=budget, slow_call=10.0)
        after = quorlan_ext.cache_info()["cholmod"]
        made = after["factorizations"] - before["factorizations"]
        row = {"matrix": p.name, "n": p.n, "lnz": raw.lnz, "supernodal": raw.is_super,
               "capacity": capacity, "case": case,
               "reused_share": (after["reused_storage"] - before["reused_storage"]) / max(made, 1)}
        floor = times["raw"][0]
        for peer in PEERS:
            if peer in times:
                row[peer + "_ms"] = 1e3 * times[peer][0]
                row[peer + "_calls"] = times[peer][1]
                row[peer + "_ratio"] = times[peer][0] / floor
        rows.append(row)
        print_row(row)
    return rows


HEADER = (f"{'matrix':<28} {'n':>7} {'cap':>3} {'case':<12} {'raw ms':>8} "
          + " ".join(f"{peer + '/raw':>13}" for peer in PEERS if peer != "raw") + f" {'reused':>6}")


def print_row(row):
    ratios = " ".join(f"{row[peer + '_ratio']:>13.3f}" if peer + "_ratio" in row else f"{'-':>13}"
                      for peer in PEERS if peer != "raw")
    print(f"{row['matrix']:<28} {row['n']:>7} {row['capacity']:>3} {row['case']:<12} "
          f"{row['raw_ms']:>8.1f} {ratios} {row['reused_share']:>6.2f}", flush=True)


def write_markdown(rows, facts, path):
    lines = [
        "# New value arrays on a known pattern (benchmarks/bench_refactor.py)",
        "",
        f"{facts['date_utc']}; {facts['cores']} cores, load average {facts['load_average']:.1f} "
        "(shared machine); BLAS that CHOLMOD calls: "
        f"{facts['blas_vendor']}, {facts['system_blas_threads']} thread(s); `import quorlan` first; "
        f"quorlan at {facts['quorlan_commit']}; quorlan.set_threads({facts['quorlan_threads']}).",
        "",
        "Median ms per call and ratio to raw CHOLMOD refactoring in place (lower is better); "
        "`reused` is the share of quorlan's factorizations built in replaced storage.",
        "",
        "| matrix | n | capacity | case | raw ms | api | numpy | raw copy | scikit-sparse | reused |",
        "|---|---:|---:|---|---:|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        def cell(peer):
            return f"{r[peer + '_ratio']:.3f}" if peer + "_ratio" in r else "-"
        lines.append(f"| {r['matrix']} | {r['n']:,} | {r['capacity']} | {r['case']} | {r['raw_ms']:.1f} | "
                     f"{cell('api')} | {cell('numpy')} | {cell('raw_copy')} | {cell('sksparse')} | "
                     f"{r['reused_share']:.2f} |")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def plot(rows, path):
    plt = common.pyplot()
    if plt is None:
        return
    labels = [f"{r['matrix']}\ncap {r['capacity']}, {r['case']}" for r in rows]
    x = np.arange(len(rows))
    shown = [peer for peer in PEERS if peer != "raw"]
    width = 0.8 / len(shown)
    fig, ax = plt.subplots(figsize=(max(8, 1.3 * len(rows)), 5))
    for i, peer in enumerate(shown):
        ax.bar(x + (i - len(shown) / 2 + 0.5) * width,
               [r.get(peer + "_ratio", np.nan) for r in rows], width, label=peer)
    ax.axhline(1.0, color="k", lw=0.8)
    ax.axhline(1.05, color="k", lw=0.8, ls="--", label="goal 1.05")
    ax.set_ylim(0.6, None)  # the ratios sit near 1: the differences matter, not the bars' length
    ax.set_xticks(x, labels, fontsize=7)
    ax.set_ylabel("time / raw CHOLMOD in place")
    ax.set_title("New values on a known pattern (median of interleaved rounds)")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print("wrote", path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="small matrices, few rounds")
    parser.add_argument("--rounds", type=int, default=None, help="interleaved rounds per case")
    parser.add_argument("--threads", type=int, default=1,
                        help="quorlan.set_threads: 1 (the default) compares CHOLMOD's own factorization with raw "
                             "CHOLMOD on one thread; more lets quorlan's parallel kernel take the large matrices")
    args = parser.parse_args()
    rounds = args.rounds or (3 if args.quick else 8)
    budget = 0.3 if args.quick else 1.5
    common.set_private_blas_threads(1)
    quorlan.set_threads(args.threads)
    facts = common.machine_facts()
    facts["quorlan_threads"] = args.threads
    common.print_facts(facts)
    print(f"CHOLMOD {raw_cholmod.cholmod_version()}; {SETS} value arrays in turn; {rounds} rounds")
    if SKSPARSE_MISSING:
        print(SKSPARSE_MISSING)
    print(HEADER)
    rows = []
    try:
        for name, a in matrices(args.quick):
            p = Problem(name, a)
            for capacity in CAPACITIES:
                rows += measure(p, capacity, rounds, budget)
            quorlan_cpp.clear_cache()
    finally:
        quorlan_cpp.set_num_cache_size(8)
    facts["load_average_end"] = os.getloadavg()[0]
    stem = "refactor" + ("_quick" if args.quick else "")
    paths = common.write_table(rows, facts, stem)
    md = os.path.join(common.RESULTS, stem + ".md")
    write_markdown(rows, facts, md)
    print("wrote", ", ".join(paths + (md,)))
    plot(rows, os.path.join(common.RESULTS, stem + ".png"))


if __name__ == "__main__":
    main()
