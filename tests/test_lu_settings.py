"""The companion settings of the LU solvers: KLU refactorization with remembered pivots and
UMFPACK's strategy taken from the pattern. Each is checked against dense and SciPy oracles,
under concurrency, for independence from the order values arrive in, and, when off, for the
libraries' default path."""

import concurrent.futures as cf
import os

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import quorlan_cpp
import quorlan_ext
from conftest import INTERNAL, KLU, UMFPACK, coo, expect_error, f64, fresh_triplets, i64, random_general

THREADS = max(2, min(8, len(os.sched_getaffinity(0))))


@pytest.fixture
def settings():
    """Sets (klu_refactor, umfpack_strategy) for one test; restores the package's choice after."""
    def apply(refactor, strategy):
        quorlan_ext.set_klu_refactor(refactor)
        quorlan_ext.set_umfpack_strategy(strategy)
        quorlan_cpp.clear_cache()
    yield apply
    apply(True, "pattern")


def convection_diffusion(k, peclet=50.0):
    """-Laplace(u) + w . grad(u) on a k x k grid (central differences): symmetric pattern, unsymmetric values."""
    h = 1.0 / (k + 1)
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    c = sp.diags([-1.0, 1.0], [-1, 1], shape=(k, k)) * (h / 2)
    eye = sp.identity(k)
    return (sp.kron(t + peclet * c, eye) + sp.kron(eye, t + 0.5 * peclet * c)).toarray()


def diagonally_dominant(n=9, seed=21):
    a = random_general(n, density=0.5, seed=seed)
    return a + np.diag(np.abs(a).sum(axis=1) + 1.0)


def offdiagonal_ruled(n=9, seed=21):
    """The pattern of `diagonally_dominant` with a diagonal far below its off-diagonals: the
    diagonal pivots that matrix chose become tiny here."""
    a = diagonally_dominant(n, seed)
    np.fill_diagonal(a, 1e-13)
    return a


def upper_heavy(n, seed):
    """Dense upper triangle, strong diagonal, one entry below it: almost no entry mirrored."""
    rng = np.random.default_rng(seed)
    a = np.triu(rng.uniform(0.5, 1.0, (n, n)), 1) + n * np.eye(n)
    a[n - 1, 0] = 1.0
    return a


def block_triangular(sizes=(3, 1, 4, 1, 2), seed=25):
    """Block upper triangular with blocks of one row among larger ones, rows and columns shuffled."""
    rng = np.random.default_rng(seed)
    n = sum(sizes)
    a = np.triu(rng.uniform(-1.0, 1.0, (n, n)) * (rng.random((n, n)) < 0.4), 1)
    start = 0
    for s in sizes:
        a[start:start + s, start:start + s] = rng.uniform(-1.0, 1.0, (s, s)) + 2 * s * np.eye(s)
        start += s
    return a[rng.permutation(n)][:, rng.permutation(n)]


def perturbed(a, seed, scale=0.05):
    """`a` with every entry scaled by 1 + scale * u, u uniform in [-1, 1]: the same pattern."""
    return a * (1.0 + scale * np.random.default_rng(seed).uniform(-1.0, 1.0, a.shape))


def triplets_of(pattern, values):
    """Triplets of dense `values` at every position of dense `pattern`'s nonzeros."""
    ai, aj, _ = coo(pattern)
    return ai, aj, values[ai, aj].astype(np.float64)


# (first values, later values of the same pattern, whether the old pivots are expected to hold)
REFACTOR_CASES = {
    "perturbed_general": (random_general(12, seed=5) + 3 * np.eye(12),
                          perturbed(random_general(12, seed=5) + 3 * np.eye(12), 1), True),
    "perturbed_dominant": (diagonally_dominant(), perturbed(diagonally_dominant(), 2), True),
    "convection_diffusion": (convection_diffusion(6, 50.0), convection_diffusion(6, 55.0), True),
    "block_triangular": (block_triangular(), perturbed(block_triangular(), 5), True),
    "pivots_go_bad": (diagonally_dominant(), offdiagonal_ruled(), False),
}


def fresh_pair(first, later):
    """(ai, aj, first's values, later's values) on first's pattern, new to this process."""
    ai, aj, ax = fresh_triplets(*triplets_of(first, first))
    later_x = triplets_of(first, later)[2]
    return ai, aj, ax, np.concatenate([later_x, np.zeros(len(ax) - len(later_x))])


def klu_solve(ai, aj, ax, b):
    return KLU.call("solve_f64", f64(b.shape), ai, aj, ax, b, trans=0)


