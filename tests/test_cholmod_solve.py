"""CHOLMOD solves and log-determinants from COO triplets, driven through jax.jit.

Dense NumPy/SciPy results are the reference throughout. The caches are
process-wide, so tests build matrices that no other test presents
(test_numeric_cache holds the cache rules of all three solvers).
"""

import concurrent.futures as cf

import jax
import numpy as np
import pytest
import scipy.sparse.linalg as spla

import quorlan_cpp
from conftest import INTERNAL, INVALID, coo, expect_error, f64, ffi, poisson_2d, random_spd, raw_call, fresh_spd

N = 6


def shuffled_upper(a, rng=None):
    """Upper-triangle triplets in a random order: a pattern no other test presents."""
    rng = rng or np.random.default_rng()
    ai, aj, ax = coo(a, upper=True)
    perm = rng.permutation(ai.size)
    return ai[perm], aj[perm], ax[perm]


@pytest.fixture
def spd():
    a = random_spd(N, density=0.4, seed=3)
    return a, coo(a, upper=True)


def solve(trip, b, mode=0):
    ai, aj, ax = trip
    return ffi("solve_f64", f64(np.shape(b)), ai, aj, ax, np.asarray(b, float), mode=mode)


def permutation_of(trip, n):
    """P as a matrix: mode 7 applied to the identity's columns."""
    return solve(trip, np.eye(n), mode=7)


# ----------------------------------------------------------------------------
# Single solves
# ----------------------------------------------------------------------------


@pytest.mark.parametrize("shape", [(N,), (N, 1), (N, 3)])
def test_solve_matches_dense(spd, shape):
    a, trip = spd
    b = np.random.default_rng(1).standard_normal(shape)
    np.testing.assert_allclose(solve(trip, b), np.linalg.solve(a, b), rtol=1e-12, atol=1e-12)


def test_column_layouts_agree(spd):
    # Row-major (n, nrhs) blocks are transposed on the way in and out: each
    # column must be the solve of that column alone.
    _, trip = spd
    b = np.random.default_rng(2).standard_normal((N, 3))
    x = solve(trip, b)
    for j in range(3):
        np.testing.assert_array_equal(solve(trip, b[:, j]), x[:, j])
    np.testing.assert_array_equal(solve(trip, b[:, :1])[:, 0], solve(trip, b[:, 0]))


def test_permutation_modes(spd):
    _, trip = spd
    b = np.arange(1.0, N + 1)
    pb = solve(trip, b, mode=7)
    assert sorted(pb) == sorted(b)
    np.testing.assert_array_equal(solve(trip, pb, mode=8), b)
    np.testing.assert_array_equal(solve(trip, solve(trip, b, mode=8), mode=7), b)
    p = permutation_of(trip, N)
    np.testing.assert_array_equal(p @ p.T, np.eye(N))
    np.testing.assert_array_equal(p @ b, pb)


def test_factor_modes_reconstruct_the_matrix(spd):
    # With the factor in LL' form, L L' = P A P' and D is the identity.
    a, trip = spd
    eye = np.eye(N)
    p = permutation_of(trip, N)
    l = np.linalg.inv(solve(trip, eye, mode=4))
    np.testing.assert_allclose(np.triu(l, 1), 0, atol=1e-12)
    np.testing.assert_allclose(l @ l.T, p @ a @ p.T, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(solve(trip, eye, mode=5), np.linalg.inv(l.T), rtol=1e-12, atol=1e-12)

    b = np.random.default_rng(4).standard_normal((N, 2))
    np.testing.assert_array_equal(solve(trip, b, mode=6), b)
    np.testing.assert_allclose(solve(trip, b, mode=2), solve(trip, b, mode=4), rtol=1e-14)
    np.testing.assert_allclose(solve(trip, b, mode=3), solve(trip, b, mode=5), rtol=1e-14)
    chained = solve(trip, solve(trip, b, mode=4), mode=5)
    np.testing.assert_allclose(solve(trip, b, mode=1), chained, rtol=1e-12, atol=1e-12)
    # A x = b  <=>  x = P' (L L')^-1 P b
    via_p = solve(trip, solve(trip, solve(trip, b, mode=7), mode=1), mode=8)
    np.testing.assert_allclose(solve(trip, b, mode=0), via_p, rtol=1e-12, atol=1e-12)


def test_only_upper_triangle_defines_the_matrix(spd):
    a, upper = spd
    b = np.arange(1.0, N + 1)
    expected = np.linalg.solve(a, b)
    ai, aj, ax = coo(a)
    garbage = np.where(ai > aj, 100.0 * ax + 7.0, ax)  # below-diagonal values must not matter
    np.testing.assert_allclose(solve((ai, aj, ax), b), expected, rtol=1e-12)
    np.testing.assert_allclose(solve((ai, aj, garbage), b), expected, rtol=1e-12)
    np.testing.assert_allclose(solve(upper, b), expected, rtol=1e-12)
    # The diagonal plus entries below it only: a diagonal matrix.
    lower = np.tril(a)
    np.testing.assert_allclose(solve(coo(lower), b), b / np.diag(a), rtol=1e-14)


def test_duplicate_triplets_are_summed(spd):
    a, (ai, aj, ax) = spd
    rng = np.random.default_rng(5)
    share = rng.random(ax.size)
    rows = np.concatenate([ai, ai])
    cols = np.concatenate([aj, aj])
    vals = np.concatenate([ax * share, ax * (1 - share)])
    perm = rng.permutation(rows.size)
    b = np.arange(1.0, N + 1)
    x = solve((rows[perm], cols[perm], vals[perm]), b)
    np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-12)


