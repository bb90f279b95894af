"""KLU held factors: factor tokens, token solves and log-determinants, registry lifetime, threads."""

import itertools
from concurrent.futures import ThreadPoolExecutor

import jax
import numpy as np
import pytest

import quorlan
import quorlan_cpp
from conftest import INTERNAL, INVALID, coo, expect_error, f64, ffi, i64, random_general, random_spd

P = "quorlan(klu): "
STALE = P + "stale factor token (slot cleared)"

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


def factor(ai, aj, ax, n):
    return ffi("lu_factor_f64", i64((2,)), ai, aj, ax, n=n)


def factor_dense(a):
    return factor(*coo(a), a.shape[0])


def token_solve(token, b, trans=0):
    return ffi("lu_solve_factor_f64", f64(b.shape), token, b, trans=trans)


def token_logdet(token):
    return ffi("lu_logdet_factor_f64", f64(()), token)


def assert_solves(x, a, b):
    np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-9, atol=1e-12)


def unissued(token):
    """An id well beyond anything KLU has issued in this process."""
    return np.array([token[0] + 10**9, 0], np.int64)


@pytest.fixture
def lu_cache_size():
    yield quorlan_cpp.set_lu_cache_size
    quorlan_cpp.set_lu_cache_size(32)


# ---------------------------------------------------------------------------
# Token ids
# ---------------------------------------------------------------------------

def test_factor_ids_are_consecutive_and_per_solver():
    a = matrix(seed=1)
    t1 = factor_dense(a)
    t2 = factor_dense(a * 2.0)
    # A CHOLMOD factor in between must not take a KLU id.
    spd = random_spd(4, seed=1)
    ffi("factor_f64", i64((2,)), *coo(spd, upper=True), n=4)
    t3 = factor_dense(a * 3.0)
    assert t1[0] > 0 and t1[1] == 0
    assert [t2[0], t3[0]] == [t1[0] + 1, t1[0] + 2]
    assert t2[1] == t3[1] == 0
    # The next id is not issued yet.
    expect_error(INVALID, STALE, token_solve, np.array([t3[0] + 1, 0]), np.ones(5))


def test_refactoring_same_matrix_reuses_factorization_with_new_ids(factor_count):
    ai, aj, ax = fresh(matrix(seed=2))
    tokens = [factor(ai, aj, ax, 5) for _ in range(3)]
    assert factor_count() == 1
    assert [t[0] for t in tokens] == [tokens[0][0] + k for k in range(3)]
    b = np.arange(5.0)
    xs = [token_solve(t, b) for t in tokens]
    np.testing.assert_array_equal(xs[0], xs[1])
    np.testing.assert_array_equal(xs[0], xs[2])


# ---------------------------------------------------------------------------
# Token solves and log-determinants
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("trans", [0, 1, 7])
@pytest.mark.parametrize("rhs", [(6,), (6, 1), (6, 3)])
def test_token_solve_matches_dense(trans, rhs):
    a = np.array([[0.0, 2.0, 0.0, 0.0, 1.0, 0.0],
                  [3.0, 0.0, 0.0, 0.0, 0.0, 0.0],
                  [0.0, 0.0, 0.0, 4.0, 0.0, 1.0],
                  [0.0, 1.0, 5.0, 0.0, 0.0, 0.0],
                  [0.0, 0.0, 0.0, 0.0, 0.0, 6.0],
                  [0.0, 0.0, 0.0, 0.0, 7.0, 0.5]])  # zero diagonal: needs permutation
    b = np.random.default_rng(3).standard_normal(rhs)
    x = token_solve(factor_dense(a), b, trans=trans)
    assert_solves(x, a.T if trans else a, b)


def test_token_second_element_and_shape_are_not_part_of_the_name():
    a = matrix(seed=4)
    t = factor_dense(a)
    b = np.ones(5)
    want = token_solve(t, b)
    for variant in (np.array([t[0], 99]), t.reshape(1, 2), t.reshape(2, 1)):
        np.testing.assert_array_equal(token_solve(variant, b), want)
    assert token_logdet(np.array([t[0], -5])) == token_logdet(t)


