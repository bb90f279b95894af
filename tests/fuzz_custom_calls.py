"""Fuzzing of the thirty custom-call targets with malformed and random calls.

Run on demand (pytest does not collect it), best under the sanitizer build
described in README.md, "Development":

    .venv/bin/python tests/fuzz_custom_calls.py [--seconds 60] [--seed 1] [--threads 4]

Each call goes through jax.ffi.ffi_call with random operand shapes, ranks and
element types, random (often huge or negative) attributes, malformed
mode_chain / chain_lens, and tokens of all three solvers, sometimes presented
to the wrong one. A call must either succeed or fail with INVALID_ARGUMENT or
INTERNAL; a failure of the module's own must carry its prefix. Well-formed
calls on small matrices are compared with dense NumPy. A crash, a hang or a
sanitizer report is a fault: case k of thread t is drawn from the seed
sequence (seed, t, k), so `--replay t k` runs that one case again, printed.
"""

import argparse
import re
import sys
import threading
import time

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402

import quorlan  # noqa: E402  (registers the targets)
import quorlan_cpp  # noqa: E402
from conftest import ALL_SOLVERS  # noqa: E402

I32_MAX = 2**31 - 1
I64_MAX = 2**63 - 1
HUGE = [I32_MAX, 2**31, I64_MAX, -(2**63), -1, 2**40]
# The FFI library reports a mistyped operand of the chained targets' variable
# tail with code 13 and its own message, which the handler passes on.
TAIL_DECODING = "Wrong buffer dtype"

# Solver prefix in target names -> (solve attribute, message prefix, triangle)
SOLVERS = {s.ops: (s.info.solve_attribute, s.prefix, "upper" if s.info.symmetric else "full") for s in ALL_SOLVERS}

KINDS = {  # operation after the solver prefix -> binding shape
    "solve_f64": "solve", "solve_batched_f64": "solve_batched", "factor_f64": "factor",
    "solve_factor_f64": "token_solve", "solve_factor_batched_f64": "token_solve_batched",
    "logdet_factor_f64": "token_logdet", "logdet_factor_batched_f64": "token_logdet_batched",
    "logdet_f64": "value",
}
CHOLMOD_ONLY = {"selinv_f64": "value", "updown_solve_f64": "updown", "factor_solve_f64": "chain",
                "factor_solve_batched_f64": "chain_batched"}
LU_ONLY = {"logdet_batched_f64": "logdet_batched"}


def all_targets():
    targets = []
    for prefix in SOLVERS:
        kinds = dict(KINDS, **(CHOLMOD_ONLY if SOLVERS[prefix][2] == "upper" else LU_ONLY))
        targets += [(prefix, op, kind) for op, kind in kinds.items()]
    assert len(targets) == 30, len(targets)
    return targets


TARGETS = all_targets()


