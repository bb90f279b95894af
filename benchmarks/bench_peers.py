"""quorlan's CHOLMOD path against raw CHOLMOD, scikit-sparse, SciPy and JAX, in one run.

Run on demand (not by the tests):

    .venv/bin/pip install -r benchmarks/requirements.txt     # matplotlib, scikit-sparse
    .venv/bin/python benchmarks/bench_peers.py [--quick] [--max-call SECONDS]

Matrices: 2-D Laplacians on k x k grids (n up to 10^6) and 3-D Laplacians on
k x k x k grids (n up to 125,000: the fill of 3-D problems grows as n^(4/3),
and 60^3 already takes ~10 s per factorization on one core). b is random.

Cases, per matrix (each peer solves the same matrices with the same b):
  solve     the same matrix again: quorlan's cache hit (jax.jit of quorlan.solve
            with unchanged values) against raw cholmod_solve2 on a factor made
            once, scikit-sparse's Factor(b) and SciPy's factorized(A)(b); the
            bare solve_f64 custom call under jax.jit is timed too ("call");
  refactor  new values on the same pattern, then a solve: quorlan's numeric
            cache misses (analysis cached), raw cholmod_factorize + solve on the
            kept analysis, scikit-sparse's cholesky_inplace + solve, SciPy's
            splu(A).solve(b) and JAX's spsolve (both factor from scratch: they
            keep nothing between calls);
  analyse   a pattern not seen before (quorlan's caches cleared before each call):
            assembly, analysis, factorization and solve, against raw
            cholmod_analyze + cholmod_factorize + solve and scikit-sparse's
            cholesky(A)(b). SciPy and JAX do the same work as in "refactor";
            their times there apply.
  batch16   log-determinants of 16 new value arrays of one 2-D pattern: one
            jax.vmap of quorlan.logdet (one batched custom call) against 16
            separate quorlan.logdet calls, 16 raw refactors, 16 scikit-sparse
            cholesky_inplace + logdet, and 16 SciPy splu + sum of log|diag U|.

"raw" is benchmarks/raw_cholmod.c, compiled at run time and called through
ctypes in this process: same libcholmod, same BLAS, same BLAS thread count,
same CHOLMOD settings (automatic supernodal choice, final LL'); it times the
library calls in C. The ratio columns are quorlan's time divided by the
peer's: below 1 means quorlan is faster. Each time is the median of calls made
in alternating rounds over all peers, so that the shared machine's changing
load falls on all of them alike. For the solve case the ratios to raw CHOLMOD
are also measured "paired": the median ratio of back-to-back calls, which
holds up better than a ratio of medians when the load changes quickly. A peer whose call is predicted (from the
previous size) to exceed --max-call seconds is skipped at that size, saying so.

Writes benchmarks/results/peers.csv, peers.json and peers.png.
"""

import argparse
import gc
import os
import statistics
import sys

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402
from jax.experimental.sparse.linalg import spsolve as jax_spsolve  # noqa: E402

import quorlan  # noqa: E402  (loads libcholmod and the system BLAS first)
import quorlan_cpp  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import raw_cholmod  # noqa: E402

try:
    from sksparse.cholmod import cholesky as sks_cholesky
    SKSPARSE_MISSING = None
except ImportError as error:
    sks_cholesky = None
    SKSPARSE_MISSING = f"scikit-sparse not importable ({error}); its columns are skipped"

PEERS = ("raw", "sksparse", "scipy", "jax")
SKIPPABLE = ("scipy", "jax")  # the CHOLMOD-based peers always run: they are the comparison
SIZES = {2: (100, 200, 300, 500, 1000), 3: (20, 30, 40, 50)}
QUICK_SIZES = {2: (50, 100, 150), 3: (10, 20)}
BATCH_GRIDS, QUICK_BATCH_GRIDS = (120,), (50,)
BATCH = 16
DEFAULT_CACHE = 8

solve_jit = jax.jit(common.quorlan_solve())
call_jit = jax.jit(common.quorlan_solve_call())


