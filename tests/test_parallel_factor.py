"""The parallel supernodal factorization against CHOLMOD's own, through jax.jit.

Every matrix is factored twice on the same analysis: by CHOLMOD
(set_parallel_factor(False)) and by the parallel kernel on four threads with
no size floor. Dense NumPy results are the oracle for solves, ln det,
selected inversion and rank-k updates of the parallel factor; CHOLMOD's run
gives the error text and the rounding-level agreement.
"""

import concurrent.futures as cf
import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

import quorlan
import quorlan_cpp
import quorlan_ext
from conftest import INTERNAL, coo, expect_error, f64, ffi

NOT_PD = "quorlan: matrix is not positive definite (failure at column {})"


def spd_from_mask(mask, seed):
    m = np.random.default_rng(seed).random(mask.shape) * mask
    m = np.triu(m, 1)
    m = m + m.T
    return m + np.diag(np.abs(m).sum(axis=1) + 1.0)


def chain(n=300):
    return spd_from_mask(np.eye(n, k=1, dtype=bool) | np.eye(n, k=2, dtype=bool), 1)


def star(n=300, arms=4):
    mask = np.zeros((n, n), bool)
    mask[-arms:, :] = mask[:, -arms:] = True
    return spd_from_mask(mask, 2)


def blocks(count=4, size=60):
    rng = np.random.default_rng(3)
    return sp.block_diag([spd_from_mask(rng.random((size, size)) < 0.15, 10 + b) for b in range(count)]).toarray()


def uneven_blocks(sizes=(8, 20, 45, 90, 180, 320)):
    """Independent subtrees of very different work, so that many ready tasks wait with different priorities."""
    return sp.block_diag([spd_from_mask(np.random.default_rng(20 + k).random((m, m)) < 0.3, 30 + k)
                          for k, m in enumerate(sizes)]).toarray()


def dense_rows(n=300, rows=3):
    rng = np.random.default_rng(4)
    mask = rng.random((n, n)) < 0.02
    mask[rng.choice(n, rows, replace=False), :] = True
    return spd_from_mask(mask, 5)


def laplacian_3d(k=8):
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    eye = sp.identity(k)
    a = sp.kron(sp.kron(t, eye), eye) + sp.kron(sp.kron(eye, t), eye) + sp.kron(sp.kron(eye, eye), t)
    return a.toarray() + 1e-3 * np.eye(k**3)


def two_blocks_and_separator(width=420, separator=60):
    """Dense blocks wide enough that their supernodes split into pieces, joined by a separator."""
    n = 2 * width + separator
    mask = np.zeros((n, n), bool)
    for block in (slice(0, width), slice(width, 2 * width)):
        mask[block, block] = True
        mask[block, 2 * width:] = mask[2 * width:, block] = True
    mask[2 * width:, 2 * width:] = True
    return spd_from_mask(mask, 6)


def small_into_separator(leaves=60, size=8, separator=420, reach=30):
    """Many small subtrees, each coupled to a scattered few columns of one wide separator that splits."""
    rng = np.random.default_rng(8)
    n = leaves * size + separator
    mask = np.zeros((n, n), bool)
    mask[-separator:, -separator:] = True
    for leaf in range(leaves):
        block = slice(leaf * size, (leaf + 1) * size)
        mask[block, block] = True
        columns = leaves * size + rng.choice(separator, reach, replace=False)
        mask[block, columns] = mask[columns, block] = True
    return spd_from_mask(mask, 9)


# Tree shapes: a chain, a star (dense last rows), disconnected subtrees,
# dense rows that join everything, fill from a 3-D grid, and supernodes big
# enough to be factored in pieces, once as leaves and once as a separator
# whose descendants' updates are split by columns too, a wide separator
# whose many small updates reach columns of several of its pieces, and
# subtrees of very uneven work, which start in the order of their priority.
MATRICES = {
    "chain": chain,
    "star": star,
    "blocks": blocks,
    "uneven_blocks": uneven_blocks,
    "dense_rows": dense_rows,
    "laplacian_3d": laplacian_3d,
    "split_supernodes": two_blocks_and_separator,
    "split_with_updates": lambda: two_blocks_and_separator(width=200, separator=420),
    "small_into_separator": small_into_separator,
}