def relative_residual(a, x, b):
    return np.abs(a @ x - b).max() / (np.abs(a).sum(axis=1).max() * np.abs(x).max() + np.abs(b).max())


def splu_residual(a, b):
    return relative_residual(a, spla.splu(sp.csc_matrix(a)).solve(b), b)


def test_settings_read_back_and_refuse_unknown_names(settings):
    settings(False, "auto")
    assert quorlan_ext.klu_refactor() is False and quorlan_ext.umfpack_strategy() == "auto"
    settings(True, "pattern")
    assert quorlan_ext.klu_refactor() is True and quorlan_ext.umfpack_strategy() == "pattern"
    with pytest.raises(ValueError) as info:
        quorlan_ext.set_umfpack_strategy("symmetric")
    assert str(info.value) == 'quorlan: umfpack strategy must be "auto" or "pattern", not "symmetric"'
    assert quorlan_ext.umfpack_strategy() == "pattern"


def test_package_turns_both_settings_on_at_import():
    # conftest imports quorlan; the fixture of every other test restores the same choice.
    assert quorlan_ext.klu_refactor() is True
    assert quorlan_ext.umfpack_strategy() == "pattern"


@pytest.mark.parametrize("case", REFACTOR_CASES)
def test_klu_refactor_matches_dense_and_falls_back_when_pivots_fail(settings, case):
    settings(True, "pattern")
    first, later, holds = REFACTOR_CASES[case]
    n = first.shape[0]
    b = np.random.default_rng(30).standard_normal((n, 2))
    ai, aj, ax, later_x = fresh_pair(first, later)
    np.testing.assert_allclose(klu_solve(ai, aj, ax, b), np.linalg.solve(first, b), rtol=1e-9, atol=1e-12)
    before = quorlan_ext.klu_refactorizations()
    x = klu_solve(ai, aj, later_x, b)
    assert quorlan_ext.klu_refactorizations() - before == (1 if holds else 0)
    np.testing.assert_allclose(x, np.linalg.solve(later, b), rtol=1e-8, atol=1e-11)
    for j in range(2):
        assert relative_residual(later, x[:, j], b[:, j]) <= 10 * max(splu_residual(later, b[:, j]), 1e-16)
    logdet = KLU.call("logdet_f64", f64(()), ai, aj, later_x, n=n)
    np.testing.assert_allclose(logdet, np.linalg.slogdet(later)[1], rtol=1e-10)


def test_klu_after_a_fallback_the_new_pivots_are_reused(settings):
    settings(True, "pattern")
    good, bad = diagonally_dominant(seed=22), offdiagonal_ruled(seed=22)
    ai, aj, ax_good, ax_bad = fresh_pair(good, bad)
    b = np.arange(1.0, good.shape[0] + 1)
    klu_solve(ai, aj, ax_good, b)
    before = quorlan_ext.klu_refactorizations()
    klu_solve(ai, aj, ax_bad, b)  # falls back; its pivots become the template
    assert quorlan_ext.klu_refactorizations() == before
    bad_again = perturbed(bad, 3, scale=0.01)
    kept = triplets_of(good, bad_again)[2]
    ax_again = np.concatenate([kept, np.zeros(len(ax_good) - len(kept))])
    x = klu_solve(ai, aj, ax_again, b)
    assert quorlan_ext.klu_refactorizations() - before == 1
    np.testing.assert_allclose(x, np.linalg.solve(bad_again, b), rtol=1e-8, atol=1e-11)


