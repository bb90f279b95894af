"""Held factors of the three solvers: factor once, then solve and take log-determinants by token.

The targets behave alike across the solvers (one id counter, one token layout, the
same checks in the same order), so most cases are written once and run for each
solver; what one solver alone has (CHOLMOD's modes, KLU's and UMFPACK's pivoting
of a zero diagonal) follows at the end. Token ids are process-wide and never reused,
so the tests compare ids with each other rather than with fixed numbers.
"""

import concurrent.futures as cf

import jax
import numpy as np
import pytest

import quorlan
import quorlan_cpp
from conftest import (ALL_SOLVERS, CHOLMOD, INTERNAL, INVALID, coo, expect_error, f64, i64, random_general,
                      random_spd, raw_call)

N = 6

def factor(s, a):
    return s.call("factor_f64", i64((2,)), *s.triplets(a), n=a.shape[0])


def token_solve(s, token, b, flag=0):
    return s.call("solve_factor_f64", f64(np.shape(b)), np.asarray(token, np.int64), b, **s.flag(flag))


def token_logdet(s, token):
    return s.call("logdet_factor_f64", f64(()), np.asarray(token, np.int64))


def assert_solves(x, a, b):
    np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-9, atol=1e-12)


def unissued(token):
    """An id well beyond anything issued in this process."""
    return np.array([token[0] + 10**9, 0], np.int64)


@pytest.fixture
def held(solver):
    """A matrix of order N and a live token of it, issued by `solver`."""
    a = solver.matrix(N, seed=11)
    return a, factor(solver, a)


def _jitted(op, shape, **attrs):
    call = jax.ffi.ffi_call(quorlan.target_name(op), shape)
    attrs = {k: np.int64(v) for k, v in attrs.items()}
    return jax.jit(lambda *xs: call(*xs, **attrs))


# ----------------------------------------------------------------------------
# Issuing tokens
# ----------------------------------------------------------------------------


def test_ids_are_consecutive_across_the_solvers_and_element_1_is_zero(solver):
    # One counter serves the three registries: factors of the other solvers in
    # between take the ids in between.
    a = solver.matrix(5, seed=1)
    t1, t2 = factor(solver, a), factor(solver, a * 2.0)
    others = [factor(o, o.matrix(4, seed=1)) for o in ALL_SOLVERS if o is not solver]
    t3 = factor(solver, a * 3.0)
    assert t1[0] >= 1
    assert [t2[0]] + [t[0] for t in others] + [t3[0]] == [t1[0] + k for k in range(1, 5)]
    assert t1[1] == t2[1] == t3[1] == 0 and all(t[1] == 0 for t in others)
    # The next id is not issued yet.
    expect_error(INVALID, solver.prefix + solver.stale, token_solve, solver, np.array([t3[0] + 1, 0]), np.ones(5))


def test_refactoring_same_matrix_reuses_factorization_with_new_ids(solver, factor_count):
    ai, aj, ax = solver.fresh(solver.matrix(5, seed=2))
    tokens = [solver.call("factor_f64", i64((2,)), ai, aj, ax, n=5) for _ in range(3)]
    assert factor_count() == 1
    assert [t[0] for t in tokens] == [tokens[0][0] + k for k in range(3)]
    b = np.arange(5.0)
    xs = [token_solve(solver, t, b) for t in tokens]
    np.testing.assert_array_equal(xs[0], xs[1])
    np.testing.assert_array_equal(xs[0], xs[2])