def test_token_logdet_equals_triplet_logdet():
    a = matrix(7, seed=5) * (10.0 ** np.arange(7))[:, None]  # row scaling enters the value
    t = factor_dense(a)
    from_triplets = ffi("lu_logdet_f64", f64(()), *coo(a), n=7)
    assert token_logdet(t) == from_triplets
    np.testing.assert_allclose(token_logdet(t), np.linalg.slogdet(a)[1], rtol=1e-12)


def test_batched_token_logdet_mixes_matrices():
    mats = [matrix(3, seed=6), matrix(5, seed=7), matrix(4, seed=8)]
    tokens = np.stack([factor_dense(a) for a in mats])
    got = ffi("lu_logdet_factor_batched_f64", f64((3,)), tokens)
    np.testing.assert_allclose(got, [np.linalg.slogdet(a)[1] for a in mats], rtol=1e-12)


@pytest.mark.parametrize("trans", [0, 1])
@pytest.mark.parametrize("nrhs", [None, 2])
def test_batched_token_solve_one_token_per_element(trans, nrhs):
    # Same order, different patterns and values per element.
    mats = [matrix(5, seed=9), matrix(5, seed=10).T, matrix(5, seed=11) * 3.0]
    tokens = np.stack([factor_dense(a) for a in mats])
    b = np.random.default_rng(12).standard_normal((3, 5) if nrhs is None else (3, 5, nrhs))
    x = ffi("lu_solve_factor_batched_f64", f64(b.shape), tokens, b, trans=trans)
    for a, bi, xi in zip(mats, b, x):
        assert_solves(xi, a.T if trans else a, bi)


def test_batched_token_solve_shared_token():
    a = matrix(5, seed=13)
    b = np.random.default_rng(14).standard_normal((4, 5, 2))
    x = ffi("lu_solve_factor_batched_f64", f64(b.shape), factor_dense(a), b, trans=0)
    for bi, xi in zip(b, x):
        assert_solves(xi, a, bi)


def test_empty_batch_looks_up_no_token():
    # The result is declared larger than zero elements so that the call is not optimised away.
    ffi("lu_solve_factor_batched_f64", f64((1,)), np.array([0, 0]), np.zeros((0, 5)), trans=0)


# ---------------------------------------------------------------------------
# Registry lifetime
# ---------------------------------------------------------------------------

def test_clear_cache_makes_tokens_stale_and_ids_continue(factor_count):
    a = matrix(seed=15)
    t = factor_dense(a)
    made = factor_count()
    quorlan_cpp.clear_cache()
    assert quorlan_cpp.cache_size() == 0
    assert factor_count() == made
    b = np.ones(5)
    expect_error(INVALID, STALE, token_solve, t, b)
    expect_error(INVALID, STALE, token_logdet, t)
    expect_error(INVALID, STALE, ffi, "lu_solve_factor_batched_f64", f64((1, 5)), t[None], b[None], trans=0)
    expect_error(INVALID, STALE, ffi, "lu_logdet_factor_batched_f64", f64((1,)), t[None])
    t_next = factor_dense(a)
    assert t_next[0] == t[0] + 1
    assert_solves(token_solve(t_next, b), a, b)


def test_held_factor_outlives_its_cache_entry(factor_count, lu_cache_size):
    lu_cache_size(1)
    a = matrix(seed=16)
    ai, aj, ax = fresh(a)
    t = factor(ai, aj, ax, 5)
    for scale in (2.0, 3.0):  # each replaces the only cache entry
        factor(ai, aj, ax * scale, 5)
    assert factor_count() == 3
    b = np.arange(1.0, 6.0)
    assert_solves(token_solve(t, b), a, b)
    np.testing.assert_allclose(token_logdet(t), np.linalg.slogdet(a)[1], rtol=1e-12)
    # The cache really dropped it: the same values from triplets factor again.
    ffi("lu_solve_f64", f64((5,)), ai, aj, ax, b, trans=0)
    assert factor_count() == 4


# ---------------------------------------------------------------------------
# Errors
# ---------------------------------------------------------------------------

@pytest.fixture
def tok():
    """A live token of a 4 x 4 matrix."""
    return factor_dense(matrix(4, seed=17))