def test_klu_refactor_under_concurrency_leaves_held_factors_alone(settings):
    settings(True, "pattern")
    base = diagonally_dominant(16, seed=23)
    ai, aj, ax, pad = padded_triplets(base)
    b = np.random.default_rng(31).standard_normal(16)
    token = KLU.call("factor_f64", i64((2,)), ai, aj, ax, n=16)  # makes the template
    arrays = [perturbed(base, 100 + k) for k in range(4 * THREADS)]

    def run(a):
        values = np.concatenate([triplets_of(base, a)[2], np.zeros(pad)])
        return klu_solve(ai, aj, values, b), np.linalg.solve(a, b)

    before = quorlan_ext.klu_refactorizations()
    with cf.ThreadPoolExecutor(THREADS) as pool:
        results = list(pool.map(run, arrays))
    assert quorlan_ext.klu_refactorizations() > before
    for x, expected in results:
        np.testing.assert_allclose(x, expected, rtol=1e-9, atol=1e-12)
    held = KLU.call("solve_factor_f64", f64((16,)), token, b, trans=0)
    np.testing.assert_allclose(held, np.linalg.solve(base, b), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("case", REFACTOR_CASES)
def test_klu_off_gives_the_fresh_factorization_exactly(settings, case):
    # Off, later values are factored by klu_factor as if the pattern were new.
    first, later, _ = REFACTOR_CASES[case]
    b = np.random.default_rng(32).standard_normal(first.shape[0])
    settings(False, "auto")
    alone = klu_solve(*triplets_of(first, later), b)
    quorlan_cpp.clear_cache()
    before = quorlan_ext.klu_refactorizations()
    klu_solve(*triplets_of(first, first), b)
    after_first = klu_solve(*triplets_of(first, later), b)
    assert quorlan_ext.klu_refactorizations() == before
    np.testing.assert_array_equal(after_first, alone)


def klu_counts():
    """(kept refactorizations, factorizations built in replaced storage) since load."""
    return quorlan_ext.klu_refactorizations(), quorlan_ext.cache_info()["klu"]["reused_storage"]


@pytest.fixture
def lu_capacity():
    """Sets the numeric-cache capacity of the LU solvers for one test; restores the default."""
    yield quorlan_cpp.set_lu_cache_size
    quorlan_cpp.set_lu_cache_size(KLU.default_cache_size)


def padded(base, pad, a):
    return np.concatenate([triplets_of(base, a)[2], np.zeros(pad)])


def padded_triplets(pattern, values=None):
    """Fresh triplets of `pattern` holding `values` (default: its own), and the padding `padded` needs."""
    ai, aj, ax = fresh_triplets(*triplets_of(pattern, pattern if values is None else values))
    return ai, aj, ax, len(ax) - len(triplets_of(pattern, pattern)[2])


# (capacity, value arrays after the first): below the number of arrays, every array after
# the first `capacity` refactors into the storage of the one it replaces (the first
# `capacity` meet a cache not yet full or the pivots' own source, which the pattern holds).
# The block triangular base has blocks of one row and entries outside the diagonal blocks:
# storage made for a refactorization gets only indices, so every value there (L, U, U's
# diagonal, the off-diagonal blocks, the row scales) must come from the new array. Its
# residuals are checked against dense solves only: klu_factor's own, without refinement,
# reach 24x splu's on these arrays.
@pytest.mark.parametrize("base_name", ["convection_diffusion", "block_triangular"])
@pytest.mark.parametrize("capacity, arrays", [(1, 12), (3, 12), (32, 12)])
def test_klu_many_new_arrays_match_dense_and_reuse_replaced_storage(settings, lu_capacity,
                                                                   capacity, arrays, base_name):
    settings(True, "pattern")
    lu_capacity(capacity)
    base = convection_diffusion(7, 40.0) if base_name == "convection_diffusion" else block_triangular()
    ai, aj, ax, pad = padded_triplets(base)
    b = np.random.default_rng(35).standard_normal((base.shape[0], 2))
    klu_solve(ai, aj, ax, b)
    kept, reused = klu_counts()
    for k in range(arrays):
        a = perturbed(base, 200 + k, scale=0.2)
        x = klu_solve(ai, aj, padded(base, pad, a), b)
        np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-9, atol=1e-12)
        for j in range(2 if base_name == "convection_diffusion" else 0):
            assert relative_residual(a, x[:, j], b[:, j]) <= 10 * max(splu_residual(a, b[:, j]), 1e-16)
    assert klu_counts()[0] - kept == arrays
    assert klu_counts()[1] - reused == max(arrays - capacity, 0)


@pytest.mark.parametrize("capacity", [1, 2])
def test_klu_reused_storage_never_changes_held_factors(settings, lu_capacity, capacity):
    settings(True, "pattern")
    lu_capacity(capacity)
    base = diagonally_dominant(14, seed=26)
    ai, aj, ax, pad = padded_triplets(base)
    b = np.random.default_rng(36).standard_normal(14)
    held = []
    for k in range(8):
        a = perturbed(base, 300 + k)
        values = padded(base, pad, a)
        if k % 3 == 1:  # held while the arrays after it refill the cache's storage
            token = KLU.call("factor_f64", i64((2,)), ai, aj, values, n=14)
            held.append((token, klu_solve(ai, aj, values, b), a))
        else:
            klu_solve(ai, aj, values, b)
    for token, x, a in held:
        np.testing.assert_array_equal(KLU.call("solve_factor_f64", f64((14,)), token, b, trans=0), x)
        np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("hold_victim", [False, True])
