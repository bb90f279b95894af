"""Sparse LU (KLU and UMFPACK) held factors: factor tokens, token solves and log-determinants,
registry lifetime, threads."""

import itertools
from concurrent.futures import ThreadPoolExecutor

import jax
import numpy as np
import pytest

import quorlan
import quorlan_cpp
from conftest import INTERNAL, INVALID, KLU, UMFPACK, coo, expect_error, f64, ffi, i64, random_general, random_spd

STALE = "stale factor token (slot cleared)"

_salt = itertools.count(1)


def matrix(n=5, seed=0):
    return random_general(n, seed=seed) + 2.0 * np.eye(n)


def fresh(a):
    """Triplets of `a` plus explicit zeros at (n-1, n-1): a pattern no other test has used.

    Caches are process-wide, so tests that count factorizations need their own pattern.
    """
    ai, aj, ax = coo(a)
    last = a.shape[0] - 1
    k = 3 + next(_salt)
    return (np.concatenate([ai, np.full(k, last, np.int32)]), np.concatenate([aj, np.full(k, last, np.int32)]),
            np.concatenate([ax, np.zeros(k)]))


def factor(lu, ai, aj, ax, n):
    return lu.call("factor_f64", i64((2,)), ai, aj, ax, n=n)


def factor_dense(lu, a):
    return factor(lu, *coo(a), a.shape[0])


def token_solve(lu, token, b, trans=0):
    return lu.call("solve_factor_f64", f64(b.shape), token, b, trans=trans)


def token_logdet(lu, token):
    return lu.call("logdet_factor_f64", f64(()), token)


def assert_solves(x, a, b):
    np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-9, atol=1e-12)


def unissued(token):
    """An id well beyond anything the solver has issued in this process."""
    return np.array([token[0] + 10**9, 0], np.int64)


def _jitted(op, shape, **attrs):
    call = jax.ffi.ffi_call(quorlan.target_name(op), shape)
    attrs = {k: np.int64(v) for k, v in attrs.items()}
    return jax.jit(lambda *xs: call(*xs, **attrs))


# ---------------------------------------------------------------------------
# Token ids
# ---------------------------------------------------------------------------

def test_factor_ids_are_consecutive_across_the_solvers(lu):
    # One counter serves the three registries: factors of the other solvers in
    # between take the ids in between.
    a = matrix(seed=1)
    t1 = factor_dense(lu, a)
    t2 = factor_dense(lu, a * 2.0)
    spd = random_spd(4, seed=1)
    chol = ffi("factor_f64", i64((2,)), *coo(spd, upper=True), n=4)
    other = factor_dense(UMFPACK if lu is KLU else KLU, a)
    t3 = factor_dense(lu, a * 3.0)
    assert t1[0] > 0 and t1[1] == 0
    assert [t2[0], chol[0], other[0], t3[0]] == [t1[0] + k for k in range(1, 5)]
    assert t2[1] == t3[1] == 0
    # The next id is not issued yet.
    expect_error(INVALID, lu.prefix + STALE, token_solve, lu, np.array([t3[0] + 1, 0]), np.ones(5))


def test_refactoring_same_matrix_reuses_factorization_with_new_ids(lu, factor_count):
    ai, aj, ax = fresh(matrix(seed=2))
    tokens = [factor(lu, ai, aj, ax, 5) for _ in range(3)]
    assert factor_count() == 1
    assert [t[0] for t in tokens] == [tokens[0][0] + k for k in range(3)]
    b = np.arange(5.0)
    xs = [token_solve(lu, t, b) for t in tokens]
    np.testing.assert_array_equal(xs[0], xs[1])
    np.testing.assert_array_equal(xs[0], xs[2])


