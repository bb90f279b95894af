"""KLU sparse LU from triplets: solves, log-determinants, caching and argument checks."""

import itertools

import jax
import numpy as np
import pytest
import scipy.sparse as sp

import quorlan_cpp
from conftest import INTERNAL, INVALID, coo, expect_error, f64, ffi, i64, random_general, random_spd

P = "quorlan(klu): "


# ---------------------------------------------------------------------------
# Test matrices
# ---------------------------------------------------------------------------

def zero_diagonal(n=7, seed=1):
    """Cyclic permutation plus off-diagonal noise: every diagonal entry is structurally zero."""
    rng = np.random.default_rng(seed)
    a = np.roll(np.eye(n), 1, axis=1) * (2.0 + rng.random(n))
    noise = sp.random(n, n, density=0.3, random_state=rng).toarray() * 0.5
    np.fill_diagonal(noise, 0.0)
    return a + noise


def tiny_diagonal(n=6, seed=2):
    """Dense with a diagonal far below the off-diagonals, so the factorization must pivot numerically."""
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((n, n))
    np.fill_diagonal(a, 1e-13)
    return a


def block_triangular(sizes=(3, 1, 4, 2), seed=3):
    """Block upper triangular (irreducible diagonal blocks), rows and columns shuffled."""
    rng = np.random.default_rng(seed)
    n = sum(sizes)
    a = np.triu(sp.random(n, n, density=0.3, random_state=rng).toarray(), 1)
    start = 0
    for s in sizes:
        a[start:start + s, start:start + s] = rng.standard_normal((s, s)) + s * np.eye(s)
        start += s
    return a[rng.permutation(n)][:, rng.permutation(n)]


def scaled_rows(n=8, seed=4):
    """Row i multiplied by 10**i, so KLU's row scale factors are far from 1."""
    return random_general(n, seed=seed) * (10.0 ** np.arange(n))[:, None]


MATRICES = {
    "zero_diagonal": zero_diagonal(),
    "tiny_diagonal": tiny_diagonal(),
    "block_triangular": block_triangular(),
    "scaled_rows": scaled_rows(),
    "random_general": random_general(12, seed=5),
}

_salt = itertools.count(1)


def fresh(a):
    """Triplets of `a` with explicit zeros appended at (0, 0): a pattern this process has not seen.

    Caches are process-wide, so cache tests need patterns no other test has used.
    `a[0, 0]` must be a structural nonzero.
    """
    ai, aj, ax = coo(a)
    k = 3 + next(_salt)
    return (np.concatenate([ai, np.zeros(k, np.int32)]), np.concatenate([aj, np.zeros(k, np.int32)]),
            np.concatenate([ax, np.zeros(k)]))


def dense(ai, aj, ax, n):
    return sp.coo_matrix((ax, (ai, aj)), shape=(n, n)).toarray()


def solve(ai, aj, ax, b, trans=0):
    return ffi("lu_solve_f64", f64(b.shape), ai, aj, ax, b, trans=trans)


def logdet(ai, aj, ax, n):
    return ffi("lu_logdet_f64", f64(()), ai, aj, ax, n=n)


def assert_solves(x, a, b):
    np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-9, atol=1e-12)


@pytest.fixture
def lu_cache_size():
    """Sets the KLU numeric-cache capacity for one test and restores the default after."""
    yield quorlan_cpp.set_lu_cache_size
    quorlan_cpp.set_lu_cache_size(32)


# ---------------------------------------------------------------------------
# Solves
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("name", MATRICES)
@pytest.mark.parametrize("trans", [0, 1, 7])
def test_solve_matches_dense(name, trans):
    a = MATRICES[name]
    n = a.shape[0]
    b = np.random.default_rng(10).standard_normal((n, 3))
    x = solve(*coo(a), b, trans=trans)
    assert_solves(x, a.T if trans else a, b)


def test_right_hand_side_shapes_agree():
    # (n), (n, 1) and each column of (n, 3) go through different copy paths.
    a = MATRICES["block_triangular"]
    n = a.shape[0]
    b = np.random.default_rng(11).standard_normal((n, 3))
    block = solve(*coo(a), b)
    for j in range(3):
        np.testing.assert_allclose(solve(*coo(a), b[:, j]), block[:, j], rtol=1e-13, atol=1e-15)
        np.testing.assert_allclose(solve(*coo(a), b[:, j:j + 1]), block[:, j:j + 1], rtol=1e-13, atol=1e-15)
    assert_solves(block, a, b)