def test_klu_storage_of_other_pivots_is_reshaped_unless_held(settings, lu_capacity, hold_victim):
    # Capacity 2: [good, kept refactor of good], then bad values fall back to klu_factor and
    # replace `good`; the next array near `bad` refactors with bad's pivots into the storage
    # of the refactor of good (other pivots, other fill) unless a held factor keeps it.
    settings(True, "pattern")
    lu_capacity(2)
    good, bad = diagonally_dominant(seed=24), offdiagonal_ruled(seed=24)
    ai, aj, ax, pad = padded_triplets(good)
    b = np.arange(1.0, good.shape[0] + 1)
    klu_solve(ai, aj, ax, b)
    near_good = perturbed(good, 700)
    victim = padded(good, pad, near_good)
    token = KLU.call("factor_f64", i64((2,)), ai, aj, victim, n=good.shape[0]) if hold_victim else None
    klu_solve(ai, aj, victim, b)
    kept, reused = klu_counts()
    klu_solve(ai, aj, padded(good, pad, bad), b)
    assert klu_counts() == (kept, reused)  # fell back; nothing to take while good is the pivots
    near_bad = perturbed(bad, 701, scale=0.01)
    x = klu_solve(ai, aj, padded(good, pad, near_bad), b)
    assert klu_counts() == (kept + 1, reused + (0 if hold_victim else 1))
    np.testing.assert_allclose(x, np.linalg.solve(near_bad, b), rtol=1e-8, atol=1e-11)
    if hold_victim:
        held = KLU.call("solve_factor_f64", f64(b.shape), token, b, trans=0)
        np.testing.assert_allclose(held, np.linalg.solve(near_good, b), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("capacity", [1, 2])
def test_klu_concurrent_arrays_of_two_pivot_regimes_match_dense(settings, lu_capacity, capacity):
    # Threads alternate between values the diagonal rules and values it does not: pivots
    # change under them, and replaced storage is reshaped between the two regimes' fills.
    settings(True, "pattern")
    lu_capacity(capacity)
    good, bad = diagonally_dominant(16, seed=29), offdiagonal_ruled(16, seed=29)
    ai, aj, ax, pad = padded_triplets(good)
    b = np.random.default_rng(38).standard_normal(16)
    arrays = [perturbed(good if (k // 3) % 2 == 0 else bad, 800 + k, scale=0.01)
              for k in range(8 * THREADS)]
    with cf.ThreadPoolExecutor(THREADS) as pool:
        results = list(pool.map(lambda a: klu_solve(ai, aj, padded(good, pad, a), b), arrays))
    for x, a in zip(results, arrays):
        np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-8, atol=1e-11)


@pytest.mark.parametrize("capacity", [1, 2, 32])
def test_klu_concurrent_refactors_of_one_pattern(settings, lu_capacity, capacity):
    settings(True, "pattern")
    lu_capacity(capacity)
    base = diagonally_dominant(20, seed=27)
    ai, aj, ax, pad = padded_triplets(base)
    b = np.random.default_rng(37).standard_normal(20)
    token = KLU.call("factor_f64", i64((2,)), ai, aj, ax, n=20)  # the pivots' source, held
    arrays = [perturbed(base, 400 + k) for k in range(6 * THREADS)]

    def run(a):
        return klu_solve(ai, aj, padded(base, pad, a), b)

    kept, _ = klu_counts()
    with cf.ThreadPoolExecutor(THREADS) as pool:
        results = list(pool.map(run, arrays))
    assert klu_counts()[0] - kept == len(arrays)
    for x, a in zip(results, arrays):
        np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-9, atol=1e-12)
    held = KLU.call("solve_factor_f64", f64((20,)), token, b, trans=0)
    np.testing.assert_allclose(held, np.linalg.solve(base, b), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("capacity", [1, 32])
def test_klu_singular_array_after_kept_refactors_fails_and_refactoring_resumes(settings, lu_capacity,
                                                                                 capacity):
    # A zero pivot refactored into new or replaced storage is refused like klu_factor's, the
    # fallback reports it, and the next array refactors with the pivots kept before it.
    settings(True, "pattern")
    lu_capacity(capacity)
    base = block_triangular()
    ai, aj, ax, pad = padded_triplets(base)
    b = np.arange(1.0, base.shape[0] + 1)
    klu_solve(ai, aj, ax, b)
    for k in range(3):
        klu_solve(ai, aj, padded(base, pad, perturbed(base, 600 + k)), b)
    singular = perturbed(base, 610)
    singular[4] = 0.0  # a zero row: an exact zero pivot, whichever pivots
    kept, _ = klu_counts()
    expect_error(INTERNAL, KLU.prefix + KLU.factor_failed, klu_solve, ai, aj, padded(base, pad, singular), b)
    assert klu_counts()[0] == kept
    after = perturbed(base, 611)
    x = klu_solve(ai, aj, padded(base, pad, after), b)
    assert klu_counts()[0] - kept == 1
    np.testing.assert_allclose(x, np.linalg.solve(after, b), rtol=1e-9, atol=1e-12)


def test_klu_clear_cache_between_new_arrays_starts_from_fresh_pivots(settings, lu_capacity):
    settings(True, "pattern")
    lu_capacity(1)
    base = diagonally_dominant(12, seed=28)
    ai, aj, ax, pad = padded_triplets(base)
    b = np.arange(1.0, 13.0)
    klu_solve(ai, aj, ax, b)
    sequence = [perturbed(base, 500 + k) for k in range(4)]
    for k, a in enumerate(sequence):
        kept, _ = klu_counts()
        x = klu_solve(ai, aj, padded(base, pad, a), b)
        # Right after clear_cache the pattern is analysed anew and factored by klu_factor.
        assert klu_counts()[0] - kept == (0 if k == 2 else 1)
        np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-9, atol=1e-12)
        if k == 1:
            quorlan_cpp.clear_cache()


def two_regimes(diagonal_rules, seed, n=9):
    """On the pattern of I plus a cyclic shift: a ruling diagonal and a negligible shift, or
    the reverse. Neither's pivots fit the other's values."""
    r = np.random.default_rng(seed).uniform(1.0, 2.0, n)
    shift = np.roll(np.eye(n), 1, axis=1) * r[::-1]
    return np.diag(r) + 1e-9 * shift if diagonal_rules else 1e-9 * np.diag(r) + shift


def test_klu_backoff_after_failures_returns_to_refactoring(settings):
    # Values that jump between the two regimes fail again and again, and attempts thin out;
    # a run of values the pivots fit is then refactored again within one backoff period,
    # and from then on every time.
    settings(True, "pattern")
    n = 9
    pattern = np.eye(n) + np.roll(np.eye(n), 1, axis=1)
    ai, aj, ax, pad = padded_triplets(pattern, two_regimes(True, 0))
    b = np.arange(1.0, n + 1)
    klu_solve(ai, aj, ax, b)
    kept, _ = klu_counts()
    for k in range(10):
        a = two_regimes(k % 2 == 1, 600 + k)
        x = klu_solve(ai, aj, padded(pattern, pad, a), b)
        np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-9, atol=1e-12)
    assert klu_counts()[0] == kept
    kept_after = []
    for k in range(24):
        a = two_regimes(True, 700 + k)
        x = klu_solve(ai, aj, padded(pattern, pad, a), b)
        np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-9, atol=1e-12)
        kept_after.append(klu_counts()[0] - kept)
    first = kept_after.index(1)
    assert 0 < first < 16  # the first array of the run came during the backoff
    assert kept_after[-1] == len(kept_after) - first