def test_a_token_is_stale_to_the_solvers_that_did_not_issue_it():
    # Separate counters would bring the three solvers to one id by refactoring (a numeric cache
    # hit that only advances a counter), and that id would name an unrelated matrix in each.
    mats = {"lu_": matrix(3, seed=30), "umf_": matrix(4, seed=31) * 10.0, "": random_spd(5, seed=32)}
    operands = {p: coo(a, upper=(p == "")) for p, a in mats.items()}
    make = {p: _jitted(p + "factor_f64", i64((2,)), n=a.shape[0]) for p, a in mats.items()}
    ids = {p: int(make[p](*operands[p])[0]) for p in mats}
    common = max(ids.values())
    for p in mats:
        while ids[p] < common:
            ids[p] = int(make[p](*operands[p])[0])
    assert len(set(ids.values())) == 3
    prefixes = {"lu_": KLU.prefix + STALE, "umf_": UMFPACK.prefix + STALE,
                "": "quorlan: stale factor token (factor cleared)"}
    for p, a in mats.items():
        token = np.array([ids[p], 0])
        np.testing.assert_allclose(ffi(p + "logdet_factor_f64", f64(()), token), np.linalg.slogdet(a)[1],
                                   rtol=1e-12)
        for q in mats:
            if q != p:
                n = mats[q].shape[0]
                expect_error(INVALID, prefixes[q], ffi, q + "logdet_factor_f64", f64(()), token)
                expect_error(INVALID, prefixes[q], ffi, q + "solve_factor_f64", f64((n,)), token, np.ones(n),
                             **({"mode": 0} if q == "" else {"trans": 0}))
    # One clear_cache empties all three registries; the counter goes on.
    quorlan_cpp.clear_cache()
    for p in mats:
        expect_error(INVALID, prefixes[p], ffi, p + "logdet_factor_f64", f64(()), np.array([ids[p], 0]))
    after = [int(make[p](*operands[p])[0]) for p in mats]
    assert after == [max(ids.values()) + k for k in range(1, 4)]


# ---------------------------------------------------------------------------
# Token solves and log-determinants
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("trans", [0, 1, 7, -5])
@pytest.mark.parametrize("rhs", [(6,), (6, 1), (6, 3)])
def test_token_solve_matches_dense(lu, trans, rhs):
    a = np.array([[0.0, 2.0, 0.0, 0.0, 1.0, 0.0],
                  [3.0, 0.0, 0.0, 0.0, 0.0, 0.0],
                  [0.0, 0.0, 0.0, 4.0, 0.0, 1.0],
                  [0.0, 1.0, 5.0, 0.0, 0.0, 0.0],
                  [0.0, 0.0, 0.0, 0.0, 0.0, 6.0],
                  [0.0, 0.0, 0.0, 0.0, 7.0, 0.5]])  # zero diagonal: needs permutation
    b = np.random.default_rng(3).standard_normal(rhs)
    x = token_solve(lu, factor_dense(lu, a), b, trans=trans)
    assert_solves(x, a.T if trans else a, b)


def test_token_second_element_and_shape_are_not_part_of_the_name(lu):
    a = matrix(seed=4)
    t = factor_dense(lu, a)
    b = np.ones(5)
    want = token_solve(lu, t, b)
    for variant in (np.array([t[0], 99]), t.reshape(1, 2), t.reshape(2, 1)):
        np.testing.assert_array_equal(token_solve(lu, variant, b), want)
    assert token_logdet(lu, np.array([t[0], -5])) == token_logdet(lu, t)


def test_token_logdet_equals_triplet_logdet(lu):
    a = matrix(7, seed=5) * (10.0 ** np.arange(7))[:, None]  # row scaling enters the value
    t = factor_dense(lu, a)
    from_triplets = lu.call("logdet_f64", f64(()), *coo(a), n=7)
    assert token_logdet(lu, t) == from_triplets
    np.testing.assert_allclose(token_logdet(lu, t), np.linalg.slogdet(a)[1], rtol=1e-12)


def test_batched_token_logdet_mixes_matrices(lu):
    mats = [matrix(3, seed=6), matrix(5, seed=7), matrix(4, seed=8)]
    tokens = np.stack([factor_dense(lu, a) for a in mats])
    got = lu.call("logdet_factor_batched_f64", f64((3,)), tokens)
    np.testing.assert_allclose(got, [np.linalg.slogdet(a)[1] for a in mats], rtol=1e-12)