def test_a_token_is_stale_to_the_solvers_that_did_not_issue_it():
    # Separate counters would bring the three solvers to one id by refactoring (a numeric cache
    # hit that only advances a counter), and that id would name an unrelated matrix in each.
    mats = {s: s.matrix(n, seed=30 + n) * scale for s, n, scale in zip(ALL_SOLVERS, (5, 3, 4), (1.0, 1.0, 10.0))}
    operands = {s: s.triplets(a) for s, a in mats.items()}
    make = {s: _jitted(s.ops + "factor_f64", i64((2,)), n=a.shape[0]) for s, a in mats.items()}
    ids = {s: int(make[s](*operands[s])[0]) for s in mats}
    common = max(ids.values())
    for s in mats:
        while ids[s] < common:
            ids[s] = int(make[s](*operands[s])[0])
    assert len(set(ids.values())) == 3
    for s, a in mats.items():
        token = np.array([ids[s], 0])
        np.testing.assert_allclose(token_logdet(s, token), np.linalg.slogdet(a)[1], rtol=1e-12)
        for q in mats:
            if q is not s:
                n = mats[q].shape[0]
                expect_error(INVALID, q.prefix + q.stale, token_logdet, q, token)
                expect_error(INVALID, q.prefix + q.stale, token_solve, q, token, np.ones(n))
    # One clear_cache empties all three registries; the counter goes on.
    quorlan_cpp.clear_cache()
    for s in mats:
        expect_error(INVALID, s.prefix + s.stale, token_logdet, s, np.array([ids[s], 0]))
    after = [int(make[s](*operands[s])[0]) for s in mats]
    assert after == [max(ids.values()) + k for k in range(1, 4)]


FACTOR_ERRORS = [
    ("counts", coo(np.eye(3))[:2] + (np.ones(2),), 3, (2,), "Ai, Aj, Ax must have the same length"),
    ("lengths", (np.array([0, 1], np.int32), np.array([0, 1], np.int32), np.ones(3)), 2, (2,),
     "Ai, Aj, Ax must have the same length"),
    ("index", coo(np.eye(3)), 2, (2,), "COO index out of range for matrix dimension 2"),
    ("index-small", (np.array([0, 2], np.int32), np.array([0, 1], np.int32), np.ones(2)), 2, (2,),
     "COO index out of range for matrix dimension 2"),
    ("token-too-small", coo(np.eye(3)), 3, (1,), "result token must hold at least 2 elements (got 1)"),
    ("n-beyond-int32", coo(np.eye(3)), 2**31, (2,), "matrix order 2147483648 exceeds the int32 index range"),
    ("negative-n", tuple(x[:0] for x in coo(np.eye(3))), -3, (2,), "matrix order -3 is negative"),
]


@pytest.mark.parametrize("operands, n, shape, message", [c[1:] for c in FACTOR_ERRORS],
                         ids=[c[0] for c in FACTOR_ERRORS])
def test_factor_errors_take_no_id(solver, operands, n, shape, message):
    a = solver.matrix(3, seed=24)
    before = factor(solver, a)
    expect_error(INVALID, solver.prefix + message, solver.call, "factor_f64", i64(shape), *operands, n=n)
    assert factor(solver, a)[0] == before[0] + 1


def test_failed_factor_issues_no_id(solver):
    a = solver.matrix(3, seed=18)
    t1 = factor(solver, a)
    idx = np.array([0, 1, 2], np.int32)
    expect_error(INTERNAL, solver.prefix + solver.factor_failed, solver.call, "factor_f64", i64((2,)), idx, idx,
                 np.array([1.0, 0.0, 1.0]), n=3)
    assert factor(solver, a * 2.0)[0] == t1[0] + 1


def test_larger_token_result_is_accepted(solver, held):
    a, _ = held
    token = solver.call("factor_f64", i64((3,)), *solver.triplets(a), n=N)
    b = np.arange(1.0, N + 1)
    assert_solves(token_solve(solver, token[:2], b), a, b)


# ----------------------------------------------------------------------------
# Solving and log-determinants by token
# ----------------------------------------------------------------------------


@pytest.mark.parametrize("shape", [(N,), (N, 1), (N, 3)])
def test_token_solve_matches_triplet_solve_and_dense(solver, held, shape):
    a, token = held
    for flag in solver.flags:
        b = np.random.default_rng(abs(flag)).standard_normal(shape)
        x = token_solve(solver, token, b, flag)
        expected = solver.call("solve_f64", f64(b.shape), *solver.triplets(a), b, **solver.flag(flag))
        np.testing.assert_allclose(x, expected, rtol=1e-13, atol=1e-14)
        if solver.system(a, flag) is not None:
            assert_solves(x, solver.system(a, flag), b)