@pytest.fixture(scope="module", params=list(MATRICES))
def matrix(request):
    return MATRICES[request.param]()


@pytest.fixture
def parallel():
    """Supernodal factors, by the parallel kernel on four threads for every size; the package's settings come back after."""
    before, threads = quorlan_ext.parallel_factor(), quorlan.threads()
    quorlan_cpp.clear_cache()
    quorlan_cpp.set_supernodal(2)  # CHOLMOD's automatic choice takes simplicial factors for some
    quorlan_ext.set_parallel_factor(4, min_flops=0)
    yield
    quorlan.set_threads(threads)
    quorlan_ext.set_parallel_factor(True, min_flops=before["min_flops"])
    quorlan_cpp.set_supernodal(1)
    quorlan_cpp.clear_cache()


def made_in_parallel(fn, *args):
    """fn(*args), and how many factorizations the parallel kernel made meanwhile."""
    before = quorlan_ext.parallel_factor()["factorizations"]
    out = fn(*args)
    return out, quorlan_ext.parallel_factor()["factorizations"] - before


def with_cholmod(fn, *args):
    """fn(*args) with CHOLMOD factoring, on a fresh cache; the parallel setting comes back after."""
    before = quorlan_ext.parallel_factor()
    quorlan_cpp.clear_cache()
    quorlan_ext.set_parallel_factor(False)
    try:
        return fn(*args)
    finally:
        quorlan_cpp.clear_cache()
        quorlan_ext.set_parallel_factor(before["threads"] if before["on"] else False)


def solve(trip, b, mode=0):
    return ffi("solve_f64", f64(np.shape(b)), *trip, np.asarray(b, float), mode=mode)


def logdet(trip):
    return float(ffi("logdet_f64", f64(()), *trip, n=int(trip[0].max()) + 1))


def backward_error(a, x, b):
    return np.abs(a @ x - b).max() / (np.abs(a).sum(axis=1).max() * np.abs(x).max() + np.abs(b).max())


def test_solves_and_logdet_match_dense_and_cholmod(parallel, matrix):
    trip = coo(matrix, upper=True)
    b = np.random.default_rng(7).standard_normal((matrix.shape[0], 2))
    (x, made) = made_in_parallel(solve, trip, b)
    assert made == 1
    assert backward_error(matrix, x, b) <= 1e-14
    ld = logdet(trip)
    assert ld == pytest.approx(np.linalg.slogdet(matrix)[1], rel=1e-12)
    assert ld == pytest.approx(with_cholmod(logdet, trip), rel=1e-13)


def test_partial_solves_agree_with_cholmod(parallel, matrix):
    """L, L' and P of the parallel factor are CHOLMOD's to rounding (the permutation exactly)."""
    trip = coo(matrix, upper=True)
    b = np.random.default_rng(8).standard_normal(matrix.shape[0])
    ours = {mode: solve(trip, b, mode) for mode in (4, 5, 7)}
    theirs = with_cholmod(lambda: {mode: solve(trip, b, mode) for mode in (4, 5, 7)})
    np.testing.assert_array_equal(ours[7], theirs[7])
    for mode in (4, 5):
        np.testing.assert_allclose(ours[mode], theirs[mode], rtol=1e-10, atol=1e-12 * np.abs(theirs[mode]).max())


def test_selected_inversion_of_the_parallel_factor(parallel, matrix):
    trip = coo(matrix, upper=True)
    n = matrix.shape[0]
    out = ffi("selinv_f64", f64((trip[0].size,)), *trip, n=n)
    inv = np.linalg.inv(matrix)
    np.testing.assert_allclose(out, inv[trip[0], trip[1]], rtol=0, atol=1e-12 * np.abs(inv).max())