def test_index_arrays_of_any_shape_with_equal_counts(spd):
    a, (ai, aj, ax) = spd
    b = np.arange(1.0, N + 1)
    x = solve((ai.reshape(1, -1), aj.reshape(-1, 1), ax.reshape(1, 1, -1)), b)
    np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-12)


def test_both_factor_kinds_solve_correctly(factor_kind):
    a = poisson_2d(12).toarray()
    trip = coo(a, upper=True)
    b = np.random.default_rng(6).standard_normal((a.shape[0], 2))
    np.testing.assert_allclose(solve(trip, b), np.linalg.solve(a, b), rtol=1e-10, atol=1e-12)
    logdet = ffi("logdet_f64", f64(()), *trip, n=a.shape[0])
    np.testing.assert_allclose(logdet, np.linalg.slogdet(a)[1], rtol=1e-12)
    np.testing.assert_array_equal(solve(trip, b, mode=6), b)  # LL' in both kinds


def test_supernodal_setting_reaches_only_new_analyses():
    # The two factor kinds round differently, which is how the kind shows from outside.
    a = poisson_2d(12).toarray()
    ai, aj, ax = coo(a, upper=True)
    b = np.random.default_rng(6).standard_normal(a.shape[0])
    try:
        quorlan_cpp.set_supernodal(0)
        quorlan_cpp.clear_cache()
        simplicial = solve((ai, aj, ax), b)
        quorlan_cpp.set_supernodal(2)
        # New values, same pattern: still the simplicial analysis; 4A scales L by exactly 2.
        np.testing.assert_array_equal(solve((ai, aj, 4.0 * ax), b), simplicial / 4.0)
        quorlan_cpp.clear_cache()
        supernodal = solve((ai, aj, ax), b)
    finally:
        quorlan_cpp.set_supernodal(1)
        quorlan_cpp.clear_cache()
    assert not np.array_equal(supernodal, simplicial)
    np.testing.assert_allclose(supernodal, simplicial, rtol=1e-12)


def test_larger_poisson_problem():
    a = poisson_2d(40)
    n = a.shape[0]
    b = np.random.default_rng(7).standard_normal(n)
    x = solve(coo(a, upper=True), b)
    np.testing.assert_allclose(x, spla.spsolve(a, b), rtol=1e-9, atol=1e-12)
    assert np.linalg.norm(a @ x - b) < 1e-10 * np.linalg.norm(b)


def test_larger_result_is_accepted(spd):
    a, trip = spd
    b = np.arange(1.0, N + 1)
    x = ffi("solve_f64", f64((N + 2,)), *trip, b, mode=0)
    np.testing.assert_allclose(x[:N], np.linalg.solve(a, b), rtol=1e-12)


# ----------------------------------------------------------------------------
# Batched solves
# ----------------------------------------------------------------------------


def batch_of(a, batch):
    """`batch` SPD matrices on one pattern, each with its own values."""
    ai, aj, ax = coo(a, upper=True)
    scales = 1.0 + np.arange(batch)[:, None] * 0.37
    axs = ax[None, :] * scales + (ai == aj)[None, :] * np.arange(batch)[:, None]
    dense = []
    for k in range(batch):
        m = np.zeros_like(a)
        np.add.at(m, (ai, aj), axs[k])
        dense.append(m + np.triu(m, 1).T)
    return (ai, aj, axs), dense