def _cases():
    """(id, op, result shape, operands given the live token t, attributes, code, message)."""
    b4 = np.ones(4)
    return [
        ("empty_id", "lu_solve_factor_f64", f64((4,)), lambda t: (np.array([0, 5]), b4), {"trans": 0}, INVALID,
         "invalid factor token (empty)"),
        ("empty_id_logdet", "lu_logdet_factor_f64", f64(()), lambda t: (np.array([0, 0]),), {}, INVALID,
         "invalid factor token (empty)"),
        ("unissued", "lu_solve_factor_f64", f64((4,)), lambda t: (unissued(t), b4), {"trans": 0}, INVALID,
         "stale factor token (slot cleared)"),
        ("negative_id", "lu_logdet_factor_f64", f64(()), lambda t: (np.array([-1, 0]),), {}, INVALID,
         "stale factor token (slot cleared)"),
        ("unissued_in_batch", "lu_solve_factor_batched_f64", f64((2, 4)), lambda t: (np.stack([t, unissued(t)]),
         np.ones((2, 4))), {"trans": 0}, INVALID, "stale factor token (slot cleared)"),
        ("unissued_logdet_batch", "lu_logdet_factor_batched_f64", f64((2,)), lambda t: (np.stack([t, unissued(t)]),),
         {}, INVALID, "stale factor token (slot cleared)"),
        # token shapes
        ("token_rank0", "lu_solve_factor_f64", f64((4,)), lambda t: (np.int64(t[0]), b4), {"trans": 0}, INVALID,
         "factor token must be int64[2]"),
        ("token_three", "lu_solve_factor_f64", f64((4,)), lambda t: (np.append(t, 0), b4), {"trans": 0}, INVALID,
         "factor token must be int64[2]"),
        ("logdet_token_one", "lu_logdet_factor_f64", f64(()), lambda t: (t[:1],), {}, INVALID,
         "factor token must be int64[2]"),
        ("batched_token_batch", "lu_solve_factor_batched_f64", f64((2, 4)), lambda t: (t[None], np.ones((2, 4))),
         {"trans": 0}, INVALID, "token must be int64[2] or (batch, 2) matching b"),
        ("batched_token_columns", "lu_solve_factor_batched_f64", f64((1, 4)), lambda t: (np.append(t, 0)[None],
         np.ones((1, 4))), {"trans": 0}, INVALID, "token must be int64[2] or (batch, 2) matching b"),
        ("batched_token_rank0", "lu_solve_factor_batched_f64", f64((1, 4)), lambda t: (np.int64(t[0]),
         np.ones((1, 4))), {"trans": 0}, INVALID, "token must be int64[2] or (batch, 2) matching b"),
        ("logdet_batched_single", "lu_logdet_factor_batched_f64", f64((1,)), lambda t: (t,), {}, INVALID,
         "batched token must be (batch, 2)"),
        ("logdet_batched_columns", "lu_logdet_factor_batched_f64", f64((1,)), lambda t: (np.append(t, 0)[None],),
         {}, INVALID, "batched token must be (batch, 2)"),
        # right-hand sides
        ("b_rank0", "lu_solve_factor_f64", f64(()), lambda t: (t, np.float64(1.0)), {"trans": 0}, INVALID,
         "b must be 1D or 2D"),
        ("b_rank_before_token", "lu_solve_factor_f64", f64((4, 1, 1)), lambda t: (np.int64(0), np.ones((4, 1, 1))),
         {"trans": 0}, INVALID, "b must be 1D or 2D"),
        ("batched_b_rank1", "lu_solve_factor_batched_f64", f64((4,)), lambda t: (t, b4), {"trans": 0}, INVALID,
         "batched b must be 2D or 3D"),
        ("b_larger_than_factor", "lu_solve_factor_f64", f64((5,)), lambda t: (t, np.ones(5)), {"trans": 0},
         INVALID, "b has 5 rows but the factor has order 4"),
        ("b_smaller_than_factor", "lu_solve_factor_f64", f64((3, 2)), lambda t: (t, np.ones((3, 2))), {"trans": 1},
         INVALID, "b has 3 rows but the factor has order 4"),
        ("batched_b_larger", "lu_solve_factor_batched_f64", f64((2, 5)), lambda t: (t, np.ones((2, 5))),
         {"trans": 0}, INVALID, "b has 5 rows but the factor has order 4"),
        ("batched_b_smaller", "lu_solve_factor_batched_f64", f64((2, 3, 2)), lambda t: (np.stack([t, t]),
         np.ones((2, 3, 2))), {"trans": 0}, INVALID, "b has 3 rows but the factor has order 4"),
        # result sizes
        ("x_short", "lu_solve_factor_f64", f64((4,)), lambda t: (t, np.ones((4, 2))), {"trans": 0}, INVALID,
         "result x must hold at least 8 elements (got 4)"),
        ("batched_x_short", "lu_solve_factor_batched_f64", f64((4,)), lambda t: (t, np.ones((2, 4))), {"trans": 0},
         INVALID, "result x must hold at least 8 elements (got 4)"),
        ("logdet_batched_short", "lu_logdet_factor_batched_f64", f64((1,)), lambda t: (np.stack([t, t]),), {},
         INVALID, "result logdet must hold at least 2 elements (got 1)"),
    ]


