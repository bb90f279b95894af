"""CHOLMOD's own one-thread factorization with its OpenMP teams of one run in place, and through libgomp.

Run on demand (one quiet core is enough):
  taskset -c 6 .venv/bin/python benchmarks/bench_openmp_teams.py [--quick] [--rounds R]

CHOLMOD's supernodal factorization opens an OpenMP region per supernode.
A call that gets one thread (the default for every CHOLMOD call) makes
teams of one, which quorlan runs on the calling thread
(quorlan_ext.set_openmp_in_place(True), on at load); off, every region goes
to libgomp, as in any other program that calls the same libcholmod. New
value arrays of one pattern, so every call factors (the analysis cached):

  quorlan       quorlan_cpp.logdet_np (triplets to CSC, factorization, ln det)
  raw CHOLMOD   cholmod_factorize in place (benchmarks/raw_cholmod.c)

each with the setting on ("in place") and off ("libgomp"), in interleaved
rounds (common.interleaved), medians. The raw helper shares this process's
libcholmod, so the setting reaches it too: its "libgomp" column is CHOLMOD
as any program calling it gets it. quorlan.set_threads(1): CHOLMOD's path,
not the parallel kernel. Prints each row as it finishes and writes
results/openmp_teams.csv, .json and .md.
"""

import argparse
import os
import sys

import numpy as np
import scipy.sparse as sp

import quorlan  # first: CHOLMOD's BLAS calls reach the package's BLAS
import quorlan_cpp
import quorlan_ext

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import raw_cholmod  # noqa: E402

CASES = ("quorlan in place", "quorlan libgomp", "raw in place", "raw libgomp")


def matrices(quick):
    if quick:
        yield from common.quick_laplacians()
        return
    yield "2-D Laplacian 300^2", common.laplacian(300, 2)
    yield "2-D Laplacian 1000^2", common.laplacian(1000, 2)
    yield "3-D Laplacian 30^3", common.laplacian(30, 3)
    yield "3-D Laplacian 50^3", common.laplacian(50, 3)
    k = common.elasticity(20)
    if k is not None:
        yield "elasticity (scikit-fem)", k


def runners(a):
    upper = sp.triu(sp.csc_matrix(a)).tocsc()
    upper.sort_indices()
    coo = upper.tocoo()  # column order: the order of upper.data
    ai, aj, n = coo.row.astype(np.int32), coo.col.astype(np.int32), a.shape[0]
    raw = raw_cholmod.RawFactor(upper)
    scale = iter(1.0 + 1e-4 * np.arange(1, 10**7))
    quorlan_cpp.logdet_np(ai, aj, upper.data, n)  # the analysis

    def with_setting(in_place, run):
        def runner(reps):
            quorlan_ext.set_openmp_in_place(in_place)
            try:
                return run(reps)
            finally:
                quorlan_ext.set_openmp_in_place(True)
        return runner

    def quorlan_run(reps):
        out = []
        for _ in range(reps):
            values = upper.data * next(scale)
            out += common.python_timed(lambda: quorlan_cpp.logdet_np(ai, aj, values, n))(1)
        return out

    def raw_run(reps):
        return list(raw.time_refactors(upper.data[None, :] * next(scale), reps))

    return raw, {"quorlan in place": with_setting(True, quorlan_run),
                 "quorlan libgomp": with_setting(False, quorlan_run),
                 "raw in place": with_setting(True, raw_run),
                 "raw libgomp": with_setting(False, raw_run)}


def write_markdown(rows, facts, path):
    lines = [
        "# CHOLMOD's one-thread factorization: OpenMP teams of one in place or through libgomp "
        "(benchmarks/bench_openmp_teams.py)",
        "",
        f"{facts['date_utc']}; {facts['cores']} cores, load average {facts['load_average']:.1f} "
        f"(shared machine); BLAS that CHOLMOD calls: {facts['blas_vendor']}, one thread; `import quorlan` "
        f"first; quorlan at {facts['quorlan_commit']}.",
        "",
        "Median seconds per new-values factorization; ratios libgomp / in place.",
        "",
        "| matrix | n | quorlan in place | quorlan libgomp | raw in place | raw libgomp | quorlan gain | raw gain "
        "| quorlan in place / raw libgomp |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        lines.append(f"| {r['matrix']} | {r['n']:,} | {r['quorlan in place']:.3f} | {r['quorlan libgomp']:.3f} "
                     f"| {r['raw in place']:.3f} | {r['raw libgomp']:.3f} | {r['quorlan_gain']:.2f} "
                     f"| {r['raw_gain']:.2f} | {r['quorlan_over_shipped']:.2f} |")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    common.set_private_blas_threads(1)
    quorlan.set_threads(1)
    quorlan.set_blas_threads(1)
    quorlan_cpp.set_num_cache_size(1)
    facts = common.machine_facts()
    common.print_facts(facts)
    print(f"{'matrix':<28} {'n':>8} " + " ".join(f"{c:>16}" for c in CASES) + "  quorlan gain  raw gain")
    rows = []
    for name, a in matrices(args.quick):
        raw, cases = runners(a)
        found = common.interleaved(cases, args.rounds, round_budget=1.0, slow_call=2.0)
        row = {"matrix": name, "n": a.shape[0], **{c: found[c][0] for c in CASES}}
        row["quorlan_gain"] = row["quorlan libgomp"] / row["quorlan in place"]
        row["raw_gain"] = row["raw libgomp"] / row["raw in place"]
        row["quorlan_over_shipped"] = row["quorlan in place"] / row["raw libgomp"]
        rows.append(row)
        print(f"{name:<28} {row['n']:>8} " + " ".join(f"{row[c]:>16.4f}" for c in CASES)
              + f"  {row['quorlan_gain']:>12.2f}  {row['raw_gain']:>8.2f}", flush=True)
        del raw
        quorlan_cpp.clear_cache()
    quorlan_cpp.set_num_cache_size(8)
    facts["load_average_end"] = os.getloadavg()[0]
    stem = "openmp_teams" + ("_quick" if args.quick else "")
    paths = common.write_table(rows, facts, stem)
    md = os.path.join(common.RESULTS, stem + ".md")
    write_markdown(rows, facts, md)
    print("wrote", ", ".join(paths + (md,)))


if __name__ == "__main__":
    main()