@pytest.mark.parametrize("tail", [(), (1,), (3,)], ids=["vector", "one-column", "three-columns"])
def test_batched_solve_matches_each_element(spd, tail):
    a, _ = spd
    (ai, aj, axs), dense = batch_of(a, 4)
    b = np.random.default_rng(8).standard_normal((4, N) + tail)
    x = ffi("solve_batched_f64", f64(b.shape), ai, aj, axs, b, mode=0)
    for k in range(4):
        np.testing.assert_allclose(x[k], np.linalg.solve(dense[k], b[k]), rtol=1e-12, atol=1e-12)


def test_batched_solve_passes_the_mode(spd):
    a, trip = spd
    (ai, aj, axs), _ = batch_of(a, 2)
    b = np.random.default_rng(9).standard_normal((2, N))
    x = ffi("solve_batched_f64", f64(b.shape), ai, aj, axs, b, mode=7)
    for k in range(2):
        np.testing.assert_array_equal(x[k], solve((ai, aj, axs[k]), b[k], mode=7))


def test_empty_batch(spd):
    # A result without elements is folded away by XLA unless the call is marked effectful.
    _, (ai, aj, ax) = spd
    x = raw_call("solve_batched_f64", f64((0, N)), ai, aj, np.zeros((0, ax.size)),
                 np.zeros((0, N)), effect=True, mode=np.int64(0))
    assert x.shape == (0, N)


def test_empty_batch_still_checks_indices(spd):
    # The pattern is looked up before the (empty) loop over elements.
    _, (ai, aj, ax) = spd
    bad = ai.copy()
    bad[0] = N
    expect_error(INVALID, _oob(), raw_call, "solve_batched_f64", f64((0, N)), bad, aj,
                 np.zeros((0, ax.size)), np.zeros((0, N)), effect=True, mode=np.int64(0))


def test_batched_solve_stops_at_indefinite_element(spd):
    a, _ = spd
    (ai, aj, axs), _ = batch_of(a, 3)
    axs = axs.copy()
    axs[1] = -axs[1]  # element 1 fails at the first pivot
    expect_error(INTERNAL, "quorlan: matrix is not positive definite (failure at column 0)",
                 ffi, "solve_batched_f64", f64((3, N)), ai, aj, axs, np.ones((3, N)), mode=0)


@pytest.mark.parametrize("op, b", [("solve_f64", np.zeros((N, 0))),
                                   ("solve_batched_f64", np.zeros((2, N, 0)))],
                         ids=["single", "batched"])
def test_empty_rhs_block(spd, op, b):
    # CHOLMOD refuses a null value array even for an empty block.
    _, (ai, aj, ax) = spd
    axs = ax if op == "solve_f64" else np.stack([ax, ax])
    x = raw_call(op, f64(b.shape), ai, aj, axs, b, effect=True, mode=np.int64(0))
    assert x.shape == b.shape


def test_matrix_of_order_zero():
    empty = (np.zeros(0, np.int32), np.zeros(0, np.int32), np.zeros(0))
    assert ffi("logdet_f64", f64(()), *empty, n=0) == 0.0
    x = raw_call("solve_f64", f64((0,)), *empty, np.zeros(0), effect=True, mode=np.int64(0))
    assert x.shape == (0,)


# ----------------------------------------------------------------------------
# Log-determinants
# ----------------------------------------------------------------------------


@pytest.mark.parametrize("a", [random_spd(5, seed=1), random_spd(30, density=0.1, seed=2),
                               poisson_2d(10).toarray(), np.diag([2.0, 3.0])],
                         ids=["spd5", "spd30", "poisson", "diag23"])
def test_logdet_matches_slogdet(a):
    n = a.shape[0]
    sign, expected = np.linalg.slogdet(a)
    assert sign == 1
    logdet = ffi("logdet_f64", f64(()), *coo(a, upper=True), n=n)
    np.testing.assert_allclose(logdet, expected, rtol=1e-12)


def test_logdet_of_diag_2_3_is_ln6():
    logdet = ffi("logdet_f64", f64((1,)), *coo(np.diag([2.0, 3.0])), n=2)
    np.testing.assert_allclose(logdet, [np.log(6.0)], rtol=1e-15)


def first_failing_column(a, p):
    """Column of L (permuted order) at which the Cholesky of P A P' breaks down."""
    m = p @ a @ p.T
    for k in range(m.shape[0]):
        if np.any(np.linalg.eigvalsh(m[:k + 1, :k + 1]) <= 0):
            return k
    raise AssertionError("matrix is positive definite")