CASES = _cases()


@pytest.mark.parametrize("op,shape,operands,attrs,code,message", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_token_errors(tok, op, shape, operands, attrs, code, message):
    expect_error(code, P + message, ffi, op, shape, *operands(tok), **attrs)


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
def test_factor_errors_take_no_id(operands, n, shape, message):
    a = matrix(3, seed=24)
    before = factor_dense(a)
    expect_error(INVALID, P + message, ffi, "lu_factor_f64", i64(shape), *operands, n=n)
    assert factor_dense(a)[0] == before[0] + 1


def test_failed_factor_issues_no_id():
    a = matrix(3, seed=18)
    t1 = factor_dense(a)
    idx = np.array([0, 1, 2], np.int32)
    expect_error(INTERNAL, P + "klu_factor failed (status 1; matrix may be singular)",
                 factor, idx, idx, np.array([1.0, 0.0, 1.0]), 3)
    assert factor_dense(a * 2.0)[0] == t1[0] + 1


@pytest.mark.parametrize("op,operands,attrs", [
    ("lu_solve_factor_f64", lambda t: (t, np.ones(4)), {"mode": 0}),         # attribute is "trans"
    ("lu_solve_factor_f64", lambda t: (t.astype(np.int32), np.ones(4)), {"trans": 0}),  # token is int64
])
def test_decoding_failures(tok, op, operands, attrs):
    with pytest.raises(jax.errors.JaxRuntimeError) as info:
        ffi(op, f64((4,)), *operands(tok), **attrs)
    assert str(info.value).startswith(INVALID + ":")


# ---------------------------------------------------------------------------
# Threads
# ---------------------------------------------------------------------------

THREADS = 8


def _jitted(op, shape, **attrs):
    call = jax.ffi.ffi_call(quorlan.target_name(op), shape)
    attrs = {k: np.int64(v) for k, v in attrs.items()}
    return jax.jit(lambda *xs: call(*xs, **attrs))


def test_threads_share_one_held_factor():
    # KLU solves reuse workspace inside the numeric object, so solves on one
    # factorization must not interleave. Big enough that the calls overlap;
    # every threaded result must equal the result of a lone call exactly.
    n, nrhs = 600, 4
    a = random_general(n, density=0.02, seed=19) + 2.0 * np.eye(n)
    t = factor_dense(a)
    bs = np.random.default_rng(20).standard_normal((THREADS, n, nrhs))
    run = _jitted("lu_solve_factor_f64", f64((n, nrhs)), trans=0)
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


def test_threads_solve_different_matrices_from_triplets():
    # Row and column shuffles of one matrix: distinct patterns with one triplet
    # count, so a single compiled call serves every thread.
    n = 200
    base = random_general(n, density=0.05, seed=22) + 2.0 * np.eye(n)
    rng = np.random.default_rng(23)
    mats = [base[rng.permutation(n)][:, rng.permutation(n)] for _ in range(THREADS)]
    b = rng.standard_normal(n)
    run = _jitted("lu_solve_f64", f64((n,)), trans=1)

    def work(i):
        return [np.asarray(run(*coo(mats[i] * (1.0 + k)), b)) for k in range(5)]

    with ThreadPoolExecutor(THREADS) as pool:
        results = list(pool.map(work, range(THREADS)))
    for i, xs in enumerate(results):
        for k, x in enumerate(xs):
            assert np.linalg.norm((mats[i] * (1.0 + k)).T @ x - b) <= 1e-10 * np.linalg.norm(b)