class Problem:
    """One Laplacian with the inputs every peer needs, and four more value sets of its pattern."""

    def __init__(self, dim, k):
        self.dim, self.k = dim, k
        self.a = common.laplacian(k, dim)
        self.n = self.a.shape[0]
        coo = sp.triu(self.a).tocoo()
        self.ai = jnp.asarray(coo.row, jnp.int32)
        self.aj = jnp.asarray(coo.col, jnp.int32)
        self.ax = jnp.asarray(coo.data)
        self.nnz_upper = coo.nnz
        self.b_np = np.random.default_rng(k).standard_normal(self.n)
        self.b = jnp.asarray(self.b_np)
        # Uniformly scaled copies: same pattern, same ordering, still SPD.
        self.scales = [1.0 + 0.01 * (i + 1) for i in range(4)]

    def scaled_matrices(self):
        if not hasattr(self, "_scaled"):
            self._scaled = [self.a * s for s in self.scales]
        return self._scaled

    @property
    def label(self):
        return f"{self.k}^{self.dim}"


def rotating(items):
    state = {"i": 0}

    def next_item():
        state["i"] += 1
        return items[state["i"] % len(items)]
    return next_item


# ----------------------------------------------------------------------------
# Runners: run(reps) -> seconds per call
# ----------------------------------------------------------------------------

def quorlan_runners(p):
    values = [p.ax * s for s in p.scales]
    fresh = rotating(values)

    def analyse(reps):
        times = []
        for _ in range(reps):
            quorlan_cpp.clear_cache()
            times += common.python_timed(lambda: solve_jit(p.ai, p.aj, p.ax, p.b).block_until_ready())(1)
        return times

    return {
        "solve": common.python_timed(lambda: solve_jit(p.ai, p.aj, p.ax, p.b).block_until_ready()),
        "solve_call": common.python_timed(lambda: call_jit(p.ai, p.aj, p.ax, p.b).block_until_ready()),
        "refactor": common.python_timed(lambda: solve_jit(p.ai, p.aj, fresh(), p.b).block_until_ready()),
        "analyse": analyse,
    }


def raw_runners(p, factor):
    sets = np.stack([factor.upper_values * s for s in p.scales])

    def analyse(reps):
        times = []
        for _ in range(reps):
            g = raw_cholmod.RawFactor(p.a)
            times.append(g.analyse_seconds + g.factor_seconds + float(g.time_solves(p.b_np, 1)[0]))
            del g
        return times

    return {
        "solve": lambda reps: list(factor.time_solves(p.b_np, reps)),
        "refactor": lambda reps: list(factor.time_refactor_solves(sets, p.b_np, reps)),
        "analyse": analyse,
    }


def sksparse_runners(p, factor):
    fresh = rotating(p.scaled_matrices())

    def refactor():
        factor.cholesky_inplace(fresh())
        factor(p.b_np)

    return {
        "solve": common.python_timed(lambda: factor(p.b_np)),
        "refactor": common.python_timed(refactor),
        "analyse": common.python_timed(lambda: sks_cholesky(p.a)(p.b_np)),
    }


def scipy_runners(p, lu_solve):
    fresh = rotating(p.scaled_matrices())
    return {
        "solve": common.python_timed(lambda: lu_solve(p.b_np)),
        "refactor": common.python_timed(lambda: spla.splu(fresh()).solve(p.b_np)),
    }


def jax_runners(p):
    csr = [m.tocsr() for m in p.scaled_matrices()]
    data = [jnp.asarray(m.data) for m in csr]
    indices, indptr = jnp.asarray(csr[0].indices, jnp.int32), jnp.asarray(csr[0].indptr, jnp.int32)
    call = jax.jit(jax_spsolve)
    fresh = rotating(data)
    return {"refactor": common.python_timed(lambda: call(fresh(), indices, indptr, p.b).block_until_ready())}


# ----------------------------------------------------------------------------
# One matrix
# ----------------------------------------------------------------------------

class Skipper:
    """Predicts a peer's next call from its last one and skips it past the --max-call limit."""

    def __init__(self, max_call):
        self.max_call = max_call
        self.last = {}

    def predict(self, peer, dim, case, n):
        if (peer, dim, case) not in self.last:
            return None
        n0, t0 = self.last[(peer, dim, case)]
        growth = 1.5 if dim == 2 else 2.0  # factorization work of nested dissection orderings
        return t0 * (n / n0) ** growth

    def allowed(self, peer, dim, case, n):
        predicted = self.predict(peer, dim, case, n)
        return predicted is None or predicted <= self.max_call, predicted

    def record(self, peer, dim, case, n, seconds):
        self.last[(peer, dim, case)] = (n, seconds)