def tridiag(n, low_at):
    t = np.diag(np.full(n, 2.0)) - np.eye(n, k=1) - np.eye(n, k=-1)
    t[low_at, low_at] = 0.3  # 0.5 would make a leading minor exactly singular
    return t


@pytest.mark.parametrize("bad", [np.diag([1.0, 2.0, -1.0, 4.0, 5.0]), np.diag([-1.0, 2.0, 3.0]),
                                 tridiag(6, 4), tridiag(9, 7)],
                         ids=["diag-at-2", "diag-at-0", "tridiag6", "tridiag9"])
def test_not_positive_definite_names_the_column(bad):
    # A positive definite matrix on the same pattern shares the analysis, so
    # its mode-7 solve gives the ordering the failing column is counted in.
    n = bad.shape[0]
    good = bad + n * np.eye(n)
    p = permutation_of(coo(good, upper=True), n)
    k = first_failing_column(bad, p)
    expect_error(INTERNAL, f"quorlan: matrix is not positive definite (failure at column {k})",
                 ffi, "logdet_f64", f64(()), *coo(bad, upper=True), n=n)


# ----------------------------------------------------------------------------
# Argument checking
# ----------------------------------------------------------------------------


def _trip():
    return coo(random_spd(N, density=0.4, seed=3), upper=True)


def _with(idx, value, which):
    ai, aj, ax = _trip()
    arr = (ai if which == "row" else aj).copy()
    arr[idx] = value
    return (arr, aj, ax) if which == "row" else (ai, arr, ax)


def _oob(n=N):
    return f"quorlan: COO index out of range for matrix dimension {n}"


def _bad_rhs_cases():
    ai, aj, ax = _trip()
    b = np.ones(N)
    mode = "quorlan: invalid solve mode"
    same = "quorlan: Ai, Aj, Ax must have the same length"
    return [
        ("b-rank0", (ai, aj, ax, np.float64(1.0)), 0, f64(()), "quorlan: b must be 1D or 2D"),
        ("b-rank3", (ai, aj, ax, np.ones((N, 1, 1))), 0, f64((N, 1, 1)), "quorlan: b must be 1D or 2D"),
        ("b-rank-before-counts", (ai, aj[:-1], ax, np.ones((N, 1, 1))), 0, f64((N, 1, 1)),
         "quorlan: b must be 1D or 2D"),
        ("short-Ax", (ai, aj, ax[:-1], b), 0, f64((N,)), same),
        ("short-Aj", (ai, aj[:-1], ax, b), 0, f64((N,)), same),
        ("counts-before-mode", (ai, aj, ax[:-1], b), 9, f64((N,)), same),
        ("mode-minus-1", (ai, aj, ax, b), -1, f64((N,)), mode),
        ("mode-9", (ai, aj, ax, b), 9, f64((N,)), mode),
        ("mode-before-indices", (*_with(0, N, "row"), b), 9, f64((N,)), mode),
        ("row-equals-n", (*_with(0, N, "row"), b), 0, f64((N,)), _oob()),
        ("col-minus-1", (*_with(-1, -1, "col"), b), 0, f64((N,)), _oob()),
        # (N, 0) lies below the diagonal: ignored as a value, still range-checked.
        ("below-diagonal-row-n", (np.append(ai, np.int32(N)), np.append(aj, np.int32(0)),
                                  np.append(ax, 1.0), b), 0, f64((N,)), _oob()),
        ("x-too-small", (ai, aj, ax, b), 0, f64((3,)),
         "quorlan: result x must hold at least 6 elements (got 3)"),
        ("x-too-small-multi", (ai, aj, ax, np.ones((N, 3))), 0, f64((N,)),
         "quorlan: result x must hold at least 18 elements (got 6)"),
    ]


@pytest.mark.parametrize("operands, mode, result, message",
                         [c[1:] for c in _bad_rhs_cases()], ids=[c[0] for c in _bad_rhs_cases()])
def test_solve_rejects(operands, mode, result, message):
    expect_error(INVALID, message, ffi, "solve_f64", result, *operands, mode=mode)