@pytest.mark.parametrize("second", [0, 7, 99, -1, -5, 2**62])
def test_token_element_1_is_ignored(solver, held, second):
    _, token = held
    b = np.arange(1.0, N + 1)
    other = np.array([token[0], second], np.int64)
    np.testing.assert_array_equal(token_solve(solver, other, b), token_solve(solver, token, b))
    assert token_logdet(solver, other) == token_logdet(solver, token)


@pytest.mark.parametrize("shape", [(2,), (1, 2), (2, 1)])
def test_single_token_shapes_with_two_elements(solver, held, shape):
    a, token = held
    b = np.arange(1.0, N + 1)
    np.testing.assert_array_equal(token_solve(solver, token.reshape(shape), b), token_solve(solver, token, b))
    assert_solves(token_solve(solver, token.reshape(shape), b), a, b)
    np.testing.assert_allclose(token_logdet(solver, token.reshape(shape)), np.linalg.slogdet(a)[1], rtol=1e-12)


def test_token_logdet_equals_triplet_logdet(solver):
    # Scaled far from 1 (rows for LU, symmetrically for CHOLMOD), so that the scaling enters the value.
    d = 10.0 ** np.arange(7)
    a = solver.matrix(7, seed=5)
    a = (np.sqrt(d)[:, None] * a * np.sqrt(d)[None, :]) if solver.info.symmetric else d[:, None] * a
    t = factor(solver, a)
    from_triplets = solver.call("logdet_f64", f64(()), *solver.triplets(a), n=7)
    assert token_logdet(solver, t) == from_triplets
    np.testing.assert_allclose(from_triplets, np.linalg.slogdet(a)[1], rtol=1e-12)


def test_batched_token_logdet_mixes_matrices(solver):
    mats = [solver.matrix(3, seed=6), solver.matrix(5, seed=7), solver.matrix(4, seed=8)]
    tokens = np.stack([factor(solver, a) for a in mats])
    got = solver.call("logdet_factor_batched_f64", f64((3,)), tokens)
    np.testing.assert_allclose(got, [np.linalg.slogdet(a)[1] for a in mats], rtol=1e-12)


def test_batched_logdet_of_no_tokens(solver):
    out = raw_call(solver.ops + "logdet_factor_batched_f64", f64((0,)), np.zeros((0, 2), np.int64), effect=True)
    assert out.shape == (0,)


@pytest.mark.parametrize("tail", [(), (2,)], ids=["vector", "two-columns"])
def test_batched_solve_with_per_item_tokens(solver, tail):
    # Same order, different patterns and values per element.
    mats = [solver.matrix(N, seed=30 + k) * (1.0 + k) for k in range(3)]
    tokens = np.stack([factor(solver, a) for a in mats])
    b = np.random.default_rng(2).standard_normal((3, N) + tail)
    for flag in solver.flags:
        x = solver.call("solve_factor_batched_f64", f64(b.shape), tokens, b, **solver.flag(flag))
        for k, a in enumerate(mats):
            np.testing.assert_array_equal(x[k], token_solve(solver, tokens[k], b[k], flag))
            if solver.system(a, flag) is not None:
                assert_solves(x[k], solver.system(a, flag), b[k])


@pytest.mark.parametrize("tail", [(), (2,)], ids=["vector", "two-columns"])
def test_batched_solve_with_one_shared_token(solver, held, tail):
    a, token = held
    b = np.random.default_rng(3).standard_normal((4, N) + tail)
    for flag in solver.flags:
        x = solver.call("solve_factor_batched_f64", f64(b.shape), token, b, **solver.flag(flag))
        for k in range(4):
            np.testing.assert_array_equal(x[k], token_solve(solver, token, b[k], flag))
            if solver.system(a, flag) is not None:
                assert_solves(x[k], solver.system(a, flag), b[k])


@pytest.mark.parametrize("token", [np.zeros(2, np.int64), np.zeros((0, 2), np.int64)], ids=["shared", "per-item"])
def test_empty_batch_resolves_no_token(solver, token):
    x = raw_call(solver.ops + "solve_factor_batched_f64", f64((0, N)), token, np.zeros((0, N)), effect=True,
                 **{solver.info.solve_attribute: np.int64(0)})
    assert x.shape == (0, N)
    # A result larger than zero elements keeps the call without a side effect.
    solver.call("solve_factor_batched_f64", f64((1,)), token, np.zeros((0, N)), **solver.flag(0))