def residual(a, x, b):
    return float(np.linalg.norm(a @ np.asarray(x) - b) / np.linalg.norm(b))


def check_solutions(p, raw_factor, sks_factor, lu_solve):
    """Every peer's solve must be right before its time means anything."""
    xs = {"quorlan": solve_jit(p.ai, p.aj, p.ax, p.b), "raw": raw_factor.solve(p.b_np)}
    if sks_factor is not None:
        xs["sksparse"] = sks_factor(p.b_np)
    if lu_solve is not None:
        xs["scipy"] = lu_solve(p.b_np)
    for name, x in xs.items():
        r = residual(p.a, x, p.b_np)
        if not r < 1e-8:
            print(f"  WARNING: {name} relative residual {r:.2e} at {p.label}")


def bench_matrix(p, args, skipper):
    """Rows (one per case) for one matrix; each printed as soon as it is measured."""
    raw_factor = raw_cholmod.RawFactor(p.a)
    sks_factor = sks_cholesky(p.a) if sks_cholesky else None
    lu_allowed, _ = skipper.allowed("scipy", p.dim, "refactor", p.n)
    lu_solve = spla.factorized(p.a) if lu_allowed else None
    check_solutions(p, raw_factor, sks_factor, lu_solve)

    ours = quorlan_runners(p)
    runners = {"quorlan": ours, "call": {"solve": ours.pop("solve_call")}, "raw": raw_runners(p, raw_factor)}
    if sks_factor is not None:
        runners["sksparse"] = sksparse_runners(p, sks_factor)
    runners["scipy"] = scipy_runners(p, lu_solve)
    runners["jax"] = jax_runners(p)

    rows = []
    for case in ("solve", "refactor", "analyse"):
        if case == "refactor":
            quorlan_cpp.set_num_cache_size(1)  # every new value array a fresh factorization
        chosen, notes = {}, []
        for peer, cases in runners.items():
            if case not in cases or (peer == "scipy" and case == "solve" and lu_solve is None):
                continue
            ok, predicted = skipper.allowed(peer, p.dim, case, p.n) if peer in SKIPPABLE else (True, None)
            if ok:
                chosen[peer] = cases[case]
            else:
                notes.append(f"{peer} skipped: predicted {predicted:.0f} s per call > --max-call "
                             f"{args.max_call:.0f} s")
        times = common.interleaved(chosen, args.rounds, args.round_budget)
        quorlan_cpp.set_num_cache_size(DEFAULT_CACHE)
        for peer, (seconds, _) in times.items():
            skipper.record(peer, p.dim, case, p.n, seconds)
        row = make_row(p, raw_factor, case, times, notes, rows)
        if case == "solve":
            row["paired_call_raw"] = paired_ratio(runners["call"]["solve"], runners["raw"]["solve"],
                                                  times["raw"][0], args.pair_budget)
            row["paired_quorlan_raw"] = paired_ratio(runners["quorlan"]["solve"], runners["raw"]["solve"],
                                                     times["raw"][0], args.pair_budget)
        print_row(row)
        rows.append(row)
    del raw_factor, sks_factor, lu_solve, runners
    quorlan_cpp.clear_cache()
    gc.collect()
    return rows


def paired_ratio(ours, theirs, seconds, budget):
    """Median of time ratios of back-to-back calls (alternating which goes first).

    Adjacent calls see nearly the same machine load, so on a shared machine this
    estimates a ratio near 1 better than the ratio of two medians does.
    """
    pairs = int(min(200, max(11, budget / (2 * seconds))))
    ratios = []
    for i in range(pairs):
        if i % 2:
            b, a = theirs(1)[0], ours(1)[0]
        else:
            a, b = ours(1)[0], theirs(1)[0]
        ratios.append(a / b)
    return statistics.median(ratios)