@pytest.mark.parametrize("downdate", [0, 1])
def test_update_and_downdate_of_the_parallel_factor(parallel, matrix, downdate):
    trip = coo(matrix, upper=True)
    n = matrix.shape[0]
    c = 0.3 / np.sqrt(n) * np.random.default_rng(9).standard_normal((n, 2))  # A - C C' stays SPD
    b = np.random.default_rng(10).standard_normal(n)
    x, ld = ffi("updown_solve_f64", [f64((n,)), f64(())], *trip, c, b, mode=0, downdate=downdate)
    m = matrix - c @ c.T if downdate else matrix + c @ c.T
    assert backward_error(m, x, b) <= 1e-13
    assert float(ld) == pytest.approx(np.linalg.slogdet(m)[1], rel=1e-11)


def indefinite_in(a, columns):
    """`a` with negative diagonal entries at `columns`, so that elimination fails at one of them."""
    a = a.copy()
    a[columns, columns] = -a[columns, columns]
    return a


# The failing column must be the one CHOLMOD names: inside a supernode factored
# in pieces, and the earlier of two failures in disconnected subtrees, also
# when the subtree that starts first (the one with more work) fails later
# in CHOLMOD's order, or when every subtree fails.
@pytest.mark.parametrize("make, columns", [
    (two_blocks_and_separator, [300]),
    (two_blocks_and_separator, [700, 100]),
    (lambda: two_blocks_and_separator(width=200, separator=420), [500]),
    (blocks, [200, 30]),
    (chain, [150]),
    (uneven_blocks, [3, 600]),
    (uneven_blocks, [600, 10, 30]),
    (uneven_blocks, [4, 20, 50, 120, 300, 500]),
    (small_into_separator, [700]),
    (small_into_separator, [850, 477, 3]),
])
def test_not_positive_definite_error_is_cholmod_s(parallel, make, columns):
    trip = coo(indefinite_in(make(), columns), upper=True)
    b = np.ones(int(trip[0].max()) + 1)

    def message():
        with pytest.raises(Exception) as info:
            solve(trip, b)
        return str(info.value)

    theirs = with_cholmod(message)
    assert theirs.startswith(f"{INTERNAL}: " + NOT_PD.format("")[:-1])
    expect_error(INTERNAL, theirs[len(INTERNAL) + 2:], solve, trip, b)


# The same values give the same bits on every run at a given thread count,
# whatever order the threads happen to finish their tasks and pieces in.
@pytest.mark.parametrize("make", [small_into_separator, two_blocks_and_separator, uneven_blocks])
@pytest.mark.parametrize("threads", [2, 4])
def test_same_bits_on_every_run(parallel, make, threads):
    a = make()
    trip = coo(a, upper=True)
    b = np.random.default_rng(16).standard_normal(a.shape[0])
    quorlan_ext.set_parallel_factor(threads, min_flops=0)
    runs = []
    for _ in range(6):
        quorlan_cpp.clear_cache()
        x, made = made_in_parallel(solve, trip, b)
        assert made == (1 if quorlan_ext.parallel_factor()["threads"] > 1 else 0)
        runs.append((np.asarray(x), logdet(trip)))
    for x, ld in runs[1:]:
        np.testing.assert_array_equal(x, runs[0][0])
        assert ld == runs[0][1]


# Fewer tasks than threads: the threads without one must still finish.
@pytest.mark.parametrize("make", [
    lambda: spd_from_mask(np.ones((40, 40), bool), 13),  # one supernode
    lambda: sp.block_diag([spd_from_mask(np.ones((5, 5), bool), 14)] * 2).toarray(),  # two leaves
    lambda: np.diag(np.arange(1.0, 4.0)),
], ids=["one_supernode", "two_leaves", "diagonal"])
def test_more_threads_than_tasks(parallel, make):
    a = make()
    trip = coo(a, upper=True)
    b = np.random.default_rng(15).standard_normal(a.shape[0])
    quorlan_ext.set_parallel_factor(4096, min_flops=0)
    x, made = made_in_parallel(solve, trip, b)
    assert made == (1 if quorlan_ext.parallel_factor()["threads"] > 1 else 0)
    assert backward_error(a, x, b) <= 1e-14
    assert logdet(trip) == pytest.approx(np.linalg.slogdet(a)[1], rel=1e-12)


