"""Sparse LU (KLU and UMFPACK) from triplets: solves, log-determinants and argument checks."""

import jax
import numpy as np
import pytest
import scipy.sparse as sp

import quorlan_cpp
from conftest import (INTERNAL, INVALID, KLU, UMFPACK, coo, expect_error, f64, ffi, fresh_triplets, i64,
                      random_general, raw_call)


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
    """Row i multiplied by 10**i, so the solvers' row scale factors are far from 1."""
    return random_general(n, seed=seed) * (10.0 ** np.arange(n))[:, None]


MATRICES = {
    "zero_diagonal": zero_diagonal(),
    "tiny_diagonal": tiny_diagonal(),
    "block_triangular": block_triangular(),
    "scaled_rows": scaled_rows(),
    "random_general": random_general(12, seed=5),
}

def dense(ai, aj, ax, n):
    return sp.coo_matrix((ax, (ai, aj)), shape=(n, n)).toarray()


def solve(lu, ai, aj, ax, b, trans=0):
    return lu.call("solve_f64", f64(b.shape), ai, aj, ax, b, trans=trans)


def logdet(lu, ai, aj, ax, n):
    return lu.call("logdet_f64", f64(()), ai, aj, ax, n=n)


def assert_solves(x, a, b):
    np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-9, atol=1e-12)


# ---------------------------------------------------------------------------
# Solves
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("name", MATRICES)
@pytest.mark.parametrize("trans", [0, 1, 7, -5])  # any non-zero value asks for the transposed system
def test_solve_matches_dense(lu, name, trans):
    a = MATRICES[name]
    n = a.shape[0]
    b = np.random.default_rng(10).standard_normal((n, 3))
    x = solve(lu, *coo(a), b, trans=trans)
    assert_solves(x, a.T if trans else a, b)


def test_right_hand_side_shapes_agree(lu):
    # (n), (n, 1) and each column of (n, 3) go through different copy paths.
    a = MATRICES["block_triangular"]
    n = a.shape[0]
    b = np.random.default_rng(11).standard_normal((n, 3))
    block = solve(lu, *coo(a), b)
    for j in range(3):
        np.testing.assert_allclose(solve(lu, *coo(a), b[:, j]), block[:, j], rtol=1e-13, atol=1e-15)
        np.testing.assert_allclose(solve(lu, *coo(a), b[:, j:j + 1]), block[:, j:j + 1], rtol=1e-13, atol=1e-15)
    assert_solves(block, a, b)


def test_umfpack_empty_block_of_right_hand_sides():
    # UMFPACK solves column by column, so a block without columns must simply write nothing.
    a = random_general(5, seed=15) + 2.0 * np.eye(5)
    x = raw_call("umf_solve_f64", f64((5, 0)), *coo(a), np.ones((5, 0)), effect=True, trans=np.int64(0))
    assert x.shape == (5, 0)
    token = ffi("umf_factor_f64", i64((2,)), *coo(a), n=5)
    x = raw_call("umf_solve_factor_f64", f64((5, 0)), token, np.ones((5, 0)), effect=True, trans=np.int64(1))
    assert x.shape == (5, 0)


def test_duplicate_triplets_are_summed(lu):
    a = random_general(6, seed=6)
    ai, aj, ax = coo(a)
    # Each entry split into three shuffled parts with distinct weights.
    parts = np.array([0.5, 0.25, 0.25])
    order = np.random.default_rng(12).permutation(3 * len(ax))
    ai3, aj3 = np.tile(ai, 3)[order], np.tile(aj, 3)[order]
    ax3 = np.concatenate([ax * w for w in parts])[order]
    b = np.arange(1.0, 7.0)
    assert_solves(solve(lu, ai3, aj3, ax3, b), a, b)
    np.testing.assert_allclose(logdet(lu, ai3, aj3, ax3, 6), np.linalg.slogdet(a)[1], rtol=1e-12)


def test_index_arrays_of_any_shape_with_equal_counts(lu):
    a = random_general(5, seed=7)
    ai, aj, ax = coo(a)
    m = len(ax)
    b = np.ones(5)
    x = solve(lu, ai.reshape(1, m), aj.reshape(m, 1), ax.reshape(1, 1, m), b)
    assert_solves(x, a, b)


def test_larger_result_holds_solution_in_front(lu):
    a = MATRICES["zero_diagonal"]
    n = a.shape[0]
    b = np.ones(n)
    x = lu.call("solve_f64", f64((n + 4,)), *coo(a), b, trans=0)
    assert_solves(x[:n], a, b)