def test_duplicate_triplets_are_summed():
    a = random_general(6, seed=6)
    ai, aj, ax = coo(a)
    # Each entry split into three shuffled parts with distinct weights.
    parts = np.array([0.5, 0.25, 0.25])
    order = np.random.default_rng(12).permutation(3 * len(ax))
    ai3, aj3 = np.tile(ai, 3)[order], np.tile(aj, 3)[order]
    ax3 = np.concatenate([ax * w for w in parts])[order]
    b = np.arange(1.0, 7.0)
    assert_solves(solve(ai3, aj3, ax3, b), a, b)
    np.testing.assert_allclose(logdet(ai3, aj3, ax3, 6), np.linalg.slogdet(a)[1], rtol=1e-12)


def test_index_arrays_of_any_shape_with_equal_counts():
    a = random_general(5, seed=7)
    ai, aj, ax = coo(a)
    m = len(ax)
    b = np.ones(5)
    x = solve(ai.reshape(1, m), aj.reshape(m, 1), ax.reshape(1, 1, m), b)
    assert_solves(x, a, b)


def test_larger_result_holds_solution_in_front():
    a = MATRICES["zero_diagonal"]
    n = a.shape[0]
    b = np.ones(n)
    x = ffi("lu_solve_f64", f64((n + 4,)), *coo(a), b, trans=0)
    assert_solves(x[:n], a, b)


@pytest.mark.parametrize("trans", [0, 1])
@pytest.mark.parametrize("nrhs", [None, 2])
def test_batched_solve_uses_each_elements_values(trans, nrhs):
    a = MATRICES["block_triangular"]
    n = a.shape[0]
    ai, aj, ax = coo(a)
    rng = np.random.default_rng(13)
    batch = 3
    axs = np.stack([ax * (1.0 + 0.5 * rng.random(len(ax))) for _ in range(batch)])
    b = rng.standard_normal((batch, n) if nrhs is None else (batch, n, nrhs))
    x = ffi("lu_solve_batched_f64", f64(b.shape), ai, aj, axs, b, trans=trans)
    for i in range(batch):
        ai_dense = dense(ai, aj, axs[i], n)
        assert_solves(x[i], ai_dense.T if trans else ai_dense, b[i])


# ---------------------------------------------------------------------------
# Log-determinants
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("diag", [[2.0, 3.0], [-2.0, 3.0], [-2.0, -3.0]])
def test_logdet_carries_no_sign(diag):
    idx = np.array([0, 1], np.int32)
    assert logdet(idx, idx, np.array(diag), 2) == pytest.approx(np.log(6.0), rel=1e-15)


@pytest.mark.parametrize("name", MATRICES)
def test_logdet_matches_slogdet(name):
    # scaled_rows: a missing or inverted row-scale term would be off by sum(i * ln 10).
    a = MATRICES[name]
    np.testing.assert_allclose(logdet(*coo(a), a.shape[0]), np.linalg.slogdet(a)[1], rtol=1e-11, atol=1e-11)


def test_batched_logdet():
    a = scaled_rows(6, seed=8)
    ai, aj, ax = coo(a)
    rng = np.random.default_rng(14)
    axs = np.stack([ax * (1.0 + rng.random(len(ax))) for _ in range(4)])
    got = ffi("lu_logdet_batched_f64", f64((4,)), ai, aj, axs, n=6)
    want = [np.linalg.slogdet(dense(ai, aj, v, 6))[1] for v in axs]
    np.testing.assert_allclose(got, want, rtol=1e-11)


@pytest.mark.parametrize("bad", [np.inf, np.nan])
def test_logdet_of_non_finite_factor_fails(bad):
    idx = np.array([0, 1], np.int32)
    expect_error(INTERNAL, P + "matrix is singular", logdet, idx, idx, np.array([bad, 1.0]), 2)