UMF_CASES = {
    "convection_diffusion": (convection_diffusion(8, 50.0), convection_diffusion(8, 80.0), "symmetric"),
    "upper_heavy": (upper_heavy(12, seed=24), perturbed(upper_heavy(12, seed=24), 4),
                    "unsymmetric"),  # hardly an entry mirrored
    "zero_diagonal_pattern": (np.roll(np.eye(9), 1, axis=1) * 3 + np.roll(np.eye(9), -1, axis=1),
                              np.roll(np.eye(9), 1, axis=1) * 2 + np.roll(np.eye(9), -1, axis=1) * 5,
                              "unsymmetric"),  # mirrored, but no diagonal
}


def umf_fill(a, strategy):
    quorlan_ext.set_umfpack_strategy(strategy)
    m = sp.csc_matrix(a)
    m.sort_indices()
    return quorlan_ext.umfpack_fill(m.indptr.astype(np.int64), m.indices.astype(np.int64), m.data)


@pytest.mark.parametrize("case", UMF_CASES)
def test_umfpack_pattern_strategy_comes_from_the_pattern(settings, case):
    first, later, expected = UMF_CASES[case]
    settings(True, "pattern")
    assert umf_fill(first, "pattern")["strategy"] == expected
    assert umf_fill(later, "pattern")["strategy"] == expected