# ----------------------------------------------------------------------------
# Token errors
# ----------------------------------------------------------------------------


@pytest.mark.parametrize("which", ["empty", "empty-element-1-set", "never-issued", "negative"])
def test_unknown_tokens(solver, held, which):
    _, live = held
    token = {"empty": np.array([0, 0]), "empty-element-1-set": np.array([0, 5]), "never-issued": unissued(live),
             "negative": np.array([-1, 0])}[which].astype(np.int64)
    message = solver.prefix + ("invalid factor token (empty)" if token[0] == 0 else solver.stale)
    expect_error(INVALID, message, token_solve, solver, token, np.ones(N))
    expect_error(INVALID, message, token_logdet, solver, token)
    expect_error(INVALID, message, solver.call, "solve_factor_batched_f64", f64((2, N)), token, np.ones((2, N)),
                 **solver.flag(0))
    expect_error(INVALID, message, solver.call, "logdet_factor_batched_f64", f64((1,)), token.reshape(1, 2))


@pytest.mark.parametrize("bad_at", [0, 2])
def test_bad_token_in_a_batch_fails_the_call(solver, held, bad_at):
    _, token = held
    tokens = np.stack([token] * 3)
    for bad, message in (([0, 0], "invalid factor token (empty)"), (unissued(token), solver.stale)):
        tokens[bad_at] = bad
        expect_error(INVALID, solver.prefix + message, solver.call, "solve_factor_batched_f64", f64((3, N)), tokens,
                     np.ones((3, N)), **solver.flag(0))
        expect_error(INVALID, solver.prefix + message, solver.call, "logdet_factor_batched_f64", f64((3,)), tokens)


SINGLE = "factor token must be int64[2]"
BATCHED = "token must be int64[2] or (batch, 2) matching b"
BATCHED_LOGDET = "batched token must be (batch, 2)"


def _solve_cases():
    """(id, op, result shape, operands given the live token t, message after the prefix)."""
    b, bs = np.ones(N), np.ones((3, N))
    return [
        # token shapes
        ("token-3", "solve_factor_f64", f64((N,)), lambda t: (np.append(t, 0), b), SINGLE),
        ("token-scalar", "solve_factor_f64", f64((N,)), lambda t: (np.int64(t[0]), b), SINGLE),
        ("token-2x2", "solve_factor_f64", f64((N,)), lambda t: (np.ones((2, 2), np.int64), b), SINGLE),
        ("token-shape-before-id", "solve_factor_f64", f64((N,)), lambda t: (np.zeros(3, np.int64), b), SINGLE),
        ("batched-token-3", "solve_factor_batched_f64", f64(bs.shape), lambda t: (np.ones(3, np.int64), bs), BATCHED),
        ("batched-token-rows-not-batch", "solve_factor_batched_f64", f64(bs.shape),
         lambda t: (np.stack([t, t]), bs), BATCHED),
        ("batched-token-one-row", "solve_factor_batched_f64", f64(bs.shape), lambda t: (t[None], bs), BATCHED),
        ("batched-token-3-columns", "solve_factor_batched_f64", f64(bs.shape),
         lambda t: (np.ones((3, 3), np.int64), bs), BATCHED),
        ("batched-token-scalar", "solve_factor_batched_f64", f64((1, N)), lambda t: (np.int64(t[0]), np.ones((1, N))),
         BATCHED),
        # right-hand sides
        ("b-rank0", "solve_factor_f64", f64(()), lambda t: (t, np.float64(1.0)), "b must be 1D or 2D"),
        ("b-rank3", "solve_factor_f64", f64((N, 1, 1)), lambda t: (t, np.ones((N, 1, 1))), "b must be 1D or 2D"),
        ("b-rank-before-token", "solve_factor_f64", f64((N, 1, 1)), lambda t: (np.int64(0), np.ones((N, 1, 1))),
         "b must be 1D or 2D"),
        ("batched-b-rank1", "solve_factor_batched_f64", f64((N,)), lambda t: (t, b), "batched b must be 2D or 3D"),
        ("batched-b-rank4", "solve_factor_batched_f64", f64((3, N, 1, 1)), lambda t: (t, np.ones((3, N, 1, 1))),
         "batched b must be 2D or 3D"),
    ]