class Tokens:
    """Valid tokens of each solver, refreshed as the run goes (clear_cache makes them stale)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.by_solver = {p: [] for p in SOLVERS}

    def add(self, prefix, token):
        with self.lock:
            self.by_solver[prefix] = (self.by_solver[prefix] + [int(token[0])])[-16:]

    def any(self, rng):
        with self.lock:
            ids = [i for v in self.by_solver.values() for i in v]
        return int(rng.choice(ids)) if ids else 1


TOKENS = Tokens()


# ----------------------------------------------------------------------------
# Random pieces
# ----------------------------------------------------------------------------


def small_dim(rng):
    return int(rng.choice([0, 1, 2, 3, 4, 5, 7]))


def shape_of(rng, rank=None):
    rank = int(rng.integers(0, 4)) if rank is None else rank
    return tuple(small_dim(rng) for _ in range(rank))


def matrix(rng, triangle):
    """A small well-formed matrix (dense) of order 1..6: SPD for CHOLMOD, nonsingular otherwise."""
    n = int(rng.integers(1, 7))
    m = rng.standard_normal((n, n)) * (rng.random((n, n)) < 0.4)
    a = m + m.T + 2 * n * np.eye(n) if triangle == "upper" else m + 2 * n * np.eye(n)[rng.permutation(n)]
    return a


def triplets(rng, a, triangle):
    rows, cols = np.nonzero(a)
    keep = rows <= cols if triangle == "upper" else np.ones(rows.size, bool)
    if triangle == "upper" and rng.random() < 0.3:
        keep = np.ones(rows.size, bool)  # entries below the diagonal are ignored
    order = rng.permutation(int(keep.sum()))
    return (rows[keep][order].astype(np.int32), cols[keep][order].astype(np.int32),
            a[rows[keep], cols[keep]][order].astype(np.float64))


def spoil_indices(rng, ai, aj, n):
    ai, aj = ai.copy(), aj.copy()
    if ai.size and rng.random() < 0.5:
        target = ai if rng.random() < 0.5 else aj
        target[int(rng.integers(target.size))] = int(rng.choice([-1, n, n + 1, I32_MAX, -(2**31)]))
    return ai, aj


def maybe_wrong_dtype(rng, array, p=0.08):
    if rng.random() >= p:
        return array
    return array.astype(rng.choice([np.int64, np.float32, np.int32, np.float64, np.uint8]))


def attribute(rng, good):
    r = rng.random()
    if r < 0.6:
        return np.int64(good)
    if r < 0.9:
        return np.int64(int(rng.choice(HUGE + [good + 1, good - 1, 0, 9])))
    return np.int32(good)  # does not decode as int64


def int64_array(rng, good):
    r = rng.random()
    if r < 0.5:
        return np.asarray(good, np.int64)
    values = [int(rng.choice(HUGE + [0, 1, 2, 3, 8, 9])) for _ in range(int(rng.integers(0, 5)))]
    return np.asarray(values, np.int64)


# ----------------------------------------------------------------------------
# One case: (target, operands, result shapes, attributes, oracle or None)
# ----------------------------------------------------------------------------


def make_case(rng):
    prefix, op, kind = TARGETS[int(rng.integers(len(TARGETS)))]
    attr_name, _, triangle = SOLVERS[prefix]
    wellformed = rng.random() < 0.35
    a = matrix(rng, triangle)
    n = a.shape[0]
    ai, aj, ax = triplets(rng, a, triangle)
    if not wellformed:
        ai, aj = spoil_indices(rng, ai, aj, n)
        if rng.random() < 0.2:
            ax = -ax  # indefinite or merely different
        if rng.random() < 0.1:
            ax = ax[: max(0, ax.size - 1)]
    attr_good = int(rng.integers(0, 9)) if attr_name == "mode" else int(rng.integers(0, 2))
    solve_attr = {attr_name: np.int64(attr_good) if wellformed else attribute(rng, attr_good)}
    n_attr = {"n": np.int64(n) if wellformed else attribute(rng, n)}
    f64 = lambda s: jax.ShapeDtypeStruct(tuple(s), np.float64)  # noqa: E731
    i64 = lambda s: jax.ShapeDtypeStruct(tuple(s), np.int64)  # noqa: E731
    batch = small_dim(rng)
    nrhs = int(rng.integers(1, 4))
    rhs_shape = (n,) if rng.random() < 0.5 else (n, nrhs)
    oracle = None

    def wrong_shape(shape):
        return shape if wellformed or rng.random() < 0.6 else shape_of(rng)

    if kind in ("solve", "solve_batched"):
        shape = rhs_shape if kind == "solve" else (batch,) + rhs_shape
        b = rng.standard_normal(wrong_shape(shape))
        axs = ax if kind == "solve" else np.stack([ax] * batch) if batch else np.zeros((0, ax.size))
        operands = [ai, aj, axs, b]
        results = [f64(b.shape if wellformed or rng.random() < 0.9 else shape_of(rng))]
        attrs = solve_attr
        if wellformed and kind == "solve" and (attr_name == "trans" or attr_good == 0):
            oracle = lambda out: np.linalg.solve(a.T if attr_good and attr_name == "trans" else a, b)  # noqa: E731
    elif kind in ("value", "logdet_batched"):
        axs = ax if kind == "value" else np.stack([ax] * batch) if batch else np.zeros((0, ax.size))
        count = ai.size if op == "selinv_f64" else (batch if kind == "logdet_batched" else 1)
        operands = [ai, aj, axs]
        results = [f64(wrong_shape((count,) if kind == "logdet_batched" or op == "selinv_f64" else ()))]
        attrs = n_attr
        if wellformed and op == "logdet_f64":
            oracle = lambda out: np.linalg.slogdet(a)[1]  # noqa: E731
    elif kind == "factor":
        operands = [ai, aj, ax]
        results = [i64(wrong_shape((2,)))]
        attrs = n_attr
    elif kind == "updown":
        k = small_dim(rng)
        c = rng.standard_normal(wrong_shape((n, k))) * 0.1
        b = rng.standard_normal(wrong_shape(rhs_shape))
        operands = [ai, aj, ax, c, b]
        results = [f64(b.shape), f64(wrong_shape(()))]
        attrs = {"mode": solve_attr.get("mode", np.int64(0)),
                 "downdate": np.int64(int(rng.choice([0, 1, -1, I64_MAX])))}
    elif kind in ("chain", "chain_batched"):
        count = int(rng.integers(0, 4))
        lead = () if kind == "chain" else (batch,)
        rhs = [rng.standard_normal(wrong_shape(lead + ((n,) if rng.random() < 0.5 else (n, nrhs))))
               for _ in range(count)]
        lens = [int(rng.integers(0, 3)) for _ in range(count)]
        modes = [int(rng.integers(0, 9)) for _ in range(sum(lens) + int(rng.integers(0, 2)))]
        want = int(rng.integers(0, 2))
        if not wellformed:
            r = rng.random()
            if r < 0.25 and count:
                lens = [int(rng.choice([I64_MAX, 2**62, -1, 3, 0])) for _ in range(count)]
            elif r < 0.4 and count >= 2:
                lens = [I64_MAX, I64_MAX] + [3] * (count - 2)  # would wrap round
            elif r < 0.6 and modes:
                modes[int(rng.integers(len(modes)))] = int(rng.choice([9, 11, -1, I64_MAX]))
        logdet_shape = () if kind == "chain" else (batch,)
        axs = ax if kind == "chain" else np.stack([ax] * batch) if batch else np.zeros((0, ax.size))
        operands = [ai, aj, axs] + rhs
        results = [f64(x.shape) for x in rhs] + ([f64(logdet_shape)] if want else [])
        if not wellformed and rng.random() < 0.2:
            results = results[:-1] if results and rng.random() < 0.5 else results + [f64(())]
        attrs = {"mode_chain": np.asarray(modes, np.int64), "chain_lens": np.asarray(lens, np.int64),
                 "want_logdet": np.int64(want), "n": n_attr["n"]}
        if not wellformed and rng.random() < 0.2:
            attrs["chain_lens"] = int64_array(rng, lens)
    else:  # token kinds
        ids = [token_id(rng, prefix, wellformed) for _ in range(max(batch, 1))]
        if kind in ("token_solve", "token_logdet"):
            token = np.asarray([ids[0], int(rng.integers(0, 100))], np.int64)
            token = token if wellformed or rng.random() < 0.6 else rng.integers(-5, 5, shape_of(rng)).astype(np.int64)
        else:
            token = np.asarray([[i, 0] for i in ids[:batch]], np.int64).reshape(batch, 2)
            if kind == "token_solve_batched" and rng.random() < 0.3:
                token = np.asarray([ids[0], 0], np.int64)
            if not wellformed and rng.random() < 0.4:
                token = rng.integers(-5, 5, shape_of(rng)).astype(np.int64)
        if kind in ("token_solve", "token_solve_batched"):
            shape = rhs_shape if kind == "token_solve" else (batch,) + rhs_shape
            b = rng.standard_normal(wrong_shape(shape))
            operands = [token, b]
            results = [f64(b.shape)]
            attrs = solve_attr
        else:
            operands = [token]
            results = [f64(wrong_shape(() if kind == "token_logdet" else (batch,)))]
            attrs = {}
    operands = [maybe_wrong_dtype(rng, x) for x in operands]
    if not wellformed and rng.random() < 0.05:
        attrs = dict(attrs, extra=np.int64(1))  # an attribute the handler does not bind
    return prefix + op, operands, results, attrs, oracle


def token_id(rng, prefix, wellformed):
    if wellformed:
        with TOKENS.lock:
            own = TOKENS.by_solver[prefix]
            if own:
                return int(rng.choice(own))
    return int(rng.choice([0, TOKENS.any(rng), -1, I64_MAX, int(rng.integers(1, 10**6))]))


# ----------------------------------------------------------------------------
# Running cases
# ----------------------------------------------------------------------------


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.messages = set()
        self.faults = []

    def add(self, key):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + 1

    def message(self, code, text):
        with self.lock:
            self.messages.add((code, re.sub(r"-?\d+", "#", text.splitlines()[0])[:160]))

    def fault(self, text):
        with self.lock:
            self.faults.append(text)


def run_case(op, operands, results, attrs, oracle, tally):
    try:
        call = jax.ffi.ffi_call(quorlan.target_name(op), results, has_side_effect=True)
        out = jax.jit(lambda *xs: call(*xs, **attrs))(*operands)
        out = jax.tree_util.tree_map(np.asarray, jax.block_until_ready(out))
    except jax.errors.JaxRuntimeError as e:
        text = str(e)
        code, _, message = text.partition(": ")
        if code not in ("INVALID_ARGUMENT", "INTERNAL"):
            tally.fault(f"{op}: unexpected error code: {text[:300]}")
        elif code == "INTERNAL" and not message.startswith(("quorlan", TAIL_DECODING)):
            tally.fault(f"{op}: INTERNAL error without the module's prefix: {text[:300]}")
        tally.add(("refused by the handler" if message.startswith("quorlan") else "refused in decoding", code))
        tally.message(code, message)
        return
    except (TypeError, ValueError) as e:  # refused by JAX while tracing, before any call
        tally.add(("refused by JAX", type(e).__name__))
        return
    tally.add(("succeeded", op.split("_")[0] if op.startswith(("lu_", "umf_")) else "cholmod"))
    first = np.ravel(out[0]) if out else np.zeros(0)
    if op.endswith("factor_f64") and "solve" not in op and "logdet" not in op and first.size:
        TOKENS.add(op[: -len("factor_f64")], first)
    if oracle is not None:
        got = out[0]
        expected = oracle(out)
        if got.shape != np.shape(expected) or not np.allclose(got, expected, rtol=1e-8, atol=1e-10):
            tally.fault(f"{op}: wrong result {got!r} against {expected!r}")


def case_rng(seed, thread, k):
    return np.random.default_rng([seed, thread, k])


def worker(seed, thread, deadline, tally, done):
    k = 0
    while time.monotonic() < deadline:
        rng = case_rng(seed, thread, k)
        if thread == 0 and k % 200 == 199:
            quorlan_cpp.clear_cache()  # every token made so far becomes stale
        run_case(*make_case(rng), tally)
        k += 1
    done[thread] = k


def replay(seed, thread, k):
    op, operands, results, attrs, oracle = make_case(case_rng(seed, thread, k))
    print(op, [(x.dtype.name, x.shape) for x in operands], results, attrs)
    tally = Tally()
    run_case(op, operands, results, attrs, oracle, tally)
    print(tally.counts, tally.faults)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--replay", type=int, nargs=2, metavar=("THREAD", "CASE"))
    parser.add_argument("--messages", action="store_true", help="list the distinct error messages met")
    args = parser.parse_args()
    if args.replay:
        replay(args.seed, *args.replay)
        return 0
    tally = Tally()
    done = [0] * args.threads
    deadline = time.monotonic() + args.seconds
    threads = [threading.Thread(target=worker, args=(args.seed, t, deadline, tally, done))
               for t in range(args.threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"{sum(done)} calls on {args.threads} threads in {args.seconds:.0f} s (seed {args.seed})")
    for key, count in sorted(tally.counts.items()):
        print(f"  {count:6d}  {key[0]}: {key[1]}")
    if args.messages:
        for code, text in sorted(tally.messages):
            print(f"  {code}: {text}")
    for fault in tally.faults:
        print("FAULT", fault)
    return 1 if tally.faults else 0


if __name__ == "__main__":
    sys.exit(main())