@pytest.mark.parametrize("trans", [0, 1])
@pytest.mark.parametrize("nrhs", [None, 2])
def test_batched_token_solve_one_token_per_element(lu, trans, nrhs):
    # Same order, different patterns and values per element.
    mats = [matrix(5, seed=9), matrix(5, seed=10).T, matrix(5, seed=11) * 3.0]
    tokens = np.stack([factor_dense(lu, a) for a in mats])
    b = np.random.default_rng(12).standard_normal((3, 5) if nrhs is None else (3, 5, nrhs))
    x = lu.call("solve_factor_batched_f64", f64(b.shape), tokens, b, trans=trans)
    for a, bi, xi in zip(mats, b, x):
        assert_solves(xi, a.T if trans else a, bi)


def test_batched_token_solve_shared_token(lu):
    a = matrix(5, seed=13)
    b = np.random.default_rng(14).standard_normal((4, 5, 2))
    x = lu.call("solve_factor_batched_f64", f64(b.shape), factor_dense(lu, a), b, trans=0)
    for bi, xi in zip(b, x):
        assert_solves(xi, a, bi)


def test_empty_batch_looks_up_no_token(lu):
    # The result is declared larger than zero elements so that the call is not optimised away.
    lu.call("solve_factor_batched_f64", f64((1,)), np.array([0, 0]), np.zeros((0, 5)), trans=0)


# ---------------------------------------------------------------------------
# Registry lifetime
# ---------------------------------------------------------------------------

def test_clear_cache_makes_tokens_stale_and_ids_continue(lu, factor_count):
    a = matrix(seed=15)
    t = factor_dense(lu, a)
    made = factor_count()
    quorlan_cpp.clear_cache()
    assert quorlan_cpp.cache_size() == 0
    assert factor_count() == made
    b = np.ones(5)
    stale = lu.prefix + STALE
    expect_error(INVALID, stale, token_solve, lu, t, b)
    expect_error(INVALID, stale, token_logdet, lu, t)
    expect_error(INVALID, stale, lu.call, "solve_factor_batched_f64", f64((1, 5)), t[None], b[None], trans=0)
    expect_error(INVALID, stale, lu.call, "logdet_factor_batched_f64", f64((1,)), t[None])
    t_next = factor_dense(lu, a)
    assert t_next[0] == t[0] + 1
    assert_solves(token_solve(lu, t_next, b), a, b)


def test_held_factor_outlives_its_cache_entry(lu, factor_count, lu_cache_size):
    lu_cache_size(1)
    a = matrix(seed=16)
    ai, aj, ax = fresh(a)
    t = factor(lu, ai, aj, ax, 5)
    for scale in (2.0, 3.0):  # each replaces the only cache entry
        factor(lu, ai, aj, ax * scale, 5)
    assert factor_count() == 3
    b = np.arange(1.0, 6.0)
    assert_solves(token_solve(lu, t, b), a, b)
    np.testing.assert_allclose(token_logdet(lu, t), np.linalg.slogdet(a)[1], rtol=1e-12)
    # The cache really dropped it: the same values from triplets factor again.
    lu.call("solve_f64", f64((5,)), ai, aj, ax, b, trans=0)
    assert factor_count() == 4


# ---------------------------------------------------------------------------
# Errors
# ---------------------------------------------------------------------------

@pytest.fixture
def tok(lu):
    """A live token of a 4 x 4 matrix, issued by solver `lu`."""
    return factor_dense(lu, matrix(4, seed=17))


