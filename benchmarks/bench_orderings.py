"""Fill and time of each fill-reducing ordering, against peers that take the same choice.

For each matrix, solver and ordering, in alternating rounds (medians), the
eager analysis + factorization of a matrix the caches have not seen
(``quorlan_cpp.clear_cache()`` before each call, outside the timed part):

- CHOLMOD: ``quorlan.cholesky(A, ordering=o)`` against scikit-sparse's
  ``cholesky(A, ordering_method=o)``, which runs the same CHOLMOD; nnz(L) of both.
- KLU and UMFPACK: ``quorlan.lu(A, solver=..., ordering=o)`` against SciPy's
  ``splu(A, permc_spec=...)`` (SuperLU) with the nearest column ordering
  ("natural": NATURAL, "colamd": COLAMD, "amd" and "metis": MMD_AT_PLUS_A,
  "default": splu's default COLAMD); nnz(L) + nnz(U) of both.

Each row is printed as it is measured; the table goes to
benchmarks/results/orderings.csv and .json (with the machine facts) and a
plot to orderings.png. One BLAS thread for everyone.

    .venv/bin/python benchmarks/bench_orderings.py [--quick] [--rounds N] [--replot]
"""

import argparse
import json
import os
import sys
import time

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

import quorlan  # noqa: E402
import quorlan_cpp  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_lu_accuracy import circuit, convection_diffusion  # noqa: E402
from common import RESULTS, interleaved, laplacian, machine_facts, print_facts, pyplot, set_private_blas_threads, write_table  # noqa: E402

try:
    from sksparse.cholmod import cholesky as sks_cholesky
except ImportError:
    sks_cholesky = None

CHOLMOD_ORDERINGS = ("default", "natural", "amd", "metis", "nesdis")
LU_ORDERINGS = {"klu": ("default", "natural", "amd", "colamd"),
                "umfpack": ("default", "natural", "amd", "colamd", "metis")}
SPLU_SPEC = {"default": "COLAMD", "natural": "NATURAL", "amd": "MMD_AT_PLUS_A", "colamd": "COLAMD",
             "metis": "MMD_AT_PLUS_A"}


def fresh_timed(fn):
    """run(reps) -> seconds per call of fn(), each after emptying quorlan's caches (not timed)."""
    def run(reps):
        times = []
        for _ in range(reps):
            quorlan_cpp.clear_cache()
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
        return times
    return run


def cholmod_rows(name, A, rounds, budget):
    upper = sp.triu(A, format="csc")
    for o in CHOLMOD_ORDERINGS:
        runners = {"quorlan": fresh_timed(lambda: quorlan.cholesky(upper, ordering=o).token)}
        if sks_cholesky is not None:
            runners["scikit-sparse"] = fresh_timed(lambda: sks_cholesky(A, ordering_method=o))
        times = interleaved(runners, rounds, budget)
        f = quorlan.cholesky(upper, ordering=o)
        row = {"matrix": name, "n": A.shape[0], "solver": "cholmod", "ordering": o,
               "nnz_factors": f.L().nnz, "quorlan_s": times["quorlan"][0], "peer": "scikit-sparse"}
        if sks_cholesky is not None:
            row.update(peer_nnz=sks_cholesky(A, ordering_method=o).L().nnz, peer_s=times["scikit-sparse"][0])
            row["ratio"] = row["quorlan_s"] / row["peer_s"]
        f.release()
        yield row


def lu_rows(name, A, solver, rounds, budget):
    for o in LU_ORDERINGS[solver]:
        spec = SPLU_SPEC[o]
        times = interleaved({"quorlan": fresh_timed(lambda: quorlan.lu(A, solver=solver, ordering=o).token),
                             "splu": fresh_timed(lambda: spla.splu(A, permc_spec=spec))}, rounds, budget)
        t = quorlan.lu(A, solver=solver, ordering=o).factors()
        s = spla.splu(A, permc_spec=spec)
        yield {"matrix": name, "n": A.shape[0], "solver": solver, "ordering": o,
               "nnz_factors": t.L.nnz + t.U.nnz + t.F.nnz, "quorlan_s": times["quorlan"][0],
               "peer": f"splu {spec}", "peer_nnz": s.L.nnz + s.U.nnz, "peer_s": times["splu"][0],
               "ratio": times["quorlan"][0] / times["splu"][0]}