def make_row(p, raw_factor, case, times, notes, earlier):
    row = {"dim": p.dim, "k": p.k, "n": p.n, "nnz_upper": p.nnz_upper, "nnz_L": int(raw_factor.lnz),
           "supernodal": raw_factor.is_super, "case": case}
    ours = times["quorlan"][0]
    row["quorlan_ms"], row["quorlan_calls"] = ours * 1e3, times["quorlan"][1]
    for peer in PEERS:
        if peer in times:
            row[f"{peer}_ms"], row[f"{peer}_calls"] = times[peer][0] * 1e3, times[peer][1]
        elif case == "analyse" and peer in ("scipy", "jax"):
            # They factor from scratch in every call: the refactor times are their analyse times.
            same = next((r for r in earlier if r["case"] == "refactor"), {})
            row[f"{peer}_ms"], row[f"{peer}_calls"] = same.get(f"{peer}_ms"), same.get(f"{peer}_calls")
        else:
            row[f"{peer}_ms"], row[f"{peer}_calls"] = None, 0
        peer_ms = row[f"{peer}_ms"]
        row[f"ratio_{peer}"] = ours * 1e3 / peer_ms if peer_ms else None
    if "call" in times:
        row["call_ms"], row["call_calls"] = times["call"][0] * 1e3, times["call"][1]
        row["ratio_call_raw"] = row["call_ms"] / row["raw_ms"]
    row["notes"] = "; ".join(notes)
    return row


# ----------------------------------------------------------------------------
# Batched log-determinants
# ----------------------------------------------------------------------------

def bench_batch(k, args):
    p = Problem(2, k)
    raw_factor = raw_cholmod.RawFactor(p.a)
    # Two batches of distinct value arrays alternate, with a numeric cache of one:
    # every element of every call is a new factorization.
    scale_sets = [[1.0 + 0.001 * (j + 1 + BATCH * r) for j in range(BATCH)] for r in range(2)]
    batches = [jnp.stack([p.ax * s for s in scales]) for scales in scale_sets]
    singles = [[p.ax * s for s in scales] for scales in scale_sets]
    n = p.n
    logdet = common.quorlan_logdet()
    vmapped = jax.jit(jax.vmap(lambda v: logdet(p.ai, p.aj, v, n)))
    single = jax.jit(lambda v: logdet(p.ai, p.aj, v, n))
    next_batch, next_singles = rotating(batches), rotating(singles)

    def loop():
        jax.block_until_ready([single(v) for v in next_singles()])

    raw_sets = np.stack([raw_factor.upper_values * s for s in scale_sets[0]])
    full = [[p.a * s for s in scales] for scales in scale_sets]
    next_full = rotating(full)
    runners = {
        "quorlan": common.python_timed(lambda: vmapped(next_batch()).block_until_ready()),
        "quorlan_loop": common.python_timed(loop),
        "raw": lambda reps: [float(np.sum(raw_factor.time_refactor_solves(raw_sets, p.b_np, BATCH)))
                             for _ in range(reps)],
    }
    if sks_cholesky:
        sks_factor = sks_cholesky(p.a)

        def sks_loop():
            for m in next_full():
                sks_factor.cholesky_inplace(m)
                sks_factor.logdet()
        runners["sksparse"] = common.python_timed(sks_loop)

    def scipy_loop():
        for m in next_full():
            np.sum(np.log(np.abs(spla.splu(m).U.diagonal())))
    runners["scipy"] = common.python_timed(scipy_loop)

    check = np.asarray(vmapped(batches[0]))
    expected = np.array([(sks_cholesky(m).logdet() if sks_cholesky else
                          np.sum(np.log(np.abs(spla.splu(m).U.diagonal())))) for m in full[0]])
    if not np.allclose(check, expected, rtol=1e-10):
        print(f"  WARNING: vmapped log-determinants differ from the peer's at {k}^2")

    quorlan_cpp.set_num_cache_size(1)
    times = common.interleaved(runners, args.rounds, args.round_budget)
    quorlan_cpp.set_num_cache_size(DEFAULT_CACHE)
    ours = times["quorlan"][0]
    row = {"dim": 2, "k": k, "n": p.n, "nnz_upper": p.nnz_upper, "nnz_L": int(raw_factor.lnz),
           "supernodal": raw_factor.is_super, "case": f"batch{BATCH}",
           "quorlan_ms": ours * 1e3, "quorlan_calls": times["quorlan"][1]}
    for peer in ("quorlan_loop",) + PEERS:
        if peer in times:
            row[f"{peer}_ms"], row[f"{peer}_calls"] = times[peer][0] * 1e3, times[peer][1]
            row[f"ratio_{peer}"] = ours / times[peer][0]
        else:
            row[f"{peer}_ms"], row[f"{peer}_calls"], row[f"ratio_{peer}"] = None, 0, None
    row["notes"] = ("raw: 16 refactor + solve; jax: spsolve has no log-determinant"
                    + ("" if sks_cholesky else "; sksparse not installed"))
    print_row(row)
    quorlan_cpp.clear_cache()
    return row