def _cases():
    """(id, op, result shape, operands given the live token t, attributes, code, message)."""
    b4 = np.ones(4)
    return [
        ("empty_id", "solve_factor_f64", f64((4,)), lambda t: (np.array([0, 5]), b4), {"trans": 0}, INVALID,
         "invalid factor token (empty)"),
        ("empty_id_logdet", "logdet_factor_f64", f64(()), lambda t: (np.array([0, 0]),), {}, INVALID,
         "invalid factor token (empty)"),
        ("unissued", "solve_factor_f64", f64((4,)), lambda t: (unissued(t), b4), {"trans": 0}, INVALID,
         "stale factor token (slot cleared)"),
        ("negative_id", "logdet_factor_f64", f64(()), lambda t: (np.array([-1, 0]),), {}, INVALID,
         "stale factor token (slot cleared)"),
        ("unissued_in_batch", "solve_factor_batched_f64", f64((2, 4)), lambda t: (np.stack([t, unissued(t)]),
         np.ones((2, 4))), {"trans": 0}, INVALID, "stale factor token (slot cleared)"),
        ("unissued_logdet_batch", "logdet_factor_batched_f64", f64((2,)), lambda t: (np.stack([t, unissued(t)]),),
         {}, INVALID, "stale factor token (slot cleared)"),
        # token shapes
        ("token_rank0", "solve_factor_f64", f64((4,)), lambda t: (np.int64(t[0]), b4), {"trans": 0}, INVALID,
         "factor token must be int64[2]"),
        ("token_three", "solve_factor_f64", f64((4,)), lambda t: (np.append(t, 0), b4), {"trans": 0}, INVALID,
         "factor token must be int64[2]"),
        ("logdet_token_one", "logdet_factor_f64", f64(()), lambda t: (t[:1],), {}, INVALID,
         "factor token must be int64[2]"),
        ("batched_token_batch", "solve_factor_batched_f64", f64((2, 4)), lambda t: (t[None], np.ones((2, 4))),
         {"trans": 0}, INVALID, "token must be int64[2] or (batch, 2) matching b"),
        ("batched_token_columns", "solve_factor_batched_f64", f64((1, 4)), lambda t: (np.append(t, 0)[None],
         np.ones((1, 4))), {"trans": 0}, INVALID, "token must be int64[2] or (batch, 2) matching b"),
        ("batched_token_rank0", "solve_factor_batched_f64", f64((1, 4)), lambda t: (np.int64(t[0]),
         np.ones((1, 4))), {"trans": 0}, INVALID, "token must be int64[2] or (batch, 2) matching b"),
        ("logdet_batched_single", "logdet_factor_batched_f64", f64((1,)), lambda t: (t,), {}, INVALID,
         "batched token must be (batch, 2)"),
        ("logdet_batched_columns", "logdet_factor_batched_f64", f64((1,)), lambda t: (np.append(t, 0)[None],),
         {}, INVALID, "batched token must be (batch, 2)"),
        # right-hand sides
        ("b_rank0", "solve_factor_f64", f64(()), lambda t: (t, np.float64(1.0)), {"trans": 0}, INVALID,
         "b must be 1D or 2D"),
        ("b_rank_before_token", "solve_factor_f64", f64((4, 1, 1)), lambda t: (np.int64(0), np.ones((4, 1, 1))),
         {"trans": 0}, INVALID, "b must be 1D or 2D"),
        ("batched_b_rank1", "solve_factor_batched_f64", f64((4,)), lambda t: (t, b4), {"trans": 0}, INVALID,
         "batched b must be 2D or 3D"),
        ("b_larger_than_factor", "solve_factor_f64", f64((5,)), lambda t: (t, np.ones(5)), {"trans": 0},
         INVALID, "b has 5 rows but the factor has order 4"),
        ("b_smaller_than_factor", "solve_factor_f64", f64((3, 2)), lambda t: (t, np.ones((3, 2))), {"trans": 1},
         INVALID, "b has 3 rows but the factor has order 4"),
        ("batched_b_larger", "solve_factor_batched_f64", f64((2, 5)), lambda t: (t, np.ones((2, 5))),
         {"trans": 0}, INVALID, "b has 5 rows but the factor has order 4"),
        ("batched_b_smaller", "solve_factor_batched_f64", f64((2, 3, 2)), lambda t: (np.stack([t, t]),
         np.ones((2, 3, 2))), {"trans": 0}, INVALID, "b has 3 rows but the factor has order 4"),
        # result sizes
        ("x_short", "solve_factor_f64", f64((4,)), lambda t: (t, np.ones((4, 2))), {"trans": 0}, INVALID,
         "result x must hold at least 8 elements (got 4)"),
        ("batched_x_short", "solve_factor_batched_f64", f64((4,)), lambda t: (t, np.ones((2, 4))), {"trans": 0},
         INVALID, "result x must hold at least 8 elements (got 4)"),
        ("logdet_batched_short", "logdet_factor_batched_f64", f64((1,)), lambda t: (np.stack([t, t]),), {},
         INVALID, "result logdet must hold at least 2 elements (got 1)"),
    ]