SOLVE_CASES = _solve_cases()


@pytest.mark.parametrize("op, result, operands, message", [c[1:] for c in SOLVE_CASES],
                         ids=[c[0] for c in SOLVE_CASES])
def test_token_solve_rejects(solver, held, op, result, operands, message):
    _, token = held
    expect_error(INVALID, solver.prefix + message, solver.call, op, result, *operands(token), **solver.flag(0))


@pytest.mark.parametrize("op, operands, result, message", [
    ("logdet_factor_f64", lambda t: (np.append(t, 0),), f64(()), SINGLE),
    ("logdet_factor_f64", lambda t: (np.int64(t[0]),), f64(()), SINGLE),
    ("logdet_factor_f64", lambda t: (t[:1],), f64(()), SINGLE),
    ("logdet_factor_batched_f64", lambda t: (t,), f64((1,)), BATCHED_LOGDET),
    ("logdet_factor_batched_f64", lambda t: (np.ones((2, 3), np.int64),), f64((2,)), BATCHED_LOGDET),
    ("logdet_factor_batched_f64", lambda t: (np.append(t, 0)[None],), f64((1,)), BATCHED_LOGDET),
], ids=["single-3", "single-scalar", "single-1", "batched-1d", "batched-3-columns", "batched-one-3-columns"])
def test_token_logdet_rejects(solver, held, op, operands, result, message):
    _, token = held
    expect_error(INVALID, solver.prefix + message, solver.call, op, result, *operands(token))


@pytest.mark.parametrize("op, rows, b, result, message", [
    ("solve_factor_f64", None, np.ones(N), f64((N - 1,)), "x must hold at least 6 elements (got 5)"),
    ("solve_factor_f64", None, np.ones((N, 2)), f64((N,)), "x must hold at least 12 elements (got 6)"),
    ("solve_factor_batched_f64", 3, np.ones((3, N)), f64((2, N)), "x must hold at least 18 elements (got 12)"),
    ("solve_factor_batched_f64", None, np.ones((3, N)), f64((N,)), "x must hold at least 18 elements (got 6)"),
    ("logdet_factor_f64", None, None, f64((0,)), "logdet must hold at least 1 elements (got 0)"),
    ("logdet_factor_batched_f64", 3, None, f64((2,)), "logdet must hold at least 3 elements (got 2)"),
], ids=["solve", "solve-multi", "batched-per-item", "batched-shared", "logdet", "batched-logdet"])
def test_results_too_small_are_refused(solver, held, op, rows, b, result, message):
    _, token = held
    if rows is not None:
        token = np.stack([token] * rows)
    operands, attrs = ((token,), {}) if b is None else ((token, b), {solver.info.solve_attribute: np.int64(0)})
    expect_error(INVALID, f"{solver.prefix}result {message}", raw_call, solver.ops + op, result, *operands,
                 effect=True, **attrs)


@pytest.mark.parametrize("n", [N - 1, N + 1])
@pytest.mark.parametrize("op, tokens, tail", [
    ("solve_factor_f64", None, ()),
    ("solve_factor_f64", None, (2,)),
    ("solve_factor_batched_f64", None, (2,)),
    ("solve_factor_batched_f64", 2, ()),
], ids=["vector", "block", "batched-shared", "batched-per-item"])
def test_rhs_of_another_order_is_refused_before_solving(solver, held, n, op, tokens, tail):
    # The same check and wording for every solver (not CHOLMOD's bare status).
    _, token = held
    if tokens is not None:
        token = np.stack([token] * tokens)
    b = np.ones(((2,) if "batched" in op else ()) + (n,) + tail)
    for flag in solver.flags[:2]:
        expect_error(INVALID, f"{solver.prefix}b has {n} rows but the factor has order {N}", solver.call, op,
                     f64(b.shape), token, b, **solver.flag(flag))


