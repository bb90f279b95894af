"""KLU refactorization with remembered pivots, and UMFPACK's strategy chosen from the pattern.

Tables, each row printed as soon as it is measured:

- ``klu``: the factorization of new values of a cached pattern, median over a sequence of
  value arrays and the whole sequence's time (median over rounds), with ``quorlan_ext.set_klu_refactor`` off and on, through the package
  (``quorlan.lu(A, solver="klu")``, eager, until its token is ready) and through the bare
  custom call (ln |det|, jitted, triplets already on the device); in the same rounds raw KLU
  (benchmarks/raw_klu.c: klu_factor, and klu_refactor in place with the first array's
  pivots); how many arrays klu_refactor kept, and the package's time on those arrays alone
  (``api_kept``); the worst residual ||A x - b||_inf / (||A||_inf ||x||_inf + ||b||_inf) of one
  solve without refinement on the kept arrays, and SciPy's splu's (the worst over five
  arrays spread over the sequence, and on the array of that worst residual) and raw
  klu_factor's on that array; the worst
  residual with one step of refinement over all arrays with the setting on, splu's on that
  array, and the refined solve's time over the plain one's. Sequences: a circuit-like matrix of order 10^5 whose
  conductances each array draws anew around the first (each entry times exp(0.2 N(0, 1))),
  the same matrix drifting (each array the previous one times exp(0.02 N(0, 1)), as Newton
  steps or time steps move), and 2-D convection-diffusion 300^2 with the Peclet number rising
  10 % per step. Rounds alternate off and on (off first in every other round); ``--steps`` sets the arrays per sequence
  (5; a user refactors one pattern many times, so try 40 as well), ``--capacity`` the LU
  numeric caches' capacity (1: every kept refactorization after the first refills the
  replaced storage). ``attempted`` counts the arrays tried with klu_refactor through the
  package, ``bare_attempted`` and ``bare_kept`` the same through the bare call (the rule
  counts arrays, so both paths should agree), ``bare_reused_storage`` the kept ones built in
  the storage of the entry the cache replaced, ``searched`` the arrays factored afresh in
  search of pivots with fewer entries (``quorlan_ext.klu_pivot_searches``).
- ``predictor``: raw klu_factor and klu_refactor (interleaved, medians) on circuit-like,
  2-D and 3-D convection-diffusion and random sparse matrices of several sizes, against
  the flops per entry of L and U that KLU's analysis estimates, and the cost ratio the
  package predicts from them (``quorlan_ext.klu_refactor_cost_ratio``; at 0.9 or more it
  never tries); plotted to benchmarks/results/lu_refactor_predictor.png.
- ``pivots``: per sequence and KLU pivot tolerance (Common.tol 0.001, KLU's default, and
  0.1), raw klu_factor against raw klu_refactor with the first array's pivots, the previous
  array's, and those of the fresh factorization with the fewest entries of L and U so far;
  the entries fresh factorizations give against the analysis's estimate; worst residuals.
- ``raw``: per sequence, raw KLU's time for klu_factor, klu_refactor and the measures that can
  judge old pivots (klu_rgrowth, klu_rcond, klu_condest, one pass over L's multipliers).
- ``check``: which refactorizations a pivot check keeps on many small sequences (circuit-like
  n = 2,000 and 10,000, perturbed around the first array or drifting, at 1-50 %; 2-D and 3-D
  convection-diffusion with the Peclet number rising to 5,000; random sparse matrices), and
  the worst residual among those kept over the better of splu's and a fresh klu_factor's.
  Checks: growth and rcond at least half the first array's (the earlier rule), multipliers
  within 1, 3 or 10 / tol, multipliers within 3 / tol or else a residual within 3x the first
  array's fresh factorization's, the same with rcond at least a tenth of the first array's
  as well (the earlier package's), and the package's: the residual against the largest of
  the fresh factorizations' of the arrays before instead.
- ``umfpack``: with ``quorlan_ext.set_umfpack_strategy`` "auto" and "pattern": the strategy
  UMFPACK took, nnz(L) + nnz(U) (umfpack_dl_get_lunz), the factorization of a second value
  array of the cached pattern, and the bare residual against splu's.
- ``rss``: peak resident memory of a child process that factors and solves the 3-D
  Laplacian 40^3 with UMFPACK under each strategy.

Writes benchmarks/results/lu_refactor.csv and .json (with the machine facts, the BLAS named;
``--steps N`` adds ``_stepsN`` to the name, a choice of tables their names).

    .venv/bin/python benchmarks/bench_lu_refactor.py [--quick] [--steps N] [--tables klu,...]
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

import quorlan  # noqa: E402
import quorlan_cpp  # noqa: E402
import quorlan_ext  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_lu_accuracy import circuit, convection_diffusion, residual  # noqa: E402
from common import (RESULTS, laplacian, machine_facts, print_facts, pyplot,  # noqa: E402
                    set_private_blas_threads, write_table)
from raw_klu import RawKlu  # noqa: E402


def circuit_sequence(n, steps, seed=7, scale=0.2):
    a = circuit(n)
    rng = np.random.default_rng(seed)
    out = [a]
    for _ in range(steps):
        b = a.copy()
        b.data = a.data * np.exp(scale * rng.normal(size=a.nnz))
        out.append(b)
    return out


def circuit_drift(n, steps, seed=8, scale=0.02):
    out = [circuit(n)]
    rng = np.random.default_rng(seed)
    for _ in range(steps):
        b = out[-1].copy()
        b.data = b.data * np.exp(scale * rng.normal(size=b.nnz))
        out.append(b)
    return out


def convection_sequence(k, steps):
    return [convection_diffusion(k, 2, peclet=50.0 * (1 + 0.1 * i)) for i in range(steps + 1)]


def timed_factor(a, solver):
    start = time.perf_counter()
    f = quorlan.lu(a, solver=solver)
    jax.block_until_ready(f.token)
    return time.perf_counter() - start, f


def bare_residual(f, a, b):
    return residual(a, np.asarray(f.solve(b, refine=False)), b)


def splu_residual(a, b):
    return residual(a, spla.splu(sp.csc_matrix(a)).solve(b), b)


class BareLogdet:
    """ln |det| of KLU through its custom call, jitted, the triplets of `first`'s pattern on the device."""

    def __init__(self, first):
        from quorlan._solvers import SOLVERS
        call = jax.ffi.ffi_call(quorlan.target_name(SOLVERS["klu"].prefix + "logdet_f64"),
                                jax.ShapeDtypeStruct((), np.float64))
        self.n = first.shape[0]
        self.fn = jax.jit(lambda r, c, v: call(r, c, v, n=np.int64(self.n)))
        m = sp.coo_matrix(first)
        self.rows, self.cols = m.row, m.col
        self.r, self.c = jax.device_put(m.row.astype(np.int32)), jax.device_put(m.col.astype(np.int32))

    def values(self, a):
        m = sp.coo_matrix(a)
        assert np.array_equal(m.row, self.rows) and np.array_equal(m.col, self.cols)
        return jax.device_put(m.data)

    def timed(self, values):
        start = time.perf_counter()
        jax.block_until_ready(self.fn(self.r, self.c, values))
        return time.perf_counter() - start