# ---------------------------------------------------------------------------
# Singular matrices
# ---------------------------------------------------------------------------

SINGULAR = {
    # column 1 and row 1 empty
    "structural": np.array([[1.0, 0.0, 2.0], [0.0, 0.0, 0.0], [3.0, 0.0, 1.0]]),
    # structurally nonsingular, rank 2
    "numerical": np.array([[1.0, 2.0, 3.0], [2.0, 4.0, 6.0], [1.0, 0.0, 1.0]]),
}
FACTOR_FAILED = P + "klu_factor failed (status 1; matrix may be singular)"


@pytest.mark.parametrize("name", SINGULAR)
def test_singular_matrix_fails_and_caches_nothing(name, factor_count):
    a = SINGULAR[name]
    ai, aj, ax = fresh(a)
    calls = [
        lambda: solve(ai, aj, ax, np.ones(3)),
        lambda: logdet(ai, aj, ax, 3),
        lambda: ffi("lu_factor_f64", i64((2,)), ai, aj, ax, n=3),
        lambda: solve(ai, aj, ax, np.ones(3)),  # a failed factorization left no entry to hit
    ]
    for call in calls:
        expect_error(INTERNAL, FACTOR_FAILED, call)
    assert factor_count() == 0


def test_batched_logdet_stops_at_singular_element():
    idx = np.array([0, 1], np.int32)
    axs = np.array([[2.0, 3.0], [0.0, 3.0]])
    expect_error(INTERNAL, FACTOR_FAILED, ffi, "lu_logdet_batched_f64", f64((2,)), idx, idx, axs, n=2)


# ---------------------------------------------------------------------------
# Argument checks
# ---------------------------------------------------------------------------

A3 = np.array([[4.0, 1.0, 0.0], [0.0, 3.0, 1.0], [1.0, 0.0, 2.0]])
AI, AJ, AX = coo(A3)
M = len(AX)
ONE = np.array([0], np.int32)
NONE = np.zeros(0, np.int32)


def shorter(x):
    return x[:-1]


