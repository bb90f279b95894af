"""CHOLMOD held factors: factor once, then solve and take log-determinants by token.

Token ids are process-wide and never reused, so the tests compare ids with
each other rather than with fixed numbers.
"""

import concurrent.futures as cf

import numpy as np
import pytest

import quorlan_cpp
from conftest import INTERNAL, INVALID, coo, expect_error, f64, ffi, i64, random_spd, raw_call

N = 6
STALE = "quorlan: stale factor token (factor cleared)"
EMPTY = "quorlan: invalid factor token (empty)"


def factor(a):
    return ffi("factor_f64", i64((2,)), *coo(a, upper=True), n=a.shape[0])


def solve_token(token, b, mode=0):
    return ffi("solve_factor_f64", f64(np.shape(b)), np.asarray(token, np.int64), b, mode=mode)


def logdet_token(token):
    return ffi("logdet_factor_f64", f64(()), np.asarray(token, np.int64))


@pytest.fixture
def held():
    a = random_spd(N, density=0.4, seed=11)
    return a, factor(a)


def unused_id():
    """An id above every one issued so far."""
    return int(factor(np.eye(2))[0]) + 1000


# ----------------------------------------------------------------------------
# Issuing tokens
# ----------------------------------------------------------------------------


def test_ids_are_consecutive_and_element_1_is_zero():
    a = random_spd(N, seed=12)
    first, second = factor(a), factor(a)
    assert first[1] == 0 and second[1] == 0
    assert first[0] >= 1
    assert second[0] == first[0] + 1


def test_failed_factor_calls_use_no_id():
    before = factor(np.eye(3))
    ai, aj, ax = coo(np.eye(3))
    expect_error(INVALID, "quorlan: COO index out of range for matrix dimension 2",
                 ffi, "factor_f64", i64((2,)), ai, aj, ax, n=2)
    expect_error(INTERNAL, "quorlan: matrix is not positive definite (failure at column 0)",
                 ffi, "factor_f64", i64((2,)), ai, aj, -ax, n=3)
    assert factor(np.eye(3))[0] == before[0] + 1


@pytest.mark.parametrize("operands, n, result, message", [
    (coo(np.eye(3))[:2] + (np.ones(2),), 3, i64((2,)), "quorlan: Ai, Aj, Ax must have the same length"),
    (coo(np.eye(3)), 3, i64((1,)), "quorlan: result token must hold at least 2 elements (got 1)"),
    (coo(np.eye(3)), 2**31, i64((2,)), "quorlan: matrix order 2147483648 exceeds the int32 index range"),
    (tuple(a[:0] for a in coo(np.eye(3))), -3, i64((2,)), "quorlan: matrix order -3 is negative"),
], ids=["counts", "token-too-small", "n-beyond-int32", "negative-n"])
def test_factor_rejects(operands, n, result, message):
    expect_error(INVALID, message, ffi, "factor_f64", result, *operands, n=n)


def test_larger_token_result_is_accepted(held):
    a, _ = held
    token = ffi("factor_f64", i64((3,)), *coo(a, upper=True), n=N)
    b = np.arange(1.0, N + 1)
    np.testing.assert_allclose(solve_token(token[:2], b), np.linalg.solve(a, b), rtol=1e-12)


# ----------------------------------------------------------------------------
# Solving and log-determinants by token
# ----------------------------------------------------------------------------


@pytest.mark.parametrize("mode", range(9))
def test_token_solve_matches_triplet_solve(held, mode):
    a, token = held
    b = np.random.default_rng(mode).standard_normal((N, 2))
    expected = ffi("solve_f64", f64(b.shape), *coo(a, upper=True), b, mode=mode)
    np.testing.assert_allclose(solve_token(token, b, mode), expected, rtol=1e-13, atol=1e-14)