# One thread, whichever way it is asked for: the companion's kernel count, or
# the package's one setting under either of its names.
ONE_THREAD = {
    "kernel count": lambda: quorlan_ext.set_parallel_factor(1, min_flops=0),
    "set_threads": lambda: quorlan.set_threads(1),
    "set_blas_threads": lambda: quorlan.set_blas_threads(1),
}


@pytest.mark.parametrize("one_thread", list(ONE_THREAD))
def test_one_thread_is_cholmod_bit_for_bit(parallel, one_thread):
    a = two_blocks_and_separator()
    trip = coo(a, upper=True)
    b = np.random.default_rng(11).standard_normal(a.shape[0])
    ONE_THREAD[one_thread]()
    x, made = made_in_parallel(solve, trip, b)
    assert made == 0
    np.testing.assert_array_equal(x, with_cholmod(solve, trip, b))


def test_small_factorizations_keep_cholmod_unless_the_floor_allows():
    a = laplacian_3d(6)
    trip = coo(a, upper=True)
    b = np.ones(a.shape[0])
    before = quorlan_ext.parallel_factor()
    assert before["on"] and before["min_flops"] == 2e8
    quorlan_cpp.clear_cache()
    quorlan_cpp.set_supernodal(2)
    try:
        _, made = made_in_parallel(solve, trip, b)
        assert made == 0
        quorlan_cpp.clear_cache()
        quorlan_ext.set_parallel_factor(2, min_flops=0)
        x, made = made_in_parallel(solve, trip, b)
        assert made == (1 if quorlan_ext.parallel_factor()["threads"] > 1 else 0)
        assert backward_error(a, x, b) <= 1e-14
    finally:
        quorlan_ext.set_parallel_factor(True, min_flops=before["min_flops"])
        quorlan_cpp.set_supernodal(1)
        quorlan_cpp.clear_cache()


def test_concurrent_parallel_factorizations(parallel):
    """Eight callers at once, each factoring its own values of a matrix with split supernodes."""
    a = two_blocks_and_separator(width=300, separator=40)
    ai, aj, ax = coo(a, upper=True)
    scales = 1.0 + 0.1 * np.arange(8)
    shift = np.where(ai == aj, 1.0, 0.0)

    def work(s):
        return logdet((ai, aj, ax * s + shift * s * s))

    with cf.ThreadPoolExecutor(8) as pool:
        got = list(pool.map(work, np.repeat(scales, 3)))
    for s, ld in zip(np.repeat(scales, 3), got):
        want = np.linalg.slogdet(a * s + np.eye(a.shape[0]) * s * s)[1]
        assert ld == pytest.approx(want, rel=1e-12)


@pytest.mark.parametrize("threads, error, message", [
    (-1, ValueError, "quorlan: parallel factor threads must be a bool or 0 to 4096, got -1"),
    (5000, ValueError, "quorlan: parallel factor threads must be a bool or 0 to 4096, got 5000"),
    ("4", TypeError, "quorlan: parallel factor threads must be a bool or an int"),
])
def test_setting_refuses_bad_counts(threads, error, message):
    with pytest.raises(error) as info:
        quorlan_ext.set_parallel_factor(threads)
    assert str(info.value) == message


def test_package_thread_setting():
    before, threads = quorlan_ext.parallel_factor(), quorlan.threads()
    try:
        quorlan.set_threads(2)
        assert quorlan.threads() == 2
        assert quorlan_ext.parallel_factor()["threads"] == min(2, len(os.sched_getaffinity(0)))
        quorlan.set_threads(1)
        assert quorlan.threads() == quorlan_ext.parallel_factor()["threads"] == 1
        with pytest.raises(ValueError, match="threads must be an int of at least 1, got 0"):
            quorlan.set_threads(0)
    finally:
        quorlan.set_threads(threads)
        quorlan_ext.set_parallel_factor(True, min_flops=before["min_flops"])