def timed_solve(f, b, refine):
    start = time.perf_counter()
    x = np.asarray(f.solve(b, refine=refine))
    return time.perf_counter() - start, x


def klu_rows(label, sequence, rounds):
    b = np.random.default_rng(1234).normal(size=sequence[0].shape[0])
    # splu takes 10-15 s per circuit array of order 10^5: five arrays spread over the sequence.
    later = sequence[1:]
    reference = max(splu_residual(a, b) for a in later[::max(1, len(later) // 5)])
    bare = BareLogdet(sequence[0])
    bare_values = [bare.values(a) for a in sequence]
    raw_factor, raw_refactor = RawKlu(sequence[0]), RawKlu(sequence[0])
    raw_values = [raw_factor.values(a) for a in sequence]
    times = {key: [] for key in ("api_off", "api_on", "bare_off", "bare_on", "raw_factor",
                                 "raw_refactor", "api_kept", "solve", "solve_refined")}
    totals = {key: [] for key in ("api_off", "api_on", "bare_off", "bare_on")}
    kept, attempted, searched, reused_storage = {}, {}, {}, {}
    residuals, refined = [], []  # (residual, array) of the arrays kept, and of all of them refined
    for r in range(rounds):
        for on in ((False, True) if r % 2 == 0 else (True, False)):  # neither always goes first
            key = "on" if on else "off"
            quorlan_ext.set_klu_refactor(on)
            quorlan_cpp.clear_cache()
            timed_factor(sequence[0], "klu")  # the analysis and the first pivots
            before = quorlan_ext.klu_refactorizations()
            tried = quorlan_ext.klu_refactor_attempts()
            searches = quorlan_ext.klu_pivot_searches()
            total = 0.0
            for i, a in enumerate(sequence[1:], 1):
                was_kept = quorlan_ext.klu_refactorizations()
                t, f = timed_factor(a, "klu")
                was_kept = quorlan_ext.klu_refactorizations() > was_kept
                times["api_" + key].append(t)
                total += t
                if was_kept:
                    times["api_kept"].append(t)
                if on and r < 2:  # the same arrays kept every round: rounds 0 and 1 see both orders
                    if was_kept:
                        residuals.append((bare_residual(f, a, b), i))
                    t_plain, _ = timed_solve(f, b, False)
                    t_refined, x = timed_solve(f, b, True)
                    times["solve"].append(t_plain)
                    times["solve_refined"].append(t_refined)
                    refined.append((residual(a, x, b), i))
            totals["api_" + key].append(total)
            kept[key] = quorlan_ext.klu_refactorizations() - before
            attempted[key] = quorlan_ext.klu_refactor_attempts() - tried
            searched[key] = quorlan_ext.klu_pivot_searches() - searches
            quorlan_cpp.clear_cache()
            bare.timed(bare_values[0])
            before = quorlan_ext.klu_refactorizations()
            tried = quorlan_ext.klu_refactor_attempts()
            reused = quorlan.cache_info()["klu"]["reused_storage"]
            total = 0.0
            for v in bare_values[1:]:
                times["bare_" + key].append(bare.timed(v))
                total += times["bare_" + key][-1]
            totals["bare_" + key].append(total)
            kept["bare_" + key] = quorlan_ext.klu_refactorizations() - before
            attempted["bare_" + key] = quorlan_ext.klu_refactor_attempts() - tried
            reused_storage[key] = quorlan.cache_info()["klu"]["reused_storage"] - reused
        for v in raw_values[1:]:
            times["raw_factor"].append(raw_factor.factor(v))
            times["raw_refactor"].append(raw_refactor.refactor(v))
    med = {key: statistics.median(v) if v else float("nan") for key, v in times.items()}
    whole = {key: statistics.median(v) for key, v in totals.items()}
    worst = max(residuals, default=(float("nan"), 1))
    worst_refined = max(refined)
    raw_factor.factor(raw_values[worst[1]])  # klu_factor's own on the array of the worst kept
    fresh_there = residual(sequence[worst[1]], raw_factor.solve(b), b)
    yield {"table": "klu", "matrix": label, **{k + "_s": v for k, v in med.items()},
           "refactor_kept": f"{kept['on']}/{len(sequence) - 1}", "attempted": attempted["on"],
           "searched": searched["on"],
           "bare_kept": kept["bare_on"], "bare_attempted": attempted["bare_on"],
           "bare_reused_storage": reused_storage["on"],
           "api_off/on": med["api_off"] / med["api_on"], "bare_off/on": med["bare_off"] / med["bare_on"],
           "api_off/kept": med["api_off"] / med["api_kept"],
           **{k + "_total_s": v for k, v in whole.items()},
           "api_total_off/on": whole["api_off"] / whole["api_on"],
           "bare_total_off/on": whole["bare_off"] / whole["bare_on"],
           "raw_factor/refactor": med["raw_factor"] / med["raw_refactor"],
           "bare_on/raw_refactor": med["bare_on"] / med["raw_refactor"],
           "kept_residual": worst[0], "kept_residual_array": worst[1],
           "splu_residual": reference,
           "splu_residual_there": splu_residual(sequence[worst[1]], b),
           "klu_factor_residual_there": fresh_there,
           "refined_residual": worst_refined[0],
           "splu_residual_refined_there": splu_residual(sequence[worst_refined[1]], b),
           "refined/plain_solve": med["solve_refined"] / med["solve"]}


def pivot_rows(label, sequence, tols=(0.001, 0.1)):
    """Raw klu_factor against klu_refactor with the pivots of different arrays, per KLU pivot
    tolerance: the first array's, the previous array's, and those of the fresh factorization
    with the fewest entries of L and U so far; medians over the sequence, one pass, the calls
    taking turns per array; the entries of L and U of fresh factorizations against the
    analysis's estimate; the worst residual of each."""
    b = np.random.default_rng(1234).normal(size=sequence[0].shape[0])
    for tol in tols:
        fresh, first, previous, fewest = (RawKlu(sequence[0]) for _ in range(4))
        for raw in (fresh, first, previous, fewest):
            raw.set_tol(tol)
        values = [fresh.values(a) for a in sequence]
        first.factor(values[0])
        best, best_entries = 0, first.stats()["lu_nnz"]
        estimate = first.stats()["est_lu_nnz"]
        times = {key: [] for key in ("factor", "first", "previous", "fewest")}
        worst = dict.fromkeys(times, 0.0)
        entries = []
        for i in range(1, len(sequence)):
            a, v = sequence[i], values[i]
            previous.factor(values[i - 1])
            fewest.factor(values[best])
            for key, raw in (("factor", fresh), ("first", first), ("previous", previous),
                             ("fewest", fewest)):
                times[key].append(raw.factor(v) if key == "factor" else raw.refactor(v))
                worst[key] = max(worst[key], residual(a, raw.solve(b), b))
            entries.append(fresh.stats()["lu_nnz"])
            if entries[-1] < best_entries:
                best, best_entries = i, entries[-1]
        med = {key: statistics.median(v) for key, v in times.items()}
        yield {"table": "pivots", "matrix": label, "tol": tol, "estimate": estimate,
               "first_entries": first.stats()["lu_nnz"], "fresh_entries_min": min(entries),
               "fresh_entries_max": max(entries),
               **{k + "_ms": 1e3 * v for k, v in med.items()},
               **{k + "/factor": med[k] / med["factor"] for k in ("first", "previous", "fewest")},
               **{"worst_residual_" + k: v for k, v in worst.items()}}


def predictor_matrices(quick):
    for n in ((2000, 10_000) if quick else (2000, 10_000, 30_000, 100_000)):
        yield "circuit-like", f"n={n:,}", circuit(n)
    for k in ((30, 60) if quick else (30, 50, 100, 150, 200, 300)):
        yield "2-D convection-diffusion", f"{k}^2", convection_diffusion(k, 2)
    for k in ((6, 8) if quick else (6, 8, 12, 16)):
        yield "3-D convection-diffusion", f"{k}^3", convection_diffusion(k, 3)
    rng = np.random.default_rng(3)
    for n, d in ((3000, 3.0), (5000, 2.0)):
        a = sp.random(n, n, density=d / n, random_state=n, format="csr") + sp.diags(rng.uniform(0.1, 2, n))
        yield "random sparse", f"n={n:,}, {d:g} per row", sp.csc_matrix(a)


def predictor_rows(quick, rounds):
    for family, size, a in predictor_matrices(quick):
        raw = RawKlu(a)
        v = raw.values(a)
        v = v * (1 + 1e-3 * np.random.default_rng(2).uniform(-1, 1, v.size))
        factor, refactor = [], []
        for _ in range(max(rounds, 3)):
            factor.append(raw.factor(v))
            refactor.append(raw.refactor(v))
        st = raw.stats()
        per_entry = st["est_flops"] / st["est_lu_nnz"]
        predicted = quorlan_ext.klu_refactor_cost_ratio(st["est_flops"], st["est_lu_nnz"])
        f, r = statistics.median(factor), statistics.median(refactor)
        yield {"table": "predictor", "family": family, "matrix": size, "n": a.shape[0],
               "fill": st["lu_nnz"] / a.nnz, "est_flops_per_entry": per_entry,
               "flops_per_entry": st["flops"] / st["lu_nnz"], "blocks": int(st["blocks"]),
               "off_diagonal_pivots": int(st["off_diagonal_pivots"]),
               "factor_ms": 1e3 * f, "refactor_ms": 1e3 * r, "refactor/factor": r / f,
               "predicted": predicted, "tried": predicted < 0.9}


def plot_predictor(rows, path):
    plt = pyplot()
    rows = [r for r in rows if r["table"] == "predictor"]
    if plt is None or not rows:
        return
    fig, ax = plt.subplots(figsize=(6.4, 4.2))
    for family in dict.fromkeys(r["family"] for r in rows):
        mine = [r for r in rows if r["family"] == family]
        ax.scatter([r["est_flops_per_entry"] for r in mine], [r["refactor/factor"] for r in mine],
                   label=family)
    u = np.geomspace(1, 1000, 200)
    ax.plot(u, [quorlan_ext.klu_refactor_cost_ratio(x, 1.0) for x in u], "k-",
            label="predicted (refactor + checks) / factor")
    ax.axhline(0.9, color="gray", ls=":", label="never tried at or above")
    ax.set_xscale("log")
    ax.set_xlabel("flops per entry of L and U (KLU's analysis estimate)")
    ax.set_ylabel("raw klu_refactor / klu_factor time")
    ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print(f"wrote {path}")


def raw_rows(label, sequence, rounds):
    raw = RawKlu(sequence[0])
    values = [raw.values(a) for a in sequence]
    times = {key: [] for key in ("factor", "refactor", "rgrowth", "rcond", "condest", "multipliers")}
    for _ in range(rounds):
        for v in values[1:]:
            times["factor"].append(raw.factor(v))
            times["refactor"].append(raw.refactor(v))
            for name in ("rgrowth", "rcond", "condest"):
                times[name].append(raw.measure(v, name)[0])
            times["multipliers"].append(raw.max_multiplier()[0])
    yield {"table": "raw", "matrix": label, "lu_nnz": raw.lu_nnz(),
           **{k + "_ms": 1e3 * statistics.median(v) for k, v in times.items()}}


def check_sequences(quick):
    rng = np.random.default_rng(0)
    for n in ((2000,) if quick else (2000, 10000)):
        base = circuit(n, seed=n)
        for scale in (0.01, 0.05, 0.2, 0.5):
            yield f"circuit {n} around s={scale}", circuit_sequence(n, 6, seed=n + 1, scale=scale)
            out = [base]
            for _ in range(6):
                b = out[-1].copy()
                b.data = b.data * np.exp(scale * rng.normal(size=b.nnz))
                out.append(b)
            yield f"circuit {n} drift s={scale}", out
    for k in ((40,) if quick else (40, 80)):
        pecl = (50, 80, 150, 300, 600, 1200, 5000)
        yield f"convection-diffusion {k}^2", [convection_diffusion(k, 2, peclet=p) for p in pecl]
        yield f"convection-diffusion {k // 4}^3", [convection_diffusion(k // 4, 3, peclet=p) for p in pecl]
    for seed in range(3 if quick else 6):
        n = 3000
        a = sp.csc_matrix(sp.random(n, n, density=4.0 / n, random_state=seed, format="csr")
                          + sp.diags(rng.uniform(0.1, 2, n)))
        for scale in (0.1, 1.0):
            out = [a]
            for _ in range(6):
                b = a.copy()
                b.data = a.data * (1 + scale * rng.uniform(-1, 1, a.nnz))
                out.append(b)
            yield f"random {seed} s={scale}", out


def check_measures(sequence):
    """Per later array: (growth ratio, rcond ratio, largest multiplier, residual of the
    refactorization with the first array's pivots, of a fresh klu_factor, of splu, the
    first array's own fresh residual, and the largest fresh residual of the arrays before)."""
    raw = RawKlu(sequence[0])
    values = [raw.values(a) for a in sequence]
    b = np.random.default_rng(5).normal(size=sequence[0].shape[0])
    raw.factor(values[0])
    growth0, rcond0 = raw.measure(values[0], "rgrowth")[1], raw.measure(values[0], "rcond")[1]
    first = residual(sequence[0], raw.solve(b), b)
    largest_fresh = first
    for a, v in zip(sequence[1:], values[1:]):
        raw.factor(values[0])
        raw.refactor(v)
        growth, rcond = raw.measure(v, "rgrowth")[1], raw.measure(v, "rcond")[1]
        largest = raw.max_multiplier()[1]
        kept = residual(a, raw.solve(b), b)
        raw.factor(v)
        fresh = residual(a, raw.solve(b), b)
        yield (growth / growth0, rcond / rcond0, largest, kept, fresh, splu_residual(a, b), first,
               largest_fresh)
        largest_fresh = max(largest_fresh, fresh)


def check_rows(quick):
    tol_inverse = 1000.0  # 1 / KLU's default pivot tolerance
    checks = {
        "growth and rcond >= half": lambda m: m[0] >= 0.5 and m[1] >= 0.5,
        "multipliers <= 1/tol": lambda m: m[2] <= tol_inverse,
        "multipliers <= 3/tol": lambda m: m[2] <= 3 * tol_inverse,
        "multipliers <= 10/tol": lambda m: m[2] <= 10 * tol_inverse,
        "multipliers <= 3/tol, else residual <= 3x first": lambda m: m[2] <= 3 * tol_inverse
        or m[3] <= 3 * m[6],
        "multipliers <= 3/tol, else rcond >= 0.1x and residual <= 3x first": lambda m:
        m[2] <= 3 * tol_inverse or (m[1] >= 0.1 and m[3] <= 3 * m[6]),
        # the package's: the residual against the largest of the fresh factorizations before
        # (the package knows those it remembered, a subset)
        "multipliers <= 3/tol, else rcond >= 0.1x and residual <= 3x the largest fresh": lambda m:
        m[2] <= 3 * tol_inverse or (m[1] >= 0.1 and m[3] <= 3 * m[7]),
        "none (always keep)": lambda m: True,
    }
    measures = [m for _, seq in check_sequences(quick) for m in check_measures(seq)]
    for name, check in checks.items():
        kept = [m for m in measures if check(m)]
        worst = max((m[3] / max(m[4], m[5]) for m in kept), default=0.0)
        yield {"table": "check", "check": name, "kept": f"{len(kept)}/{len(measures)}",
               "worst_residual_over_best_fresh": worst,
               "over_10x": sum(m[3] / max(m[4], m[5]) > 10 for m in kept)}


def csc_fill(a):
    m = sp.csc_matrix(a)
    m.sort_indices()
    return quorlan_ext.umfpack_fill(m.indptr.astype(np.int64), m.indices.astype(np.int64), m.data)


def umfpack_rows(label, first, second):
    b = np.random.default_rng(1234).normal(size=first.shape[0])
    reference = splu_residual(second, b)
    for strategy in ("auto", "pattern"):
        quorlan_ext.set_umfpack_strategy(strategy)
        quorlan_cpp.clear_cache()
        fill = csc_fill(second)
        timed_factor(first, "umfpack")  # the analysis
        times = []
        for r in range(3):  # values the numeric cache has not seen, each time
            a = second.copy()
            a.data = second.data * (1.0 + 1e-9 * r)
            t, f = timed_factor(a, "umfpack")
            times.append(t)
        yield {"table": "umfpack", "matrix": label, "strategy": strategy, "used": fill["strategy"],
               "lu_nnz": fill["lnz"] + fill["unz"], "factor_s": min(times),
               "residual": bare_residual(f, a, b), "splu_residual": reference}


def rss_child(strategy, k):
    """Runs in a child: factor and solve the 3-D Laplacian k^3 under `strategy`; prints peak RSS in MB."""
    quorlan_ext.set_umfpack_strategy(strategy)
    a = laplacian(k, 3)
    f = quorlan.lu(a, solver="umfpack")
    np.asarray(f.solve(np.ones(a.shape[0]), refine=False))
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)


def rss_rows(k):
    for strategy in ("auto", "pattern"):
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--rss-child", strategy, str(k)],
                             capture_output=True, text=True, check=True, cwd="/")
        yield {"table": "rss", "matrix": f"3-D Laplacian {k}^3", "strategy": strategy,
               "peak_rss_mb": float(out.stdout.split()[-1])}


def show(row):
    cells = []
    for key, value in row.items():
        if isinstance(value, float):
            value = f"{value:.3g}"
        cells.append(f"{key}={value}")
    print("  ".join(cells), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="smaller matrices")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds of the klu table")
    parser.add_argument("--capacity", type=int, default=None, help="LU numeric-cache capacity")
    parser.add_argument("--steps", type=int, default=None, help="new value arrays per sequence (5)")
    parser.add_argument("--sequences", default="around,drifting,convection",
                        help="sequences of the klu and raw tables")
    parser.add_argument("--tables", default="klu,pivots,predictor,raw,check,umfpack,rss", help="tables to run")
    parser.add_argument("--rss-child", nargs=2, metavar=("STRATEGY", "K"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rss_child:
        rss_child(args.rss_child[0], int(args.rss_child[1]))
        return

    facts = machine_facts()
    set_private_blas_threads(1)
    print_facts(facts)
    n, k, k3, steps = (10_000, 60, 20, 3) if args.quick else (100_000, 300, 40, 5)
    steps = args.steps or steps
    rows = []
    tables = set(args.tables.split(","))
    if args.capacity:
        quorlan_cpp.set_lu_cache_size(args.capacity)
    facts["lu_cache_capacity"] = args.capacity or 32
    circuits = circuit_sequence(n, steps)
    drifting = circuit_drift(n, steps)
    convections = convection_sequence(k, steps)
    chosen = set(args.sequences.split(","))
    sequences = [(f"circuit-like n={n:,}", circuits, "around"),
                 (f"circuit-like n={n:,} drifting", drifting, "drifting"),
                 (f"convection-diffusion {k}^2", convections, "convection")]
    sequences = [(label, seq) for label, seq, name in sequences if name in chosen]
    groups = []
    if "klu" in tables:
        groups += [klu_rows(label, seq, args.rounds) for label, seq in sequences]
    if "predictor" in tables:
        groups.append(predictor_rows(args.quick, args.rounds))
    if "raw" in tables:
        groups += [raw_rows(label, seq, args.rounds) for label, seq in sequences]
    if "pivots" in tables:
        groups += [pivot_rows(label, seq) for label, seq in sequences]
    if "check" in tables:
        groups.append(check_rows(args.quick))
    if "umfpack" in tables:
        groups += [umfpack_rows(f"convection-diffusion {k}^2", convections[0], convections[1]),
                   umfpack_rows(f"circuit-like n={n:,}", circuits[0], circuits[1])]
    if "rss" in tables:
        groups.append(rss_rows(k3))
    try:
        for group in groups:
            for row in group:
                show(row)
                rows.append(row)
    finally:
        quorlan_ext.set_klu_refactor(True)
        quorlan_ext.set_umfpack_strategy("pattern")
    facts["steps"] = steps
    stem = "lu_refactor" if args.steps is None else f"lu_refactor_steps{steps}"
    if tables != set(parser.get_default("tables").split(",")):  # a part of the tables: its own file
        stem += "_" + "-".join(sorted(tables))
    csv_path, _ = write_table(rows, facts, stem)
    print(f"wrote {csv_path}")
    plot_predictor(rows, os.path.join(RESULTS, "lu_refactor_predictor.png"))


if __name__ == "__main__":
    main()