@pytest.mark.parametrize("operands, attrs", [
    (lambda s, t: (t, np.ones(N)), lambda s: {"trans" if s.info.solve_attribute == "mode" else "mode": 0}),
    (lambda s, t: (t.astype(np.int32), np.ones(N)), lambda s: s.flag(0)),
], ids=["other-solvers-attribute", "int32-token"])
def test_decoding_failures(solver, held, operands, attrs):
    _, token = held
    with pytest.raises(jax.errors.JaxRuntimeError) as info:
        solver.call("solve_factor_f64", f64((N,)), *operands(solver, token), **attrs(solver))
    assert str(info.value).startswith(INVALID + ":")


# ----------------------------------------------------------------------------
# Lifetime
# ----------------------------------------------------------------------------


def test_clear_cache_makes_tokens_stale_and_ids_continue(solver, factor_count):
    a = solver.matrix(5, seed=15)
    t = factor(solver, a)
    made = factor_count()
    quorlan_cpp.clear_cache()
    assert quorlan_cpp.cache_size() == 0
    assert factor_count() == made
    b = np.ones(5)
    stale = solver.prefix + solver.stale
    expect_error(INVALID, stale, token_solve, solver, t, b)
    expect_error(INVALID, stale, token_logdet, solver, t)
    expect_error(INVALID, stale, solver.call, "solve_factor_batched_f64", f64((1, 5)), t[None], b[None],
                 **solver.flag(0))
    expect_error(INVALID, stale, solver.call, "logdet_factor_batched_f64", f64((1,)), t[None])
    t_next = factor(solver, a)
    assert t_next[0] == t[0] + 1
    assert_solves(token_solve(solver, t_next, b), a, b)


@pytest.mark.parametrize("replace", ["factor", "solve"])
def test_held_factor_outlives_its_cache_entry(solver, factor_count, cache_size, replace):
    cache_size(1)
    rng = np.random.default_rng()
    a = solver.matrix(N, seed=int(rng.integers(2**31))) + np.diag(rng.random(N))
    ai, aj, ax = solver.fresh(a)
    t = solver.call("factor_f64", i64((2,)), ai, aj, ax, n=N)
    b = np.arange(1.0, N + 1)
    for scale in (2.0, 3.0):  # each replaces the only cache entry
        if replace == "factor":
            solver.call("factor_f64", i64((2,)), ai, aj, ax * scale, n=N)
        else:
            solver.call("solve_f64", f64((N,)), ai, aj, ax * scale, b, **solver.flag(0))
    assert factor_count() == 3
    assert_solves(token_solve(solver, t, b), a, b)
    np.testing.assert_allclose(token_logdet(solver, t), np.linalg.slogdet(a)[1], rtol=1e-12)
    # The cache really dropped it: the same values from triplets factor again.
    solver.call("solve_f64", f64((N,)), ai, aj, ax, b, **solver.flag(0))
    assert factor_count() == 4


# ----------------------------------------------------------------------------
# Threads
# ----------------------------------------------------------------------------

THREADS = 8


def test_threads_share_one_held_factor(solver):
    # KLU solves reuse workspace inside the numeric object and are serialised per factor;
    # UMFPACK and CHOLMOD solves only read the factor, each thread using its own
    # workspace. Either way, calls big enough to overlap must each give exactly the
    # result of a lone call.
    n, nrhs = 600, 4
    a = random_spd(n, density=0.01, seed=19) if solver.info.symmetric else \
        random_general(n, density=0.02, seed=19) + 2.0 * np.eye(n)
    t = factor(solver, a)
    bs = np.random.default_rng(20).standard_normal((THREADS, n, nrhs))
    run = _jitted(solver.ops + "solve_factor_f64", f64((n, nrhs)), **solver.flag(0))
    alone = [np.asarray(run(t, b)) for b in bs]
    for b, x in zip(bs, alone):
        assert np.linalg.norm(a @ x - b) <= 1e-10 * np.linalg.norm(b)

    def work(i):
        return [np.asarray(run(t, bs[i])) for _ in range(10)]

    with cf.ThreadPoolExecutor(THREADS) as pool:
        results = list(pool.map(work, range(THREADS)))
    for want, xs in zip(alone, results):
        for x in xs:
            np.testing.assert_array_equal(x, want)