def test_off_for_the_extension_alone_on_for_the_package():
    """The kernel, the thread rule and the setting: CHOLMOD's path on one thread alone, the package's after."""
    state = "(quorlan_ext.parallel_factor()['on'], quorlan_ext.thread_rule(), quorlan_ext.threads())"
    script = (f"import quorlan_cpp, quorlan_ext; alone = {state}; "
              f"import quorlan; print(*alone, *{state})")
    environment = {k: v for k, v in os.environ.items() if not k.endswith("_NUM_THREADS")}
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                         env=environment)
    default = str(min(8, len(os.sched_getaffinity(0))))
    assert out.stdout.split() == ["False", "False", "1", "True", "True", default]


@pytest.mark.parametrize("beta", [0.5, -0.2])
def test_shifted_factorization_takes_the_parallel_kernel(parallel, beta):
    """A + beta I: the kernel adds the shift on the diagonal, as CHOLMOD's shifted factorization does."""
    a = two_blocks_and_separator(width=200, separator=420)
    A = sp.csc_matrix(a)
    b = np.random.default_rng(12).standard_normal(a.shape[0])
    m = a + beta * np.eye(a.shape[0])
    x, made = made_in_parallel(lambda: np.asarray(quorlan.solve(A, b, beta=beta)))
    assert made == 1
    assert backward_error(m, x, b) <= 1e-14
    assert float(quorlan.logdet(A, beta=beta)) == pytest.approx(np.linalg.slogdet(m)[1], rel=1e-12)
    # The unshifted matrix on the same pattern, after the shifted one built its tree.
    x, made = made_in_parallel(lambda: np.asarray(quorlan.solve(A, b)))
    assert made == 1
    assert backward_error(a, x, b) <= 1e-14


def shifted_logdet(trip, beta):
    return float(ffi("shifted_logdet_f64", f64(()), *trip, np.float64(beta), n=int(trip[0].max()) + 1))


def test_logdet_is_the_factor_s_column_sum(parallel, matrix):
    """The kernel's ln det (its supernodes' logarithms, summed after) has the bits of the sum over the factor.

    The shifted call with beta 0 assembles the same factor and sums its diagonal afterwards."""
    trip = coo(matrix, upper=True)
    ld, made = made_in_parallel(logdet, trip)
    again, made_again = made_in_parallel(shifted_logdet, trip, 0.0)
    assert (made, made_again) == (1, 1)
    assert ld == again


def split_duplicates(trip):
    """Each entry as two triplets in a shuffled order; the values they sum to, in that order."""
    ai, aj, ax = trip
    part = ax * 0.375
    rest = ax - part
    order = np.random.default_rng(17).permutation(2 * ai.size)
    rows, cols, vals = np.tile(ai, 2)[order], np.tile(aj, 2)[order], np.concatenate([part, rest])[order]
    summed = np.zeros(ai.size)
    for k in order:  # 0.0 + first + second, as the entries meet their slots
        summed[k % ai.size] += (part if k < ai.size else rest)[k % ai.size]
    return (rows, cols, vals), (ai, aj, summed)


# Triplets whose values reach the factor by other routes than one triplet per
# entry in column order: the lower triangle given too (not read), a shuffled
# order, and duplicates (summed in the order given, on one thread). Each must
# factor to the bits of the upper triangle with the values it means.
TRIPLET_FORMS = {
    "both_triangles": lambda a: (coo(a), coo(a, upper=True)),
    "shuffled": lambda a: (tuple(x[np.random.default_rng(18).permutation(x.size)] for x in coo(a, upper=True)),
                           coo(a, upper=True)),
    "duplicates": lambda a: split_duplicates(coo(a, upper=True)),
}


@pytest.mark.parametrize("form", list(TRIPLET_FORMS))
@pytest.mark.parametrize("make", [two_blocks_and_separator, small_into_separator])
def test_values_reach_the_kernel_as_scattered_on_one_thread(parallel, make, form):
    a = make()
    given, plain = TRIPLET_FORMS[form](a)
    b = np.random.default_rng(19).standard_normal(a.shape[0])
    (x, ld), made = made_in_parallel(lambda t: (solve(t, b), logdet(t)), given)
    (x_plain, ld_plain), made_plain = made_in_parallel(lambda t: (solve(t, b), logdet(t)), plain)
    assert (made, made_plain) == (1, 1)
    np.testing.assert_array_equal(x, x_plain)
    assert ld == ld_plain
    assert ld == pytest.approx(np.linalg.slogdet(a)[1], rel=1e-12)