@pytest.mark.parametrize("trans", [0, 1])
@pytest.mark.parametrize("nrhs", [None, 2])
def test_batched_solve_uses_each_elements_values(lu, trans, nrhs):
    a = MATRICES["block_triangular"]
    n = a.shape[0]
    ai, aj, ax = coo(a)
    rng = np.random.default_rng(13)
    batch = 3
    axs = np.stack([ax * (1.0 + 0.5 * rng.random(len(ax))) for _ in range(batch)])
    b = rng.standard_normal((batch, n) if nrhs is None else (batch, n, nrhs))
    x = lu.call("solve_batched_f64", f64(b.shape), ai, aj, axs, b, trans=trans)
    for i in range(batch):
        ai_dense = dense(ai, aj, axs[i], n)
        assert_solves(x[i], ai_dense.T if trans else ai_dense, b[i])


# ---------------------------------------------------------------------------
# Log-determinants
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("diag", [[2.0, 3.0], [-2.0, 3.0], [-2.0, -3.0]])
def test_logdet_carries_no_sign(lu, diag):
    idx = np.array([0, 1], np.int32)
    assert logdet(lu, idx, idx, np.array(diag), 2) == pytest.approx(np.log(6.0), rel=1e-15)


@pytest.mark.parametrize("scale,want", [(1e-200, -400.0 * np.log(10.0)), (1e200, 400.0 * np.log(10.0))])
def test_logdet_beyond_double_range(lu, scale, want):
    # The determinant itself under- or overflows; its logarithm must not.
    idx = np.array([0, 1], np.int32)
    assert logdet(lu, idx, idx, np.array([scale, scale]), 2) == pytest.approx(want, rel=1e-13)


@pytest.mark.parametrize("name", MATRICES)
def test_logdet_matches_slogdet(lu, name):
    # scaled_rows: a missing or inverted row-scale term would be off by sum(i * ln 10).
    a = MATRICES[name]
    np.testing.assert_allclose(logdet(lu, *coo(a), a.shape[0]), np.linalg.slogdet(a)[1], rtol=1e-11, atol=1e-11)


def test_batched_logdet(lu):
    a = scaled_rows(6, seed=8)
    ai, aj, ax = coo(a)
    rng = np.random.default_rng(14)
    axs = np.stack([ax * (1.0 + rng.random(len(ax))) for _ in range(4)])
    got = lu.call("logdet_batched_f64", f64((4,)), ai, aj, axs, n=6)
    want = [np.linalg.slogdet(dense(ai, aj, v, 6))[1] for v in axs]
    np.testing.assert_allclose(got, want, rtol=1e-11)


# A non-finite value is refused before either library factors the matrix (tests/test_nonfinite.py).
@pytest.mark.parametrize("bad", [np.inf, np.nan])
def test_logdet_of_non_finite_matrix_fails(lu, bad):
    idx = np.array([0, 1], np.int32)
    expect_error(INTERNAL, lu.prefix + "matrix has a non-finite value (NaN or Inf) at row 0, column 0", logdet, lu,
                 idx, idx, np.array([bad, 1.0]), 2)


# ---------------------------------------------------------------------------
# Singular matrices
# ---------------------------------------------------------------------------

def _zero_column():
    """Structurally nonsingular, but every stored value of column 1 is zero."""
    ai, aj, ax = coo(np.array([[4.0, 1.0, 0.0], [2.0, 3.0, 1.0], [1.0, 5.0, 2.0]]))
    ax[aj == 1] = 0.0
    return ai, aj, ax


SINGULAR = {
    # column 1 and row 1 empty
    "structural": coo(np.array([[1.0, 0.0, 2.0], [0.0, 0.0, 0.0], [3.0, 0.0, 1.0]])),
    # structurally nonsingular, rank 2
    "numerical": coo(np.array([[1.0, 2.0, 3.0], [2.0, 4.0, 6.0], [1.0, 0.0, 1.0]])),
    "zero_column": _zero_column(),
}