@pytest.mark.parametrize("shape", [(N,), (N, 1), (N, 3)])
def test_token_solve_matches_dense(held, shape):
    a, token = held
    b = np.random.default_rng(1).standard_normal(shape)
    np.testing.assert_allclose(solve_token(token, b), np.linalg.solve(a, b), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("second", [0, 7, -1, 2**62])
def test_token_element_1_is_ignored(held, second):
    a, token = held
    b = np.arange(1.0, N + 1)
    other = np.array([token[0], second], np.int64)
    np.testing.assert_array_equal(solve_token(other, b), solve_token(token, b))
    assert logdet_token(other) == logdet_token(token)


@pytest.mark.parametrize("shape", [(2,), (1, 2), (2, 1)])
def test_single_token_shapes_with_two_elements(held, shape):
    a, token = held
    b = np.arange(1.0, N + 1)
    np.testing.assert_allclose(solve_token(token.reshape(shape), b), np.linalg.solve(a, b), rtol=1e-12)
    np.testing.assert_allclose(logdet_token(token.reshape(shape)), np.linalg.slogdet(a)[1], rtol=1e-12)


def test_logdet_by_token_equals_triplet_logdet(held):
    a, token = held
    expected = ffi("logdet_f64", f64(()), *coo(a, upper=True), n=N)
    assert logdet_token(token) == expected
    np.testing.assert_allclose(expected, np.linalg.slogdet(a)[1], rtol=1e-12)


def test_batched_logdet_by_token():
    mats = [random_spd(N, seed=s) for s in (20, 21, 22)]
    tokens = np.stack([factor(a) for a in mats])
    out = ffi("logdet_factor_batched_f64", f64((3,)), tokens)
    np.testing.assert_allclose(out, [np.linalg.slogdet(a)[1] for a in mats], rtol=1e-12)


def test_batched_logdet_of_no_tokens():
    out = raw_call("logdet_factor_batched_f64", f64((0,)), np.zeros((0, 2), np.int64), effect=True)
    assert out.shape == (0,)


def per_item_matrices(batch):
    mats = [random_spd(N, density=0.3, seed=30 + k) for k in range(batch)]
    return mats, np.stack([factor(a) for a in mats])


@pytest.mark.parametrize("tail", [(), (2,)], ids=["vector", "two-columns"])
def test_batched_solve_with_per_item_tokens(tail):
    mats, tokens = per_item_matrices(3)
    b = np.random.default_rng(2).standard_normal((3, N) + tail)
    x = ffi("solve_factor_batched_f64", f64(b.shape), tokens, b, mode=0)
    for k, a in enumerate(mats):
        np.testing.assert_allclose(x[k], np.linalg.solve(a, b[k]), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("tail", [(), (2,)], ids=["vector", "two-columns"])
def test_batched_solve_with_one_shared_token(held, tail):
    a, token = held
    b = np.random.default_rng(3).standard_normal((4, N) + tail)
    for mode in (0, 7):
        x = ffi("solve_factor_batched_f64", f64(b.shape), token, b, mode=mode)
        for k in range(4):
            np.testing.assert_array_equal(x[k], solve_token(token, b[k], mode))


@pytest.mark.parametrize("token", [np.zeros(2, np.int64), np.zeros((0, 2), np.int64)],
                         ids=["shared", "per-item"])
def test_empty_batch_resolves_no_token(token):
    x = raw_call("solve_factor_batched_f64", f64((0, N)), token, np.zeros((0, N)), effect=True,
                 mode=np.int64(0))
    assert x.shape == (0, N)


# ----------------------------------------------------------------------------
# Token errors
# ----------------------------------------------------------------------------


@pytest.mark.parametrize("which", ["empty", "never-issued", "negative"])
def test_unknown_tokens(which):
    ident = {"empty": 0, "never-issued": unused_id(), "negative": -1}[which]
    message = EMPTY if ident == 0 else STALE
    token = np.array([ident, 0], np.int64)
    b = np.ones(N)
    expect_error(INVALID, message, solve_token, token, b)
    expect_error(INVALID, message, logdet_token, token)
    expect_error(INVALID, message, ffi, "solve_factor_batched_f64", f64((2, N)), token, np.ones((2, N)),
                 mode=0)
    expect_error(INVALID, message, ffi, "logdet_factor_batched_f64", f64((1,)), token.reshape(1, 2))


@pytest.mark.parametrize("bad_at", [0, 2])
def test_bad_token_in_a_batch_fails_the_call(held, bad_at):
    _, token = held
    tokens = np.stack([token] * 3)
    tokens[bad_at] = [0, 0]
    expect_error(INVALID, EMPTY, ffi, "solve_factor_batched_f64", f64((3, N)), tokens,
                 np.ones((3, N)), mode=0)
    tokens[bad_at] = [unused_id(), 0]
    expect_error(INVALID, STALE, ffi, "logdet_factor_batched_f64", f64((3,)), tokens)


def _token_solve_cases():
    t = np.array([1, 0], np.int64)
    b = np.ones(N)
    mode = "quorlan: invalid solve mode"
    single = "quorlan: factor token must be int64[2]"
    return [
        ("b-rank0", t, np.float64(1.0), 0, f64(()), "quorlan: b must be 1D or 2D"),
        ("b-rank3", t, np.ones((N, 1, 1)), 0, f64((N, 1, 1)), "quorlan: b must be 1D or 2D"),
        ("token-3", np.array([1, 0, 0], np.int64), b, 0, f64((N,)), single),
        ("token-scalar", np.int64(1), b, 0, f64((N,)), single),
        ("token-2x2", np.ones((2, 2), np.int64), b, 0, f64((N,)), single),
        ("token-shape-before-id", np.zeros(3, np.int64), b, 0, f64((N,)), single),
        ("mode-9", t, b, 9, f64((N,)), mode),
        ("mode-minus-1", t, b, -1, f64((N,)), mode),
        ("mode-before-id", np.zeros(2, np.int64), b, 9, f64((N,)), mode),
    ]


@pytest.mark.parametrize("token, b, mode, result, message",
                         [c[1:] for c in _token_solve_cases()], ids=[c[0] for c in _token_solve_cases()])
def test_token_solve_rejects(token, b, mode, result, message):
    expect_error(INVALID, message, ffi, "solve_factor_f64", result, token, b, mode=mode)


def _batched_token_solve_cases():
    t = np.array([1, 0], np.int64)
    b = np.ones((3, N))
    shape = "quorlan: token must be int64[2] or (batch, 2) matching b"
    return [
        ("b-rank1", t, np.ones(N), 0, f64((N,)), "quorlan: batched b must be 2D or 3D"),
        ("b-rank4", t, np.ones((3, N, 1, 1)), 0, f64((3, N, 1, 1)), "quorlan: batched b must be 2D or 3D"),
        ("token-3", np.ones(3, np.int64), b, 0, f64(b.shape), shape),
        ("token-rows-not-batch", np.ones((2, 2), np.int64), b, 0, f64(b.shape), shape),
        ("token-one-row", np.ones((1, 2), np.int64), b, 0, f64(b.shape), shape),
        ("token-3-columns", np.ones((3, 3), np.int64), b, 0, f64(b.shape), shape),
        ("mode-9", t, b, 9, f64(b.shape), "quorlan: invalid solve mode"),
    ]


@pytest.mark.parametrize("token, b, mode, result, message", [c[1:] for c in _batched_token_solve_cases()],
                         ids=[c[0] for c in _batched_token_solve_cases()])
def test_batched_token_solve_rejects(token, b, mode, result, message):
    expect_error(INVALID, message, ffi, "solve_factor_batched_f64", result, token, b, mode=mode)


@pytest.mark.parametrize("op, token, result, message", [
    ("logdet_factor_f64", np.ones(3, np.int64), f64(()), "quorlan: factor token must be int64[2]"),
    ("logdet_factor_f64", np.int64(1), f64(()), "quorlan: factor token must be int64[2]"),
    ("logdet_factor_batched_f64", np.ones(2, np.int64), f64((1,)), "quorlan: batched token must be (batch, 2)"),
    ("logdet_factor_batched_f64", np.ones((2, 3), np.int64), f64((2,)),
     "quorlan: batched token must be (batch, 2)"),
], ids=["single-3", "single-scalar", "batched-1d", "batched-3-columns"])
def test_token_logdet_rejects(op, token, result, message):
    expect_error(INVALID, message, ffi, op, result, token)


@pytest.mark.parametrize("op, rows, b, result, message", [
    ("solve_factor_f64", None, np.ones(N), f64((N - 1,)), "x must hold at least 6 elements (got 5)"),
    ("solve_factor_f64", None, np.ones((N, 2)), f64((N,)), "x must hold at least 12 elements (got 6)"),
    ("solve_factor_batched_f64", 3, np.ones((3, N)), f64((2, N)), "x must hold at least 18 elements (got 12)"),
    ("solve_factor_batched_f64", None, np.ones((3, N)), f64((N,)), "x must hold at least 18 elements (got 6)"),
    ("logdet_factor_f64", None, None, f64((0,)), "logdet must hold at least 1 elements (got 0)"),
    ("logdet_factor_batched_f64", 3, None, f64((2,)), "logdet must hold at least 3 elements (got 2)"),
], ids=["solve", "solve-multi", "batched-per-item", "batched-shared", "logdet", "batched-logdet"])
def test_results_too_small_are_refused(held, op, rows, b, result, message):
    _, token = held
    if rows is not None:
        token = np.stack([token] * rows)
    operands, attrs = ((token,), {}) if b is None else ((token, b), {"mode": np.int64(0)})
    expect_error(INVALID, f"quorlan: result {message}", raw_call, op, result, *operands, effect=True,
                 **attrs)


@pytest.mark.parametrize("n", [N - 1, N + 1])
@pytest.mark.parametrize("op, tokens, tail", [
    ("solve_factor_f64", None, ()),
    ("solve_factor_f64", None, (2,)),
    ("solve_factor_batched_f64", None, (2,)),
    ("solve_factor_batched_f64", 2, ()),
], ids=["vector", "block", "batched-shared", "batched-per-item"])
def test_rhs_of_another_order_is_refused_before_solving(held, n, op, tokens, tail):
    # The same check and wording as the LU solvers, not CHOLMOD's bare status.
    _, token = held
    if tokens is not None:
        token = np.stack([token] * tokens)
    b = np.ones(((2,) if "batched" in op else ()) + (n,) + tail)
    expect_error(INVALID, f"quorlan: b has {n} rows but the factor has order {N}", ffi, op, f64(b.shape),
                 token, b, mode=0)


# ----------------------------------------------------------------------------
# Lifetime
# ----------------------------------------------------------------------------


def test_clear_cache_makes_tokens_stale_and_ids_continue(held, factor_count):
    a, token = held
    quorlan_cpp.clear_cache()
    expect_error(INVALID, STALE, solve_token, token, np.ones(N))
    expect_error(INVALID, STALE, logdet_token, token)
    assert factor_count() == 0
    after = factor(a)
    assert after[0] == token[0] + 1
    np.testing.assert_allclose(solve_token(after, np.ones(N)), np.linalg.solve(a, np.ones(N)), rtol=1e-12)


@pytest.fixture
def one_entry_numeric_cache():
    quorlan_cpp.set_num_cache_size(1)
    yield
    quorlan_cpp.set_num_cache_size(8)


def test_held_factor_outlives_its_cache_entry(one_entry_numeric_cache, factor_count):
    rng = np.random.default_rng()
    a = random_spd(N, density=0.4, seed=int(rng.integers(2**31))) + np.diag(rng.random(N))
    ai, aj, ax = coo(a, upper=True)
    token = ffi("factor_f64", i64((2,)), ai, aj, ax, n=N)
    b = np.arange(1.0, N + 1)
    ffi("solve_f64", f64((N,)), ai, aj, ax * 3.0, b, mode=0)  # replaces the only entry
    assert factor_count() == 2
    np.testing.assert_allclose(solve_token(token, b), np.linalg.solve(a, b), rtol=1e-12)
    np.testing.assert_allclose(logdet_token(token), np.linalg.slogdet(a)[1], rtol=1e-12)
    ffi("solve_f64", f64((N,)), ai, aj, ax, b, mode=0)  # the entry really was evicted
    assert factor_count() == 3


def test_token_solves_from_many_threads(held):
    a, token = held
    rng = np.random.default_rng(40)
    rhs = [rng.standard_normal((N, 3)) for _ in range(32)]
    with cf.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda b: solve_token(token, b), rhs))
    for b, x in zip(rhs, results):
        np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-12, atol=1e-12)


def test_factoring_from_many_threads_gives_distinct_working_tokens():
    mats = [random_spd(N, density=0.3, seed=50 + k) for k in range(16)]
    with cf.ThreadPoolExecutor(8) as pool:
        tokens = list(pool.map(factor, mats))
    ids = [int(t[0]) for t in tokens]
    assert len(set(ids)) == len(ids)
    assert max(ids) - min(ids) == len(ids) - 1  # consecutive, though in any order
    b = np.ones(N)
    for a, t in zip(mats, tokens):
        np.testing.assert_allclose(solve_token(t, b), np.linalg.solve(a, b), rtol=1e-12)