def _bad_batched_cases():
    ai, aj, ax = _trip()
    axs = np.stack([ax, ax])
    b = np.ones((2, N))
    shape = "quorlan: batched Ax must have shape (batch, nnz) matching b"
    return [
        ("b-rank1", (ai, aj, axs, np.ones(N)), 0, f64((N,)), "quorlan: batched b must be 2D or 3D"),
        ("b-rank4", (ai, aj, axs, np.ones((2, N, 1, 1))), 0, f64((2, N, 1, 1)),
         "quorlan: batched b must be 2D or 3D"),
        ("Ax-1d", (ai, aj, ax, b), 0, f64(b.shape), shape),
        ("Ax-wrong-batch", (ai, aj, np.stack([ax] * 3), b), 0, f64(b.shape), shape),
        ("Ax-wrong-nnz", (ai, aj, axs[:, :-1], b), 0, f64(b.shape), shape),
        ("Aj-short", (ai, aj[:-1], axs, b), 0, f64(b.shape), "quorlan: Ai, Aj must have the same length"),
        ("mode-9", (ai, aj, axs, b), 9, f64(b.shape), "quorlan: invalid solve mode"),
        ("mode-minus-1", (ai, aj, axs, b), -1, f64(b.shape), "quorlan: invalid solve mode"),
        ("row-equals-n", (*_with(0, N, "row")[:2], axs, b), 0, f64(b.shape), _oob()),
        ("x-too-small", (ai, aj, axs, b), 0, f64((N,)),
         "quorlan: result x must hold at least 12 elements (got 6)"),
    ]


@pytest.mark.parametrize("operands, mode, result, message",
                         [c[1:] for c in _bad_batched_cases()], ids=[c[0] for c in _bad_batched_cases()])
def test_batched_solve_rejects(operands, mode, result, message):
    expect_error(INVALID, message, ffi, "solve_batched_f64", result, *operands, mode=mode)


@pytest.mark.parametrize("operands, n, message", [
    (_trip()[:2] + (_trip()[2][:-1],), N, "quorlan: Ai, Aj, Ax must have the same length"),
    (_trip(), N - 2, _oob(N - 2)),  # order attribute smaller than an index in use
    (_trip(), 2**31, "quorlan: matrix order 2147483648 exceeds the int32 index range"),
    (tuple(a[:0] for a in _trip()), -3, "quorlan: matrix order -3 is negative"),
    (_trip(), -3, _oob(-3)),
], ids=["counts", "n-too-small", "n-beyond-int32", "negative-n-empty", "negative-n-with-triplets"])
def test_logdet_rejects(operands, n, message):
    expect_error(INVALID, message, ffi, "logdet_f64", f64(()), *operands, n=n)


def test_logdet_result_must_hold_one_value():
    expect_error(INVALID, "quorlan: result logdet must hold at least 1 elements (got 0)",
                 raw_call, "logdet_f64", f64((0,)), *_trip(), effect=True, n=np.int64(N))


def test_logdet_larger_result_is_accepted():
    a = np.diag([2.0, 3.0])
    out = ffi("logdet_f64", f64((3,)), *coo(a), n=2)
    np.testing.assert_allclose(out[0], np.log(6.0), rtol=1e-15)


@pytest.mark.parametrize("operands, attrs", [
    (_trip() + (np.ones(N),), {"trans": np.int64(0)}),
    ((_trip()[0].astype(np.int64),) + _trip()[1:] + (np.ones(N),), {"mode": np.int64(0)}),
    (_trip() + (np.ones(N),), {"mode": np.int32(0)}),
], ids=["attribute-named-trans", "Ai-int64", "mode-int32"])
def test_call_frame_decoding_failures(operands, attrs):
    with pytest.raises(jax.errors.JaxRuntimeError) as info:
        raw_call("solve_f64", f64((N,)), *operands, **attrs)
    assert str(info.value).startswith(f"{INVALID}: ")


# ----------------------------------------------------------------------------
# Threads
# ----------------------------------------------------------------------------


def test_concurrent_solves_same_matrix(spd):
    a, trip = spd
    rng = np.random.default_rng(10)
    rhs = [rng.standard_normal((N, 2)) for _ in range(32)]
    with cf.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda b: solve(trip, b), rhs))
    for b, x in zip(rhs, results):
        np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-12, atol=1e-12)


def test_concurrent_solves_different_matrices():
    mats = [fresh_spd(n=10 + k % 4) for k in range(16)]

    def run(a):
        b = np.arange(1.0, a.shape[0] + 1)
        return solve(shuffled_upper(a), b), ffi("logdet_f64", f64(()), *coo(a, upper=True), n=a.shape[0])

    with cf.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(run, mats))
    for a, (x, logdet) in zip(mats, results):
        np.testing.assert_allclose(x, np.linalg.solve(a, np.arange(1.0, a.shape[0] + 1)), rtol=1e-11)
        np.testing.assert_allclose(logdet, np.linalg.slogdet(a)[1], rtol=1e-12)