@pytest.mark.parametrize("name", SINGULAR)
def test_singular_matrix_fails_and_caches_nothing(lu, name, factor_count):
    # For UMFPACK, too, the log-determinant never gets to see the factorization.
    ai, aj, ax = fresh_triplets(*SINGULAR[name])
    calls = [
        lambda: solve(lu, ai, aj, ax, np.ones(3)),
        lambda: logdet(lu, ai, aj, ax, 3),
        lambda: lu.call("factor_f64", i64((2,)), ai, aj, ax, n=3),
        lambda: solve(lu, ai, aj, ax, np.ones(3)),  # a failed factorization left no entry to hit
    ]
    for call in calls:
        expect_error(INTERNAL, lu.prefix + lu.factor_failed, call)
    assert factor_count() == 0


def test_structurally_singular_pattern_is_analysed(lu, factor_count):
    # An empty column does not stop the symbolic analysis: the pattern is filed and reused,
    # and only the numeric factorization refuses the matrix.
    ai, aj, ax = fresh_triplets(*SINGULAR["structural"])
    start = quorlan_cpp.cache_size()
    for values in (ax, ax * 2.0):
        expect_error(INTERNAL, lu.prefix + lu.factor_failed, logdet, lu, ai, aj, values, 3)
        assert quorlan_cpp.cache_size() == start + 1
    assert factor_count() == 0


def test_batched_logdet_stops_at_singular_element(lu):
    idx = np.array([0, 1], np.int32)
    axs = np.array([[2.0, 3.0], [0.0, 3.0]])
    expect_error(INTERNAL, lu.prefix + lu.factor_failed, lu.call, "logdet_batched_f64", f64((2,)), idx, idx, axs,
                 n=2)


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
    ("b_rank0", "solve_f64", f64(()), (AI, AJ, AX, np.float64(1.0)), {"trans": 0}, INVALID,
     "b must be 1D or 2D"),
    ("b_rank3", "solve_f64", f64((3, 1, 1)), (AI, AJ, AX, np.ones((3, 1, 1))), {"trans": 0}, INVALID,
     "b must be 1D or 2D"),
    ("b_rank_before_lengths", "solve_f64", f64((3, 1, 1)), (AI, shorter(AJ), AX, np.ones((3, 1, 1))),
     {"trans": 0}, INVALID, "b must be 1D or 2D"),
    ("Ax_short", "solve_f64", f64((3,)), (AI, AJ, shorter(AX), np.ones(3)), {"trans": 0}, INVALID,
     "Ai, Aj, Ax must have the same length"),
    ("Aj_short", "solve_f64", f64((3,)), (AI, shorter(AJ), AX, np.ones(3)), {"trans": 0}, INVALID,
     "Ai, Aj, Ax must have the same length"),
    ("logdet_Ai_short", "logdet_f64", f64(()), (shorter(AI), AJ, AX), {"n": 3}, INVALID,
     "Ai, Aj, Ax must have the same length"),
    ("batched_b_rank1", "solve_batched_f64", f64((3,)), (AI, AJ, AX[None], np.ones(3)), {"trans": 0},
     INVALID, "batched b must be 2D or 3D"),
    ("batched_b_rank4", "solve_batched_f64", f64((1, 3, 1, 1)), (AI, AJ, AX[None], np.ones((1, 3, 1, 1))),
     {"trans": 0}, INVALID, "batched b must be 2D or 3D"),
    ("batched_Ax_1d", "solve_batched_f64", f64((1, 3)), (AI, AJ, AX, np.ones((1, 3))), {"trans": 0},
     INVALID, "batched Ax must have shape (batch, nnz) matching b"),
    ("batched_Ax_batch", "solve_batched_f64", f64((1, 3)), (AI, AJ, np.stack([AX, AX]), np.ones((1, 3))),
     {"trans": 0}, INVALID, "batched Ax must have shape (batch, nnz) matching b"),
    ("batched_Ax_nnz", "solve_batched_f64", f64((1, 3)), (AI, AJ, AX[None, :-1], np.ones((1, 3))),
     {"trans": 0}, INVALID, "batched Ax must have shape (batch, nnz) matching b"),
    ("batched_Aj_short", "solve_batched_f64", f64((1, 3)), (AI, shorter(AJ), AX[None], np.ones((1, 3))),
     {"trans": 0}, INVALID, "Ai, Aj must have the same length"),
    ("batched_logdet_Ax_1d", "logdet_batched_f64", f64((1,)), (AI, AJ, AX), {"n": 3}, INVALID,
     "batched Ax must have shape (batch, nnz)"),
    ("batched_logdet_Ax_nnz", "logdet_batched_f64", f64((2,)), (AI, AJ, np.ones((2, M + 1))), {"n": 3},
     INVALID, "batched Ax must have shape (batch, nnz)"),
    ("batched_logdet_Aj_short", "logdet_batched_f64", f64((1,)), (AI, shorter(AJ), AX[None]), {"n": 3},
     INVALID, "Ai, Aj must have the same length"),
    # index range
    ("row_equals_n", "solve_f64", f64((3,)), (np.array([0, 3, 2], np.int32), AJ[:3], AX[:3], np.ones(3)),
     {"trans": 0}, INVALID, "COO index out of range for matrix dimension 3"),
    ("col_negative", "logdet_f64", f64(()), (AI[:3], np.array([0, -1, 2], np.int32), AX[:3]), {"n": 3},
     INVALID, "COO index out of range for matrix dimension 3"),
    ("batch0_bad_index", "solve_batched_f64", f64((1,)), (np.array([0, 5], np.int32), np.array([0, 1], np.int32),
     np.zeros((0, 2)), np.zeros((0, 2))), {"trans": 0}, INVALID, "COO index out of range for matrix dimension 2"),
    ("logdet_batch0_bad_index", "logdet_batched_f64", f64((1,)), (np.array([0, 5], np.int32),
     np.array([0, 1], np.int32), np.zeros((0, 2))), {"n": 2}, INVALID,
     "COO index out of range for matrix dimension 2"),
    # matrix order
    ("n0_with_triplets", "logdet_f64", f64(()), (ONE, ONE, np.ones(1)), {"n": 0}, INVALID,
     "COO index out of range for matrix dimension 0"),
    ("n_negative_with_triplets", "logdet_f64", f64(()), (ONE, ONE, np.ones(1)), {"n": -3}, INVALID,
     "COO index out of range for matrix dimension -3"),
    ("n_negative_empty", "logdet_f64", f64(()), (NONE, NONE, np.zeros(0)), {"n": -3}, INVALID,
     "matrix order -3 is negative"),
    ("n_beyond_int32", "logdet_f64", f64(()), (AI, AJ, AX), {"n": 2**31}, INVALID,
     "matrix order 2147483648 exceeds the int32 index range"),
    # result sizes
    ("x_short", "solve_f64", f64((2,)), (AI, AJ, AX, np.ones(3)), {"trans": 0}, INVALID,
     "result x must hold at least 3 elements (got 2)"),
    ("x_short_block", "solve_f64", f64((3,)), (AI, AJ, AX, np.ones((3, 2))), {"trans": 0}, INVALID,
     "result x must hold at least 6 elements (got 3)"),
    ("batched_x_short", "solve_batched_f64", f64((2, 2)), (AI, AJ, np.stack([AX, AX]), np.ones((2, 3))),
     {"trans": 0}, INVALID, "result x must hold at least 6 elements (got 4)"),
    ("batched_logdet_short", "logdet_batched_f64", f64((1,)), (AI, AJ, np.stack([AX, AX])), {"n": 3},
     INVALID, "result logdet must hold at least 2 elements (got 1)"),
]