def test_umfpack_pattern_strategy_recovers_the_fill_of_convection_diffusion(settings):
    a = convection_diffusion(30, 50.0)
    settings(True, "pattern")
    auto, pattern = umf_fill(a, "auto"), umf_fill(a, "pattern")
    assert auto["strategy"] == "unsymmetric" and pattern["strategy"] == "symmetric"
    assert pattern["lnz"] + pattern["unz"] < 0.8 * (auto["lnz"] + auto["unz"])


@pytest.mark.parametrize("strategy", ["auto", "pattern"])
@pytest.mark.parametrize("case", UMF_CASES)
def test_umfpack_matches_dense_under_either_strategy(settings, strategy, case):
    first, later, _ = UMF_CASES[case]
    settings(True, strategy)
    b = np.random.default_rng(33).standard_normal((first.shape[0], 2))
    for a in (first, later):
        x = UMFPACK.call("solve_f64", f64(b.shape), *triplets_of(first, a), b, trans=0)
        np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-9, atol=1e-12)
        xt = UMFPACK.call("solve_f64", f64(b.shape), *triplets_of(first, a), b, trans=1)
        np.testing.assert_allclose(xt, np.linalg.solve(a.T, b), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("strategy", ["auto", "pattern"])
@pytest.mark.parametrize("case", UMF_CASES)
def test_umfpack_results_do_not_depend_on_which_values_came_first(settings, strategy, case):
    first, later, _ = UMF_CASES[case]
    b = np.random.default_rng(34).standard_normal(first.shape[0])

    def solve(a):
        return UMFPACK.call("solve_f64", f64(b.shape), *triplets_of(first, a), b, trans=0)

    settings(True, strategy)
    first_then_later = [solve(first), solve(later)]
    quorlan_cpp.clear_cache()
    later_then_first = [solve(later), solve(first)]
    np.testing.assert_array_equal(first_then_later[0], later_then_first[1])
    np.testing.assert_array_equal(first_then_later[1], later_then_first[0])


def test_umfpack_auto_leaves_umfpacks_own_choice(settings):
    # With the setting off the analysis gets UMFPACK's defaults: the cached path's solution
    # is that of the measuring path's analysis (both built with the same Control).
    a = convection_diffusion(12, 50.0)
    settings(False, "auto")
    assert umf_fill(a, "auto")["strategy"] == "unsymmetric"
    b = np.ones(a.shape[0])
    off = UMFPACK.call("solve_f64", f64(b.shape), *triplets_of(a, a), b, trans=0)
    settings(False, "pattern")
    on = UMFPACK.call("solve_f64", f64(b.shape), *triplets_of(a, a), b, trans=0)
    assert not np.array_equal(off, on)  # a different analysis, so different rounding
    np.testing.assert_allclose(off, on, rtol=1e-9)


def convection_diffusion_3d(k, peclet=50.0):
    """The 3-D counterpart of `convection_diffusion` on a k^3 grid (dense)."""
    h = 1.0 / (k + 1)
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    c = sp.diags([-1.0, 1.0], [-1, 1], shape=(k, k)) * (h / 2)
    eye = sp.identity(k)
    axes = [t + peclet * w * c for w in (1.0, 0.5, 0.25)]
    return (sp.kron(sp.kron(axes[0], eye), eye) + sp.kron(sp.kron(eye, axes[1]), eye)
            + sp.kron(sp.kron(eye, eye), axes[2])).toarray()


def klu_attempts():
    return quorlan_ext.klu_refactor_attempts()


# Patterns whose L and U take many flops per entry (KLU's analysis estimates about 65 and
# 71): klu_refactor would be slower than klu_factor there, so it is never tried.
SKIPPED_CASES = {
    "dense": diagonally_dominant(100, seed=40),
    "convection_diffusion_3d": convection_diffusion_3d(10),
}


@pytest.mark.parametrize("case", SKIPPED_CASES)
def test_klu_patterns_where_refactoring_does_not_pay_are_factored_afresh(settings, case):
    base = SKIPPED_CASES[case]
    n = base.shape[0]
    arrays = [perturbed(base, 800 + k, scale=0.01) for k in range(4)]
    b = np.random.default_rng(41).standard_normal(n)
    settings(True, "pattern")
    ai, aj, ax, pad = padded_triplets(base)
    klu_solve(ai, aj, ax, b)
    def counts():
        return klu_counts()[0], klu_attempts(), quorlan_ext.klu_pivot_searches()

    before = counts()
    on = [klu_solve(ai, aj, padded(base, pad, a), b) for a in arrays]
    assert counts() == before
    settings(False, "auto")
    for a, x in zip(arrays, on):
        quorlan_cpp.clear_cache()  # each array factored by klu_factor as if the pattern were new
        np.testing.assert_array_equal(x, klu_solve(ai, aj, padded(base, pad, a), b))
        np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-9, atol=1e-12)