def test_factoring_from_many_threads_gives_distinct_working_tokens(solver):
    mats = [solver.matrix(N, seed=50 + k) for k in range(16)]
    with cf.ThreadPoolExecutor(THREADS) as pool:
        tokens = list(pool.map(lambda a: factor(solver, a), mats))
    ids = [int(t[0]) for t in tokens]
    assert len(set(ids)) == len(ids)
    assert max(ids) - min(ids) == len(ids) - 1  # consecutive, though in any order
    b = np.ones(N)
    for a, t in zip(mats, tokens):
        assert_solves(token_solve(solver, t, b), a, b)


# ----------------------------------------------------------------------------
# CHOLMOD only: its solve modes and what the factorization refuses
# ----------------------------------------------------------------------------


def test_cholmod_indefinite_matrix_uses_no_id():
    before = factor(CHOLMOD, np.eye(3))
    expect_error(INTERNAL, "quorlan: matrix is not positive definite (failure at column 0)",
                 CHOLMOD.call, "factor_f64", i64((2,)), *coo(-np.eye(3)), n=3)
    assert factor(CHOLMOD, np.eye(3))[0] == before[0] + 1


@pytest.mark.parametrize("op, token, b, mode, result", [
    ("solve_factor_f64", np.array([1, 0], np.int64), np.ones(N), 9, f64((N,))),
    ("solve_factor_f64", np.array([1, 0], np.int64), np.ones(N), -1, f64((N,))),
    ("solve_factor_f64", np.zeros(2, np.int64), np.ones(N), 9, f64((N,))),
    ("solve_factor_batched_f64", np.array([1, 0], np.int64), np.ones((3, N)), 9, f64((3, N))),
], ids=["mode-9", "mode-minus-1", "mode-before-id", "batched-mode-9"])
def test_cholmod_invalid_mode(op, token, b, mode, result):
    expect_error(INVALID, "quorlan: invalid solve mode", CHOLMOD.call, op, result, token, b, mode=mode)


# ----------------------------------------------------------------------------
# KLU and UMFPACK only: pivoting and triplet solves from threads
# ----------------------------------------------------------------------------


@pytest.mark.parametrize("rhs", [(6,), (6, 1), (6, 3)])
def test_lu_token_solve_pivots_a_zero_diagonal(lu, rhs):
    a = np.array([[0.0, 2.0, 0.0, 0.0, 1.0, 0.0],
                  [3.0, 0.0, 0.0, 0.0, 0.0, 0.0],
                  [0.0, 0.0, 0.0, 4.0, 0.0, 1.0],
                  [0.0, 1.0, 5.0, 0.0, 0.0, 0.0],
                  [0.0, 0.0, 0.0, 0.0, 0.0, 6.0],
                  [0.0, 0.0, 0.0, 0.0, 7.0, 0.5]])  # zero diagonal: needs permutation
    b = np.random.default_rng(3).standard_normal(rhs)
    t = factor(lu, a)
    for trans in lu.flags:
        assert_solves(token_solve(lu, t, b, trans), lu.system(a, trans), b)


def test_lu_threads_solve_different_matrices_from_triplets(lu):
    # Row and column shuffles of one matrix: distinct patterns with one triplet
    # count, so a single compiled call serves every thread.
    n = 200
    base = random_general(n, density=0.05, seed=22) + 2.0 * np.eye(n)
    rng = np.random.default_rng(23)
    mats = [base[rng.permutation(n)][:, rng.permutation(n)] for _ in range(THREADS)]
    b = rng.standard_normal(n)
    run = _jitted(lu.ops + "solve_f64", f64((n,)), trans=1)

    def work(i):
        return [np.asarray(run(*coo(mats[i] * (1.0 + k)), b)) for k in range(5)]

    with cf.ThreadPoolExecutor(THREADS) as pool:
        results = list(pool.map(work, range(THREADS)))
    for i, xs in enumerate(results):
        for k, x in enumerate(xs):
            assert np.linalg.norm((mats[i] * (1.0 + k)).T @ x - b) <= 1e-10 * np.linalg.norm(b)