def matrices(quick):
    k2, k3, kc, nc = (40, 8, 40, 5000) if quick else (150, 20, 100, 10000)
    return {
        "cholmod": [(f"2-D Laplacian {k2}^2", laplacian(k2, 2)), (f"3-D Laplacian {k3}^3", laplacian(k3, 3))],
        "lu": [(f"2-D convection-diffusion {kc}^2", sp.csc_matrix(convection_diffusion(kc, 2))),
               (f"circuit-like n={nc}", sp.csc_matrix(circuit(nc)))],
    }


HEADER = (f"{'matrix':28} {'solver':8} {'ordering':9} {'nnz factors':>12} {'quorlan s':>10} "
          f"{'peer':20} {'peer nnz':>12} {'peer s':>9} {'ratio':>6}")


def show(row):
    peer_nnz = row.get("peer_nnz")
    print(f"{row['matrix']:28} {row['solver']:8} {row['ordering']:9} {row['nnz_factors']:12,d} "
          f"{row['quorlan_s']:10.4f} {row['peer']:20} {peer_nnz if peer_nnz is not None else '-':>12} "
          f"{row.get('peer_s', float('nan')):9.4f} {row.get('ratio', float('nan')):6.2f}", flush=True)


def plot(rows, path):
    plt = pyplot()
    if plt is None:
        return
    groups = list(dict.fromkeys((r["matrix"], r["solver"]) for r in rows))  # in measuring order
    cols = (len(groups) + 1) // 2
    fig, axes = plt.subplots(2, cols, figsize=(4 * cols, 7), squeeze=False)
    for ax, (matrix, solver) in zip(axes.flat, groups):
        sel = [r for r in rows if (r["matrix"], r["solver"]) == (matrix, solver)]
        x = np.arange(len(sel))
        ax.bar(x - 0.2, [r["quorlan_s"] for r in sel], 0.4, label="quorlan")
        ax.bar(x + 0.2, [r.get("peer_s", np.nan) for r in sel], 0.4, label=sel[0]["peer"].split()[0])
        ax.set_xticks(x, [r["ordering"] for r in sel], rotation=30)
        ax.set_yscale("log")
        ax.set_title(f"{matrix}, {solver}", fontsize=9)
        ax.set_ylabel("analysis + factorization (s)")
        ax.legend(fontsize=7)
    for ax in list(axes.flat)[len(groups):]:
        ax.set_visible(False)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"plot: {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small matrices, for a check of the script")
    parser.add_argument("--rounds", type=int, default=5, help="alternating rounds per row")
    parser.add_argument("--round-budget", type=float, default=0.3, help="seconds of calls per peer per round")
    parser.add_argument("--replot", action="store_true", help="draw the plot of the saved table only")
    args = parser.parse_args()
    stem = "orderings_quick" if args.quick else "orderings"
    if args.replot:
        with open(os.path.join(RESULTS, stem + ".json")) as f:
            plot(json.load(f)["rows"], os.path.join(RESULTS, stem + ".png"))
        return

    set_private_blas_threads(1)
    quorlan.set_blas_threads(1)
    facts = machine_facts()
    print_facts(facts)
    print("import order: quorlan first (its BLAS binding), then scikit-sparse and SciPy")
    print("times: median of analysis + factorization of an unseen matrix; ratio = quorlan / peer\n")
    print(HEADER)
    rows = []
    mats = matrices(args.quick)
    for name, A in mats["cholmod"]:
        for row in cholmod_rows(name, A, args.rounds, args.round_budget):
            show(row)
            rows.append(row)
    for name, A in mats["lu"]:
        for solver in LU_ORDERINGS:
            for row in lu_rows(name, A, solver, args.rounds, args.round_budget):
                show(row)
                rows.append(row)
    csv_path, _ = write_table(rows, facts, stem)
    print(f"table: {csv_path}")
    plot(rows, os.path.join(RESULTS, stem + ".png"))


if __name__ == "__main__":
    main()