# ----------------------------------------------------------------------------
# Output
# ----------------------------------------------------------------------------

HEADER = (f"{'grid':>7} {'n':>8} {'case':9} {'quorlan ms':>11} {'raw ms':>9} {'q/raw':>6} "
          f"{'sks ms':>9} {'q/sks':>6} {'scipy ms':>10} {'q/scipy':>7} {'jax ms':>9} {'q/jax':>6}")


def _cell(value, width, digits):
    return f"{value:{width}.{digits}f}" if value is not None else f"{'-':>{width}}"


def print_row(row):
    line = (f"{str(row['k']) + '^' + str(row['dim']):>7} {row['n']:8d} {row['case']:9} "
            f"{row['quorlan_ms']:11.3f} "
            f"{_cell(row['raw_ms'], 9, 3)} {_cell(row['ratio_raw'], 6, 2)} "
            f"{_cell(row['sksparse_ms'], 9, 3)} {_cell(row['ratio_sksparse'], 6, 2)} "
            f"{_cell(row['scipy_ms'], 10, 2)} {_cell(row['ratio_scipy'], 7, 3)} "
            f"{_cell(row['jax_ms'], 9, 2)} {_cell(row['ratio_jax'], 6, 3)}")
    if row["case"].startswith("batch"):
        line += f"   loop {row['quorlan_loop_ms']:.2f} ms, vmap/loop {row['ratio_quorlan_loop']:.3f}"
    if row.get("call_ms") is not None:
        line += (f"   bare custom call {row['call_ms']:.3f} ms, call/raw {row['ratio_call_raw']:.3f};"
                 f" paired: call/raw {row['paired_call_raw']:.3f}, quorlan/raw {row['paired_quorlan_raw']:.3f}")
    print(line + (f"   [{row['notes']}]" if row.get("notes") and not row["case"].startswith("batch") else ""),
          flush=True)