@pytest.mark.parametrize("op,shape,operands,attrs,code,message", [e[1:] for e in ERRORS],
                         ids=[e[0] for e in ERRORS])
def test_argument_errors(lu, op, shape, operands, attrs, code, message):
    expect_error(code, lu.prefix + message, lu.call, op, shape, *operands, **attrs)


def test_failed_analysis_caches_nothing(lu):
    start = quorlan_cpp.cache_size()
    rows, cols = np.array([0, 3], np.int32), np.array([0, 1], np.int32)
    for _ in range(2):  # nothing was filed, so the second call analyses again and fails the same way
        expect_error(INVALID, lu.prefix + "COO index out of range for matrix dimension 3", logdet, lu, rows, cols,
                     np.ones(2), 3)
    assert quorlan_cpp.cache_size() == start


@pytest.mark.parametrize("operands,attrs", [
    ((AI, AJ, AX, np.ones(3)), {"mode": 0}),                   # the attribute is "trans"
    ((AI.astype(np.int64), AJ, AX, np.ones(3)), {"trans": 0}),  # indices are int32
])
def test_decoding_failures(lu, operands, attrs):
    with pytest.raises(jax.errors.JaxRuntimeError) as info:
        lu.call("solve_f64", f64((3,)), *operands, **attrs)
    assert str(info.value).startswith(INVALID + ":")