def first_upper_from(trip, start):
    """Index of the first triplet on or above the diagonal at or after `start`."""
    ai, aj, _ = trip
    return int(np.flatnonzero((ai <= aj) & (np.arange(ai.size) >= start))[0])


def first_lower_from(trip, start):
    ai, aj, _ = trip
    return int(np.flatnonzero((ai > aj) & (np.arange(ai.size) >= start))[0])


# Bad values among more triplets than one block of the check (4,096) holds,
# at positions (chosen from the triplets) with the one the message must name,
# or None when every bad value lies below the diagonal, which is not read.
BAD_PLACES = {
    "first_triplet": lambda t: ([(0, np.nan)], 0),
    "last_triplet": lambda t: ([(t[0].size - 1, np.inf)], t[0].size - 1),
    "second_block_start": lambda t: ([(first_upper_from(t, 4096), -np.inf)], first_upper_from(t, 4096)),
    "earlier_block_wins": lambda t: ([(first_upper_from(t, 9000), np.nan), (first_upper_from(t, 4000), np.inf)],
                                     first_upper_from(t, 4000)),
    "earlier_in_block_wins": lambda t: ([(first_upper_from(t, 5000), np.nan), (first_upper_from(t, 4500), np.nan)],
                                        first_upper_from(t, 4500)),
    "lower_is_not_read": lambda t: ([(first_lower_from(t, 100), np.nan), (first_lower_from(t, 6000), np.inf)], None),
    "lower_before_upper": lambda t: ([(first_lower_from(t, 4200), np.nan), (first_upper_from(t, 4300), np.inf)],
                                     first_upper_from(t, 4300)),
}


@pytest.mark.parametrize("place", list(BAD_PLACES))
def test_non_finite_values_of_a_large_call(parallel, place):
    a = laplacian_3d(12)
    trip = coo(a)
    assert trip[0].size > 2 * 4096
    bad, named = BAD_PLACES[place](trip)
    ax = trip[2].copy()
    for k, v in bad:
        ax[k] = v
    poisoned = (trip[0], trip[1], ax)
    if named is None:
        ld, made = made_in_parallel(logdet, poisoned)
        assert made == 1
        assert ld == logdet(trip)
        return
    row, col = int(trip[0][named]), int(trip[1][named])
    message = f"quorlan: matrix has a non-finite value (NaN or Inf) at row {row}, column {col}"
    for _ in range(2):  # not cached: checked again
        expect_error(INTERNAL, message, logdet, poisoned)


def test_kept_schedule_follows_the_thread_count(parallel):
    """Later factorizations of a pattern reuse the schedule of the last thread count, or make a new one.

    Each (threads, values) factored on a pattern that met other counts and
    values before gives the bits of a first factorization of a fresh pattern."""
    a = small_into_separator()
    ai, aj, ax = coo(a, upper=True)
    b = np.random.default_rng(20).standard_normal(a.shape[0])
    values = {"v1": ax, "v2": ax * 1.5 + np.where(ai == aj, 0.25, 0.0)}
    # The values change at every step: the cache (of one) would answer the same values again.
    steps = [(2, "v1"), (2, "v2"), (4, "v1"), (2, "v2"), (4, "v1"), (4, "v2")]

    def run(threads, name):
        quorlan_ext.set_parallel_factor(threads, min_flops=0)
        trip = (ai, aj, values[name])
        return solve(trip, b), logdet(trip)

    fresh = {}
    for step in set(steps):
        quorlan_cpp.clear_cache()
        fresh[step] = run(*step)
    quorlan_cpp.clear_cache()
    quorlan_cpp.set_num_cache_size(1)
    try:
        for step in steps:
            (x, ld), made = made_in_parallel(run, *step)
            assert made == (1 if quorlan_ext.parallel_factor()["threads"] > 1 else 0)
            np.testing.assert_array_equal(x, fresh[step][0])
            assert ld == fresh[step][1]
    finally:
        quorlan_cpp.set_num_cache_size(8)
