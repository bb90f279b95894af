"""Selected inversion: entries of A^-1 at the triplet positions, through jax.jit.

np.linalg.inv is the reference, for every requested position: those on the
pattern of the Cholesky factor come from the recurrences, the others from
solves with the factor, and both must be the inverse's entries.
"""

import concurrent.futures as cf

import numpy as np
import pytest
import scipy.sparse as sp

import quorlan
import quorlan_cpp
from conftest import INTERNAL, INVALID, coo, expect_error, f64, ffi, poisson_2d, random_spd, raw_call, fresh_spd


def selinv(trip, n):
    ai, aj, ax = trip
    return ffi("selinv_f64", f64((ai.size,)), ai, aj, ax, n=n)


def solve(trip, b, mode):
    return ffi("solve_f64", f64(np.shape(b)), *trip, np.asarray(b, float), mode=mode)


def with_every_lower_position(a):
    """Upper triplets of `a`, then every strictly lower position with a junk value.

    Entries below the diagonal never reach the factorization, so the matrix is
    unchanged while the result reports the inverse at every off-diagonal pair.
    """
    ai, aj, ax = coo(a, upper=True)
    li, lj = np.tril_indices(a.shape[0], -1)
    return (np.concatenate([ai, li.astype(np.int32)]), np.concatenate([aj, lj.astype(np.int32)]),
            np.concatenate([ax, np.full(li.size, 123.0)]))


def factor_nonzeros(trip, n):
    """Positions (input numbering, both triangles) where the LL' factor is nonzero."""
    eye = np.eye(n)
    p = solve(trip, eye, mode=7)
    lower = np.linalg.inv(solve(trip, eye, mode=4))  # L of P A P'
    mask = np.abs(p.T @ lower @ p) > 1e-12 * np.abs(lower).max()
    return mask | mask.T


def assert_inverse_entries(out, a, rows, cols, inv=None):
    inv = np.linalg.inv(a) if inv is None else inv
    np.testing.assert_allclose(out, inv[rows, cols], rtol=0, atol=1e-12 * np.abs(inv).max())


def laplacian_3d(k):
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    eye = sp.identity(k)
    return (sp.kron(sp.kron(t, eye), eye) + sp.kron(sp.kron(eye, t), eye) + sp.kron(sp.kron(eye, eye), t)).toarray()


def permuted(a, seed):
    """The same matrix with its unknowns renumbered, so that the analysis finds another ordering."""
    p = np.random.default_rng(seed).permutation(a.shape[0])
    return a[np.ix_(p, p)]


def two_blocks_and_separator(width=100, separator=10, seed=6):
    """Two dense blocks joined only through a dense separator: supernodes wider than a product panel, with rows below."""
    n = 2 * width + separator
    mask = np.zeros((n, n), bool)
    for block in (slice(0, width), slice(width, 2 * width)):
        mask[block, block] = True
        mask[block, 2 * width:] = mask[2 * width:, block] = True
    mask[2 * width:, 2 * width:] = True
    m = np.random.default_rng(seed).random((n, n)) * mask
    return m + m.T + n * np.eye(n)


# Small patterns, fill-in, several supernodes with rows below them, diagonal
# blocks wider than one product panel (two blocks and a separator), and
# orderings from AMD and METIS on matrices with and without a renumbering;
# the larger ones have work enough to be split over several threads, by
# subtrees (the 3-D Laplacian) and inside one supernode (the wide blocks).
MATRICES = {
    "poisson-6": poisson_2d(6).toarray(),
    "random-30": random_spd(30, density=0.08, seed=4),
    "poisson-12-renumbered": permuted(poisson_2d(12).toarray(), seed=1),
    "laplacian-3d-5": laplacian_3d(5),
    "laplacian-3d-6-renumbered": permuted(laplacian_3d(6), seed=2),
    "random-160": random_spd(160, density=0.04, seed=5),
    "two-blocks-and-separator": two_blocks_and_separator(),
    "laplacian-3d-10": laplacian_3d(10),
    "two-wide-blocks-and-separator": two_blocks_and_separator(width=300, separator=300),
}