ERRORS = [
    # (id, op, result shape, operands, attributes, code, message)
    ("b_rank0", "lu_solve_f64", f64(()), (AI, AJ, AX, np.float64(1.0)), {"trans": 0}, INVALID,
     "b must be 1D or 2D"),
    ("b_rank3", "lu_solve_f64", f64((3, 1, 1)), (AI, AJ, AX, np.ones((3, 1, 1))), {"trans": 0}, INVALID,
     "b must be 1D or 2D"),
    ("b_rank_before_lengths", "lu_solve_f64", f64((3, 1, 1)), (AI, shorter(AJ), AX, np.ones((3, 1, 1))),
     {"trans": 0}, INVALID, "b must be 1D or 2D"),
    ("Ax_short", "lu_solve_f64", f64((3,)), (AI, AJ, shorter(AX), np.ones(3)), {"trans": 0}, INVALID,
     "Ai, Aj, Ax must have the same length"),
    ("Aj_short", "lu_solve_f64", f64((3,)), (AI, shorter(AJ), AX, np.ones(3)), {"trans": 0}, INVALID,
     "Ai, Aj, Ax must have the same length"),
    ("logdet_Ai_short", "lu_logdet_f64", f64(()), (shorter(AI), AJ, AX), {"n": 3}, INVALID,
     "Ai, Aj, Ax must have the same length"),
    ("batched_b_rank1", "lu_solve_batched_f64", f64((3,)), (AI, AJ, AX[None], np.ones(3)), {"trans": 0},
     INVALID, "batched b must be 2D or 3D"),
    ("batched_b_rank4", "lu_solve_batched_f64", f64((1, 3, 1, 1)), (AI, AJ, AX[None], np.ones((1, 3, 1, 1))),
     {"trans": 0}, INVALID, "batched b must be 2D or 3D"),
    ("batched_Ax_1d", "lu_solve_batched_f64", f64((1, 3)), (AI, AJ, AX, np.ones((1, 3))), {"trans": 0},
     INVALID, "batched Ax must have shape (batch, nnz) matching b"),
    ("batched_Ax_batch", "lu_solve_batched_f64", f64((1, 3)), (AI, AJ, np.stack([AX, AX]), np.ones((1, 3))),
     {"trans": 0}, INVALID, "batched Ax must have shape (batch, nnz) matching b"),
    ("batched_Ax_nnz", "lu_solve_batched_f64", f64((1, 3)), (AI, AJ, AX[None, :-1], np.ones((1, 3))),
     {"trans": 0}, INVALID, "batched Ax must have shape (batch, nnz) matching b"),
    ("batched_Aj_short", "lu_solve_batched_f64", f64((1, 3)), (AI, shorter(AJ), AX[None], np.ones((1, 3))),
     {"trans": 0}, INVALID, "Ai, Aj must have the same length"),
    ("batched_logdet_Ax_1d", "lu_logdet_batched_f64", f64((1,)), (AI, AJ, AX), {"n": 3}, INVALID,
     "batched Ax must have shape (batch, nnz)"),
    ("batched_logdet_Ax_nnz", "lu_logdet_batched_f64", f64((2,)), (AI, AJ, np.ones((2, M + 1))), {"n": 3},
     INVALID, "batched Ax must have shape (batch, nnz)"),
    ("batched_logdet_Aj_short", "lu_logdet_batched_f64", f64((1,)), (AI, shorter(AJ), AX[None]), {"n": 3},
     INVALID, "Ai, Aj must have the same length"),
    # index range
    ("row_equals_n", "lu_solve_f64", f64((3,)), (np.array([0, 3, 2], np.int32), AJ[:3], AX[:3], np.ones(3)),
     {"trans": 0}, INVALID, "COO index out of range for matrix dimension 3"),
    ("col_negative", "lu_logdet_f64", f64(()), (AI[:3], np.array([0, -1, 2], np.int32), AX[:3]), {"n": 3},
     INVALID, "COO index out of range for matrix dimension 3"),
    ("batch0_bad_index", "lu_solve_batched_f64", f64((1,)), (np.array([0, 5], np.int32), np.array([0, 1], np.int32),
     np.zeros((0, 2)), np.zeros((0, 2))), {"trans": 0}, INVALID, "COO index out of range for matrix dimension 2"),
    ("logdet_batch0_bad_index", "lu_logdet_batched_f64", f64((1,)), (np.array([0, 5], np.int32),
     np.array([0, 1], np.int32), np.zeros((0, 2))), {"n": 2}, INVALID,
     "COO index out of range for matrix dimension 2"),
    # matrix order
    ("n0_with_triplets", "lu_logdet_f64", f64(()), (ONE, ONE, np.ones(1)), {"n": 0}, INVALID,
     "COO index out of range for matrix dimension 0"),
    ("n_negative_with_triplets", "lu_logdet_f64", f64(()), (ONE, ONE, np.ones(1)), {"n": -3}, INVALID,
     "COO index out of range for matrix dimension -3"),
    ("n_negative_empty", "lu_logdet_f64", f64(()), (NONE, NONE, np.zeros(0)), {"n": -3}, INVALID,
     "matrix order -3 is negative"),
    ("n_beyond_int32", "lu_logdet_f64", f64(()), (AI, AJ, AX), {"n": 2**31}, INVALID,
     "matrix order 2147483648 exceeds the int32 index range"),
    ("n0_empty", "lu_logdet_f64", f64(()), (NONE, NONE, np.zeros(0)), {"n": 0}, INVALID,
     "klu_analyze failed (status -3)"),
    # result sizes
    ("x_short", "lu_solve_f64", f64((2,)), (AI, AJ, AX, np.ones(3)), {"trans": 0}, INVALID,
     "result x must hold at least 3 elements (got 2)"),
    ("x_short_block", "lu_solve_f64", f64((3,)), (AI, AJ, AX, np.ones((3, 2))), {"trans": 0}, INVALID,
     "result x must hold at least 6 elements (got 3)"),
    ("batched_x_short", "lu_solve_batched_f64", f64((2, 2)), (AI, AJ, np.stack([AX, AX]), np.ones((2, 3))),
     {"trans": 0}, INVALID, "result x must hold at least 6 elements (got 4)"),
    ("batched_logdet_short", "lu_logdet_batched_f64", f64((1,)), (AI, AJ, np.stack([AX, AX])), {"n": 3},
     INVALID, "result logdet must hold at least 2 elements (got 1)"),
]