def plot(rows, path):
    plt = common.pyplot()
    if plt is None:
        return None
    cases = ("solve", "refactor", "analyse")
    fig, axes = plt.subplots(2, 2, figsize=(12, 9))
    colors = {"quorlan": "C0", "raw": "C1", "sksparse": "C2", "scipy": "C3", "jax": "C4"}
    for ax, case in zip(axes.flat, cases):
        for peer, color in colors.items():
            for dim, style in ((2, "-o"), (3, "--s")):
                pts = [(r["n"], r[f"{peer}_ms"]) for r in rows
                       if r["case"] == case and r["dim"] == dim and r.get(f"{peer}_ms")]
                if pts:
                    ax.plot(*zip(*pts), style, color=color, label=f"{peer} {dim}-D", markersize=4)
        ax.set(xscale="log", yscale="log", xlabel="n", ylabel="ms per call (median)", title=case)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7, ncol=2)
    ax = axes.flat[3]
    for case, color in (("solve", "C0"), ("refactor", "C5"), ("analyse", "C6")):
        for dim, style in ((2, "-o"), (3, "--s")):
            pts = [(r["n"], r["ratio_raw"]) for r in rows if r["case"] == case and r["dim"] == dim]
            if pts:
                ax.plot(*zip(*pts), style, color=color, label=f"{case} {dim}-D", markersize=4)
    ax.axhline(1.05, color="k", linewidth=0.8, linestyle=":", label="1.05")
    ax.set(xscale="log", xlabel="n", ylabel="quorlan / raw CHOLMOD", title="quorlan over raw CHOLMOD")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7)
    fig.suptitle("quorlan (CHOLMOD through jax.jit) against its peers, Laplacians, one BLAS thread")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def markdown_table(path):
    import json
    with open(path) as f:
        saved = json.load(f)
    def cell(v, digits):
        return f"{v:.{digits}f}" if v is not None else "-"
    def with_pair(ratio, paired):
        return cell(ratio, 2) + (f" ({paired:.2f})" if paired is not None else "")
    lines = ["| grid | n | case | quorlan ms | ÷ raw (paired) | ÷ scikit-sparse | ÷ SciPy | ÷ JAX spsolve "
             "| bare call ÷ raw (paired) |",
             "|---|---:|---|---:|---:|---:|---:|---:|---:|"]
    for r in saved["rows"]:
        case = r["case"] + (f" (vmap ÷ loop {r['ratio_quorlan_loop']:.2f})" if r["case"].startswith("batch") else "")
        call = with_pair(r.get("ratio_call_raw"), r.get("paired_call_raw")) if r.get("call_ms") else "-"
        lines.append(f"| {r['k']}^{r['dim']} | {r['n']:,} | {case} | {cell(r['quorlan_ms'], 2)} | "
                     f"{with_pair(r['ratio_raw'], r.get('paired_quorlan_raw'))} | "
                     f"{cell(r['ratio_sksparse'], 2)} | {cell(r['ratio_scipy'], 3)} | "
                     f"{cell(r['ratio_jax'], 3)} | {call} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes only (about a minute)")
    parser.add_argument("--max-call", type=float, default=10.0,
                        help="skip a peer whose call is predicted to take longer (seconds)")
    parser.add_argument("--rounds", type=int, default=5, help="alternating measurement rounds")
    parser.add_argument("--round-budget", type=float, default=0.25,
                        help="seconds of calls per peer per round")
    parser.add_argument("--pair-budget", type=float, default=3.0,
                        help="seconds of back-to-back quorlan/raw solve pairs per matrix")
    parser.add_argument("--out", default="peers", help="file stem under benchmarks/results/")
    parser.add_argument("--table", action="store_true",
                        help="print the saved results as a Markdown table instead of measuring")
    args = parser.parse_args()
    if args.table:
        print(markdown_table(os.path.join(common.RESULTS, args.out + ".json")))
        return

    common.set_private_blas_threads(1)
    facts = common.machine_facts()
    facts["cholmod"] = raw_cholmod.cholmod_version()
    facts["scikit_sparse"] = _version("scikit-sparse")
    common.print_facts(facts)
    print(f"CHOLMOD {facts['cholmod']}; scikit-sparse {facts['scikit_sparse'] or 'not installed'}")
    if SKSPARSE_MISSING:
        print(SKSPARSE_MISSING)
    print("JAX's spsolve on CPU: a host callback into scipy.sparse.linalg.spsolve (SuperLU), "
          "factoring on every call")
    print(f"times: median over {args.rounds} alternating rounds; ratio = quorlan / peer "
          "(below 1: quorlan faster)\n")
    print(HEADER)

    sizes = QUICK_SIZES if args.quick else SIZES
    skipper = Skipper(args.max_call)
    rows = []
    for dim in (2, 3):
        for k in sizes[dim]:
            rows += bench_matrix(Problem(dim, k), args, skipper)
            common.write_table(rows, facts, args.out)  # a partial table survives an interrupted run
    for k in (QUICK_BATCH_GRIDS if args.quick else BATCH_GRIDS):
        rows.append(bench_batch(k, args))
    facts["load_average_end"] = os.getloadavg()[0]
    csv_path, json_path = common.write_table(rows, facts, args.out)
    png = plot(rows, os.path.join(common.RESULTS, args.out + ".png"))
    print(f"\nload average at the end {facts['load_average_end']:.1f}")
    print("wrote", csv_path, json_path, png or "")


def _version(dist):
    from importlib import metadata
    try:
        return metadata.version(dist)
    except metadata.PackageNotFoundError:
        return None


if __name__ == "__main__":
    main()