@pytest.mark.parametrize("name", MATRICES)
def test_matches_dense_inverse(name, factor_kind):
    a = MATRICES[name]
    rows, cols, vals = with_every_lower_position(a)
    assert_inverse_entries(selinv((rows, cols, vals), a.shape[0]), a, rows, cols)


def test_request_reaches_fill_in_and_positions_off_the_factor(factor_kind):
    # What makes the dense comparison above meaningful: positions on the factor
    # but outside A (fill-in), and positions outside the factor's pattern.
    a = MATRICES["poisson-6"]
    rows, cols, _ = with_every_lower_position(a)
    on_factor = factor_nonzeros(coo(a, upper=True), a.shape[0])[rows, cols]
    assert np.any(on_factor & (a[rows, cols] == 0))
    assert not np.all(on_factor)


# Tridiagonal, so its factor has no fill: unless relaxed supernodes make the
# factor dense, a (2, 0) triplet below the diagonal, whose mirror (0, 2) is not
# among the upper triplets, asks for a position outside the factor's pattern.
TRIDIAGONAL = np.array([[4.0, 1.0, 0.0], [1.0, 3.0, 1.0], [0.0, 1.0, 5.0]])  # det 51


# The (2, 0) triplet sits in the ignored triangle on purpose: its inverse entry is asked for.
@pytest.mark.filterwarnings("ignore::quorlan.AsymmetryWarning")
@pytest.mark.parametrize("entry", ["target", "numpy", "api"])
def test_position_outside_the_factor(entry, factor_kind):
    ai, aj, ax = coo(TRIDIAGONAL, upper=True)
    rows, cols, vals = np.append(ai, 2).astype(np.int32), np.append(aj, 0).astype(np.int32), np.append(ax, 7.0)
    out = {"target": lambda: selinv((rows, cols, vals), 3),
           "numpy": lambda: quorlan_cpp.selinv_np(rows, cols, vals, 3),
           "api": lambda: np.asarray(quorlan.inverse_entries(quorlan.from_triplets(rows, cols, vals, 3)).data)}[entry]()
    assert out[-1] == pytest.approx(1.0 / 51.0, rel=1e-14)
    assert_inverse_entries(out, TRIDIAGONAL, rows, cols)


def test_two_by_two(factor_kind):
    ai = np.array([0, 0, 1], np.int32)
    aj = np.array([0, 1, 1], np.int32)
    ax = np.array([4.0, 1.0, 3.0])
    np.testing.assert_allclose(selinv((ai, aj, ax), 2) * 11, [3.0, -1.0, 4.0], rtol=1e-14)
    # A (1,0) triplet, listed first and with a value that must not matter, mirrors (0,1).
    out = selinv((np.append(1, ai).astype(np.int32), np.append(0, aj).astype(np.int32),
                  np.append(99.0, ax)), 2)
    np.testing.assert_allclose(out * 11, [-1.0, 3.0, -1.0, 4.0], rtol=1e-14)


def test_diagonal_matrix(factor_kind):
    d = np.array([2.0, 5.0, 0.5, 4.0])
    ai = np.array([0, 1, 2, 3, 0, 1], np.int32)
    aj = np.array([0, 1, 2, 3, 2, 3], np.int32)
    ax = np.concatenate([d, [0.0, 0.0]])  # off-diagonal triplets present, value zero
    np.testing.assert_allclose(selinv((ai, aj, ax), 4), np.concatenate([1.0 / d, [0.0, 0.0]]), rtol=1e-15)