def banded_cycle(n, band):
    """The pattern of I, a cyclic shift and `band` diagonals either side (dense 0/1)."""
    pattern = np.eye(n) + np.roll(np.eye(n), 1, axis=1)
    for d in range(1, band + 1):
        pattern += np.eye(n, k=d) + np.eye(n, k=-d)
    return (pattern != 0).astype(np.float64)


def ruled_by(pattern, diagonal_rules, seed):
    """Values on `pattern`: the diagonal rules and everything else is negligible, or the
    cyclic shift rules and the rest (diagonal included) is negligible. Neither's pivots fit
    the other's values."""
    n = pattern.shape[0]
    rng = np.random.default_rng(seed)
    shift = np.roll(np.eye(n), 1, axis=1)
    ruling = np.eye(n) if diagonal_rules else shift
    return pattern * rng.uniform(1.0, 2.0, (n, n)) * np.where(ruling != 0, 1.0, 1e-9)


# (band, failed attempts in a row before attempts thin out). The pattern's predicted cost
# ratio (refactorization and checks over klu_factor, about 0.28 and 0.39 here) sets how many
# failures it takes: attempts go on while the recent kept share, drawn towards a 90 % prior,
# exceeds it.
THINNING_CASES = [(3, 3), (6, 2)]


@pytest.mark.parametrize("band, failures", THINNING_CASES)
def test_klu_failing_attempts_thin_out_and_settled_values_regain_refactoring(settings, band,
                                                                             failures):
    # 20 arrays alternate between the two regimes, so the latest pivots never fit: attempts
    # 1..failures fail, then only every 16th array is tried (and fails). Then 20 arrays of
    # the diagonal regime, whose pivots fit each other: the next 16th array is kept, and
    # from then on every array is tried and kept.
    settings(True, "pattern")
    n = 30
    pattern = banded_cycle(n, band)
    ai, aj, ax, pad = padded_triplets(pattern, ruled_by(pattern, True, 0))
    b = np.arange(1.0, n + 1)
    klu_solve(ai, aj, ax, b)
    kept, attempts = klu_counts()[0], klu_attempts()
    failing = [ruled_by(pattern, k % 2 == 1, 900 + k) for k in range(20)]
    settled = [ruled_by(pattern, True, 950 + k) for k in range(20)]
    kept_after = []
    for a in failing + settled:
        x = klu_solve(ai, aj, padded(pattern, pad, a), b)
        np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-9, atol=1e-12)
        kept_after.append(klu_counts()[0] - kept)
    last_failing = failures - 1 + 16  # the one probe among the 20 failing arrays (index)
    first_kept = last_failing + 16 - 20  # the next probe's index in the settled run
    assert kept_after[19] == 0
    assert kept_after[20:] == [max(0, k - first_kept + 1) for k in range(20)]
    assert klu_attempts() - attempts == failures + 1 + (20 - first_kept)


def test_klu_attempt_rule_under_threads(settings):
    # Many threads on one pattern whose values jump between the two regimes, then values
    # that fit each other: every result is right, and refactoring comes back. (Which arrays
    # fail depends on the order threads finish in, so the counts are bounds.)
    settings(True, "pattern")
    n = 30
    pattern = banded_cycle(n, 6)
    ai, aj, ax, pad = padded_triplets(pattern, ruled_by(pattern, True, 0))
    b = np.arange(1.0, n + 1)
    klu_solve(ai, aj, ax, b)

    def run(a):
        return klu_solve(ai, aj, padded(pattern, pad, a), b), np.linalg.solve(a, b)

    failing = [ruled_by(pattern, k % 2 == 1, 1000 + k) for k in range(12 * THREADS)]
    with cf.ThreadPoolExecutor(THREADS) as pool:
        for x, expected in pool.map(run, failing):
            np.testing.assert_allclose(x, expected, rtol=1e-9, atol=1e-12)
    kept, attempts = klu_counts()[0], klu_attempts()
    settled = [ruled_by(pattern, True, 1100 + k) for k in range(48 + 4 * THREADS)]
    with cf.ThreadPoolExecutor(THREADS) as pool:
        for x, expected in pool.map(run, settled):
            np.testing.assert_allclose(x, expected, rtol=1e-9, atol=1e-12)
    # At most two probe periods pass before pivots of the settled values are tried (the
    # first probe may still meet the other regime's), then every array is tried and kept,
    # but for the arrays already in flight.
    settled_kept = klu_counts()[0] - kept
    assert settled_kept >= len(settled) - 32 - 2 * THREADS
    assert klu_attempts() - attempts - settled_kept <= 2 + 2 * THREADS