CASES = _cases()


@pytest.mark.parametrize("op,shape,operands,attrs,code,message", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_token_errors(lu, tok, op, shape, operands, attrs, code, message):
    expect_error(code, lu.prefix + message, lu.call, op, shape, *operands(tok), **attrs)


FACTOR_ERRORS = [
    ("lengths", (np.array([0, 1], np.int32), np.array([0, 1], np.int32), np.ones(3)), 2, (2,),
     "Ai, Aj, Ax must have the same length"),
    ("index", (np.array([0, 2], np.int32), np.array([0, 1], np.int32), np.ones(2)), 2, (2,),
     "COO index out of range for matrix dimension 2"),
    ("token_short", (np.array([0, 1], np.int32), np.array([0, 1], np.int32), np.ones(2)), 2, (1,),
     "result token must hold at least 2 elements (got 1)"),
]


@pytest.mark.parametrize("operands,n,shape,message", [c[1:] for c in FACTOR_ERRORS],
                         ids=[c[0] for c in FACTOR_ERRORS])
def test_factor_errors_take_no_id(lu, operands, n, shape, message):
    a = matrix(3, seed=24)
    before = factor_dense(lu, a)
    expect_error(INVALID, lu.prefix + message, lu.call, "factor_f64", i64(shape), *operands, n=n)
    assert factor_dense(lu, a)[0] == before[0] + 1


def test_failed_factor_issues_no_id(lu):
    a = matrix(3, seed=18)
    t1 = factor_dense(lu, a)
    idx = np.array([0, 1, 2], np.int32)
    expect_error(INTERNAL, lu.prefix + lu.factor_failed, factor, lu, idx, idx, np.array([1.0, 0.0, 1.0]), 3)
    assert factor_dense(lu, a * 2.0)[0] == t1[0] + 1


@pytest.mark.parametrize("operands,attrs", [
    (lambda t: (t, np.ones(4)), {"mode": 0}),                         # attribute is "trans"
    (lambda t: (t.astype(np.int32), np.ones(4)), {"trans": 0}),       # token is int64
])
def test_decoding_failures(lu, tok, operands, attrs):
    with pytest.raises(jax.errors.JaxRuntimeError) as info:
        lu.call("solve_factor_f64", f64((4,)), *operands(tok), **attrs)
    assert str(info.value).startswith(INVALID + ":")


# ---------------------------------------------------------------------------
# Threads
# ---------------------------------------------------------------------------

THREADS = 8


def test_threads_share_one_held_factor(lu):
    # KLU solves reuse workspace inside the numeric object and are serialised per factor;
    # UMFPACK solves take no lock and only read the factor, each thread using its own
    # workspace. Either way, calls big enough to overlap must each give exactly the
    # result of a lone call.
    n, nrhs = 600, 4
    a = random_general(n, density=0.02, seed=19) + 2.0 * np.eye(n)
    t = factor_dense(lu, a)
    bs = np.random.default_rng(20).standard_normal((THREADS, n, nrhs))
    run = _jitted(lu.ops + "solve_factor_f64", f64((n, nrhs)), trans=0)
    alone = [np.asarray(run(t, b)) for b in bs]
    for b, x in zip(bs, alone):
        assert np.linalg.norm(a @ x - b) <= 1e-10 * np.linalg.norm(b)

    def work(i):
        return [np.asarray(run(t, bs[i])) for _ in range(10)]

    with ThreadPoolExecutor(THREADS) as pool:
        results = list(pool.map(work, range(THREADS)))
    for want, xs in zip(alone, results):
        for x in xs:
            np.testing.assert_array_equal(x, want)


def test_threads_solve_different_matrices_from_triplets(lu):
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

    with ThreadPoolExecutor(THREADS) as pool:
        results = list(pool.map(work, range(THREADS)))
    for i, xs in enumerate(results):
        for k, x in enumerate(xs):
            assert np.linalg.norm((mats[i] * (1.0 + k)).T @ x - b) <= 1e-10 * np.linalg.norm(b)