def test_duplicates_share_one_value(factor_kind):
    a = random_spd(8, density=0.4, seed=11)
    ai, aj, ax = coo(a, upper=True)
    dup = np.flatnonzero(ai < aj)[:3]
    rows, cols = np.concatenate([ai, ai[dup]]), np.concatenate([aj, aj[dup]])
    vals = ax.copy()
    vals[dup] *= 0.25  # duplicates are summed back to a's values
    vals = np.concatenate([vals, 0.75 * ax[dup]])
    out = selinv((rows, cols, vals), 8)
    np.testing.assert_array_equal(out[ai.size:], out[dup])
    np.testing.assert_allclose(out, np.linalg.inv(a)[rows, cols], rtol=1e-11, atol=1e-14)


def test_empty_matrix():
    # No result elements: XLA would drop the call unless it is marked effectful.
    empty = (np.zeros(0, np.int32), np.zeros(0, np.int32), np.zeros(0))
    assert raw_call("selinv_f64", f64((0,)), *empty, effect=True, n=np.int64(0)).shape == (0,)


def test_repeated_values_reuse_the_factor(factor_count, factor_kind):
    a = fresh_spd(10)
    trip = coo(a, upper=True)
    first = selinv(trip, 10)
    assert factor_count() == 1
    np.testing.assert_array_equal(selinv(trip, 10), first)
    solve(trip, np.ones(10), mode=0)  # the solves share the numeric cache
    assert factor_count() == 1
    ai, aj, ax = trip
    np.testing.assert_allclose(selinv((ai, aj, 2.0 * ax), 10), first / 2.0, rtol=1e-12)
    assert factor_count() == 2


def test_concurrent_calls_on_one_new_factor(factor_kind):
    # Sixteen calls on eight threads meet one new numeric record: whichever
    # comes first computes the answer (a supernodal factor this large is
    # inverted on several threads itself) while the others wait for it.
    a = laplacian_3d(9) + np.diag(np.random.default_rng().random(729))
    trip = with_every_lower_position(a)
    with cf.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda _: selinv(trip, 729), range(16)))
    inv = np.linalg.inv(a)
    for out in results:
        assert_inverse_entries(out, a, trip[0], trip[1], inv)


def test_concurrent_calls_on_different_matrices(factor_kind):
    mats = [poisson_2d(12).toarray() + np.diag(np.random.default_rng().random(144)) for _ in range(8)]
    trips = [coo(a, upper=True) for a in mats]
    with cf.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda t: selinv(t, 144), trips * 3))
    invs = [np.linalg.inv(a) for a in mats]
    for i, out in enumerate(results):
        assert_inverse_entries(out, mats[i % 8], trips[i % 8][0], trips[i % 8][1], invs[i % 8])


def _cases():
    ai = np.array([0, 0, 1], np.int32)
    aj = np.array([0, 1, 1], np.int32)
    ax = np.array([4.0, 1.0, 3.0])
    oob = "quorlan: COO index out of range for matrix dimension "
    return [
        ("short-Ax", INVALID, (ai, aj, ax[:2]), 2, 3, "quorlan: Ai, Aj, Ax must have the same length"),
        ("short-Aj", INVALID, (ai, aj[:2], ax), 2, 3, "quorlan: Ai, Aj, Ax must have the same length"),
        ("row-equals-n", INVALID, (np.array([0, 0, 2], np.int32), aj, ax), 2, 3, oob + "2"),
        ("n-too-small", INVALID, (ai, aj, ax), 1, 3, oob + "1"),
        ("not-positive-definite", INTERNAL, (ai, aj, np.array([-4.0, 1.0, -3.0])), 2, 3,
         "quorlan: matrix is not positive definite (failure at column 0)"),
        ("result-too-small", INVALID, (ai, aj, ax), 2, 2,
         "quorlan: result inv_entries must hold at least 3 elements (got 2)"),
    ]


@pytest.mark.parametrize("code, trip, n, size, message", [c[1:] for c in _cases()],
                         ids=[c[0] for c in _cases()])
def test_rejects(code, trip, n, size, message):
    expect_error(code, message, ffi, "selinv_f64", f64((size,)), *trip, n=n)