def two_hub_star(diagonal, seed, n=30):
    """Two hub rows and columns joined to every other node, whose diagonal is `diagonal`
    (times U(1, 2)). At 1e-5 klu_factor pivots two columns off the diagonal, with 1.3 times
    the entries of L and U that the analysis estimates; at 0.01 and above it pivots on the
    diagonal, at the estimate."""
    rng = np.random.default_rng(seed)
    a = np.diag(diagonal * rng.uniform(1.0, 2.0, n))
    for h in range(2):
        a[h, h] = n
        a[h, 2:] = rng.uniform(1.0, 2.0, n - 2)
        a[2:, h] = rng.uniform(1.0, 2.0, n - 2)
    return a


# (first array's diagonal, later arrays' diagonal, pivot searches, kept refactorizations)
# over 16 later arrays, all of whose refactorizations hold. Pivots at the estimate are
# never searched past. Pivots above it are: after 1 kept array, then 2, 4, 8; the first
# search that finds fewer entries replaces them, and searching stops; one that finds as
# many keeps them.
SEARCH_CASES = {
    "pivots_at_the_estimate": (0.01, 0.01, 0, 16),
    "bloated_first_pivots_replaced": (1e-5, 0.01, 1, 15),
    "bloated_pivots_throughout": (1e-5, 1e-5, 3, 13),
}


@pytest.mark.parametrize("case", SEARCH_CASES)
def test_klu_pivots_with_fewer_entries_replace_the_remembered_ones(settings, case):
    first, later, searches, kept_arrays = SEARCH_CASES[case]
    settings(True, "pattern")
    base = two_hub_star(first, 0)
    n = base.shape[0]
    pattern = (base != 0).astype(np.float64)
    b = np.random.default_rng(42).standard_normal(n)
    ai, aj, ax, pad = padded_triplets(pattern, base)
    klu_solve(ai, aj, ax, b)
    kept, found = klu_counts()[0], quorlan_ext.klu_pivot_searches()
    for k in range(16):
        a = two_hub_star(later, 1300 + k)
        x = klu_solve(ai, aj, padded(pattern, pad, a), b)
        # at the diagonal 1e-5 the condition number is about 1e6
        np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-7, atol=1e-12)
    assert quorlan_ext.klu_pivot_searches() - found == searches
    assert klu_counts()[0] - kept == kept_arrays


def test_klu_pivot_search_under_threads(settings):
    # Many threads on a pattern whose first pivots stand above the estimate: every result is
    # right, the pivots are replaced once a search finds fewer entries, and searching stops.
    settings(True, "pattern")
    base = two_hub_star(1e-5, 0)
    n = base.shape[0]
    pattern = (base != 0).astype(np.float64)
    b = np.arange(1.0, n + 1)
    ai, aj, ax, pad = padded_triplets(pattern, base)
    klu_solve(ai, aj, ax, b)
    found = quorlan_ext.klu_pivot_searches()

    def run(a):
        return klu_solve(ai, aj, padded(pattern, pad, a), b), np.linalg.solve(a, b)

    arrays = [two_hub_star(0.01, 1400 + k) for k in range(16 * THREADS)]
    with cf.ThreadPoolExecutor(THREADS) as pool:
        for x, expected in pool.map(run, arrays):
            np.testing.assert_allclose(x, expected, rtol=1e-9, atol=1e-12)
    # A search that finds fewer entries ends the searches; threads already past the rule
    # may each have searched once.
    searched = quorlan_ext.klu_pivot_searches() - found
    assert 1 <= searched <= 1 + THREADS
    kept = klu_counts()[0]
    for x, expected in map(run, [two_hub_star(0.01, 2000 + k) for k in range(8)]):
        np.testing.assert_allclose(x, expected, rtol=1e-9, atol=1e-12)
    assert quorlan_ext.klu_pivot_searches() - found == searched
    assert klu_counts()[0] - kept == 8