@pytest.mark.parametrize("op,shape,operands,attrs,code,message", [e[1:] for e in ERRORS],
                         ids=[e[0] for e in ERRORS])
def test_argument_errors(op, shape, operands, attrs, code, message):
    expect_error(code, P + message, ffi, op, shape, *operands, **attrs)


@pytest.mark.parametrize("operands,attrs", [
    ((AI, AJ, AX, np.ones(3)), {"mode": 0}),                   # the attribute is "trans"
    ((AI.astype(np.int64), AJ, AX, np.ones(3)), {"trans": 0}),  # indices are int32
])
def test_decoding_failures(operands, attrs):
    with pytest.raises(jax.errors.JaxRuntimeError) as info:
        ffi("lu_solve_f64", f64((3,)), *operands, **attrs)
    assert str(info.value).startswith(INVALID + ":")


# ---------------------------------------------------------------------------
# Pattern and numeric caches
# ---------------------------------------------------------------------------

CACHED = random_general(6, seed=9) + 3.0 * np.eye(6)


def test_repeated_values_factor_once(factor_count):
    ai, aj, ax = fresh(CACHED)
    b = np.ones(6)
    first = solve(ai, aj, ax, b)
    assert factor_count() == 1
    np.testing.assert_array_equal(solve(ai, aj, ax, b), first)
    logdet(ai, aj, ax, 6)
    ffi("lu_solve_batched_f64", f64((2, 6)), ai, aj, np.stack([ax, ax]), np.ones((2, 6)), trans=1)
    assert factor_count() == 1
    solve(ai, aj, ax * 2.0, b)
    assert factor_count() == 2


def test_negative_zero_is_a_different_entry(factor_count):
    ai, aj, ax = fresh(CACHED)
    solve(ai, aj, ax, np.ones(6))
    assert factor_count() == 1
    ax_neg = ax.copy()
    ax_neg[-1] = -0.0  # one of the padding zeros
    solve(ai, aj, ax_neg, np.ones(6))
    assert factor_count() == 2


def _count_factorizations(factor_count, ai, aj, values):
    before = factor_count()
    logdet(ai, aj, values, 6)
    return factor_count() - before


def test_full_cache_replaces_first_in_first_out(factor_count, lu_cache_size):
    lu_cache_size(2)
    ai, aj, ax = fresh(CACHED)
    v1, v2, v3 = ax, ax * 2.0, ax * 3.0
    steps = [(v1, 1), (v2, 1), (v3, 1),  # v3 replaced v1
             (v3, 0), (v2, 0),           # hits do not refresh age
             (v1, 1),                    # v1 replaces v2, the oldest
             (v3, 0), (v2, 1)]
    assert [_count_factorizations(factor_count, ai, aj, v) for v, _ in steps] == [c for _, c in steps]


def test_cache_size_zero_keeps_one_entry(factor_count, lu_cache_size):
    lu_cache_size(0)
    ai, aj, ax = fresh(CACHED)
    v1, v2 = ax, ax * 2.0
    counts = [_count_factorizations(factor_count, ai, aj, v) for v in (v1, v1, v2, v1, v1)]
    assert counts == [1, 0, 1, 1, 0]


def test_cache_size_counts_patterns_per_solver():
    a = random_spd(5, seed=10)
    ai, aj, ax = fresh(a)
    b = np.ones(5)
    start = quorlan_cpp.cache_size()
    solve(ai, aj, ax, b)
    logdet(ai, aj, ax * 2.0, 5)  # same pattern, new values
    assert quorlan_cpp.cache_size() == start + 1
    # The same positions listed in another order are another pattern.
    solve(ai[::-1].copy(), aj[::-1].copy(), ax[::-1].copy(), b)
    assert quorlan_cpp.cache_size() == start + 2
    # The same triplets through CHOLMOD are filed in CHOLMOD's own cache.
    x = ffi("solve_f64", f64((5,)), ai, aj, ax, b, mode=0)
    assert_solves(x, a, b)
    assert quorlan_cpp.cache_size() == start + 3
