"""Factor and apply chains of solve modes in one call, single and batched.

The reference for a chain is the same modes applied one after another through
the single-mode solve target; the full solve and the log-determinant are also
checked against dense NumPy.
"""

import jax
import numpy as np
import pytest

from conftest import INTERNAL, INVALID, coo, expect_error, f64, random_spd, fresh_spd
import quorlan

N = 8
INVALID_MODE = "quorlan: invalid solve mode"


def call(op, results, *operands, effect=False, **attributes):
    """Runs a chain target under jax.jit; returns the list of results."""
    attrs = {k: (np.asarray(v, np.int64) if isinstance(v, (list, tuple)) else np.int64(v))
             for k, v in attributes.items()}
    target = jax.ffi.ffi_call(quorlan.target_name(op), results, has_side_effect=effect)
    return [np.asarray(r) for r in jax.jit(lambda *xs: target(*xs, **attrs))(*operands)]


def chain(trip, rhs, mode_chain, chain_lens, want_logdet=0, n=N, results=None, op="factor_solve_f64"):
    if results is None:
        results = [f64(np.shape(b)) for b in rhs] + ([f64(())] if want_logdet else [])
    return call(op, results, *trip, *rhs, mode_chain=list(mode_chain), chain_lens=list(chain_lens),
                want_logdet=want_logdet, n=n)


def solve(trip, b, mode):
    return call("solve_f64", [f64(np.shape(b))], *trip, np.asarray(b, float), mode=mode)[0]


def composed(trip, b, modes):
    for m in modes:
        b = solve(trip, b, m)
    return b


@pytest.fixture(scope="module")
def spd():
    a = random_spd(N, density=0.4, seed=31)
    return a, coo(a, upper=True)


def test_two_chains_with_logdet(spd):
    a, trip = spd
    rng = np.random.default_rng(1)
    b0, b1 = rng.standard_normal(N), rng.standard_normal((N, 3))
    x0, x1, logdet = chain(trip, [b0, b1], [7, 4, 0], [2, 1], want_logdet=1)
    np.testing.assert_array_equal(x0, composed(trip, b0, [7, 4]))
    np.testing.assert_allclose(x1, np.linalg.solve(a, b1), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(logdet, np.linalg.slogdet(a)[1], rtol=1e-12)


@pytest.mark.parametrize("modes", [[0], [4, 5], [7, 1, 8], [7, 4, 6, 5, 8], [8, 7]],
                         ids=lambda m: "-".join(map(str, m)))
@pytest.mark.parametrize("shape", [(N,), (N, 3)], ids=["vector", "block"])
def test_chain_is_the_composition(spd, modes, shape):
    # Long chains pass their intermediates through both scratch arrays.
    _, trip = spd
    b = np.random.default_rng(2).standard_normal(shape)
    (x,) = chain(trip, [b], modes, [len(modes)])
    np.testing.assert_allclose(x, composed(trip, b, modes), rtol=1e-13, atol=1e-14)


def test_single_mode_zero_is_the_plain_solve(spd):
    _, trip = spd
    b = np.random.default_rng(3).standard_normal((N, 2))
    np.testing.assert_array_equal(chain(trip, [b], [0], [1])[0], solve(trip, b, 0))


def test_offsets_of_many_chains(spd):
    # Each right-hand side must read its own stretch of mode_chain; the unused
    # tail is never looked at, so an invalid mode there does no harm.
    _, trip = spd
    rng = np.random.default_rng(4)
    lens = [3, 0, 1, 2]
    modes = [7, 4, 5, 6, 8, 1, 9]
    rhs = [rng.standard_normal((N, 2)), rng.standard_normal(N), rng.standard_normal(N),
           rng.standard_normal((N, 4))]
    out = chain(trip, rhs, modes, lens)
    np.testing.assert_array_equal(out[1], rhs[1])  # length 0: a copy
    start = 0
    for b, x, length in zip(rhs, out, lens):
        np.testing.assert_allclose(x, composed(trip, b, modes[start:start + length]), rtol=1e-13, atol=1e-14)
        start += length


def test_logdet_only(factor_count):
    a = fresh_spd(N)
    trip = coo(a, upper=True)
    (logdet,) = chain(trip, [], [], [], want_logdet=1)
    np.testing.assert_allclose(logdet, np.linalg.slogdet(a)[1], rtol=1e-12)
    assert factor_count() == 1
    chain(trip, [np.ones(N)], [0], [1])  # same values: the cached factor
    assert factor_count() == 1


# ----------------------------------------------------------------------------
# Batched
# ----------------------------------------------------------------------------


def batch_of(a, batch):
    """`batch` SPD matrices on a's pattern, each with its own values."""
    ai, aj, ax = coo(a, upper=True)
    axs = np.stack([ax * (1.0 + 0.3 * k) + (ai == aj) * k for k in range(batch)])
    return (ai, aj, axs)


def test_batched_items_use_their_own_matrix(spd):
    a, _ = spd
    ai, aj, axs = batch_of(a, 3)
    rng = np.random.default_rng(5)
    b0, b1 = rng.standard_normal((3, N)), rng.standard_normal((3, N, 2))
    results = [f64(b0.shape), f64(b1.shape), f64((3,))]
    x0, x1, logdet = chain((ai, aj, axs), [b0, b1], [0, 7, 4], [1, 2], want_logdet=1, results=results,
                           op="factor_solve_batched_f64")
    for m in range(3):
        item = (ai, aj, axs[m])
        dense = np.zeros((N, N))
        dense[ai, aj] = axs[m]
        dense = dense + np.triu(dense, 1).T
        np.testing.assert_allclose(x0[m], np.linalg.solve(dense, b0[m]), rtol=1e-12)
        np.testing.assert_array_equal(x1[m], composed(item, b1[m], [7, 4]))
        np.testing.assert_allclose(logdet[m], np.linalg.slogdet(dense)[1], rtol=1e-12)


def test_batched_empty_batch(spd):
    # Zero-element results: the call must be effectful for XLA to keep it.
    _, (ai, aj, ax) = spd
    out = call("factor_solve_batched_f64", [f64((0, N)), f64((0,))], ai, aj, np.zeros((0, ax.size)),
               np.zeros((0, N)), effect=True, mode_chain=[0], chain_lens=[1], want_logdet=1, n=N)
    assert [x.shape for x in out] == [(0, N), (0,)]


def test_batched_empty_batch_still_checks_indices(spd):
    _, (ai, aj, ax) = spd
    bad = ai.copy()
    bad[0] = N
    expect_error(INVALID, f"quorlan: COO index out of range for matrix dimension {N}", call,
                 "factor_solve_batched_f64", [f64((0, N))], bad, aj, np.zeros((0, ax.size)),
                 np.zeros((0, N)), effect=True, mode_chain=[0], chain_lens=[1], want_logdet=0, n=N)


def test_batched_stops_at_an_indefinite_item(spd):
    a, _ = spd
    ai, aj, axs = batch_of(a, 3)
    axs[1] = -axs[1]
    expect_error(INTERNAL, "quorlan: matrix is not positive definite (failure at column 0)", chain,
                 (ai, aj, axs), [np.ones((3, N))], [0], [1], results=[f64((3, N))],
                 op="factor_solve_batched_f64")


# ----------------------------------------------------------------------------
# Argument checking
# ----------------------------------------------------------------------------


def _trip():
    return coo(random_spd(N, density=0.4, seed=31), upper=True)


def _single_cases():
    ai, aj, ax = _trip()
    b = np.ones(N)
    each = "quorlan: each rhs must be (n) or (n, nrhs) with matching n"
    results = "quorlan: number of results must match rhs count (+ logdet)"
    bad_row = ai.copy()
    bad_row[0] = N
    # (id, code, triplets, rhs, mode_chain, chain_lens, want_logdet, results (None: matching), message)
    return [
        ("short-Ax", INVALID, (ai, aj, ax[:-1]), [b], [0], [1], 0, None,
         "quorlan: Ai, Aj, Ax must have the same length"),
        ("short-Aj", INVALID, (ai, aj[:-1], ax), [b], [0], [1], 0, None,
         "quorlan: Ai, Aj, Ax must have the same length"),
        ("chain_lens-too-long", INVALID, (ai, aj, ax), [b, b], [0, 0, 0], [1, 1, 1], 0, [f64((N,))] * 2,
         "quorlan: number of right-hand sides must match chain_lens"),
        ("missing-logdet-result", INVALID, (ai, aj, ax), [b], [0], [1], 1, [f64((N,))], results),
        ("extra-result", INVALID, (ai, aj, ax), [b], [0], [1], 0, [f64((N,)), f64(())], results),
        ("negative-length", INVALID, (ai, aj, ax), [b, b], [0, 0], [2, -1], 0, None,
         "quorlan: chain_lens entries must not be negative"),
        ("lengths-past-mode_chain", INVALID, (ai, aj, ax), [b, b], [0, 4], [1, 2], 0, None,
         "quorlan: chain_lens add up to more than the length of mode_chain"),
        # A running sum of these lengths would wrap round to 1.
        ("lengths-wrapping-round", INVALID, (ai, aj, ax), [b, b, b], [0], [2**63 - 1, 2**63 - 1, 3], 0, None,
         "quorlan: chain_lens add up to more than the length of mode_chain"),
        ("rhs-wrong-n", INVALID, (ai, aj, ax), [b, np.ones(N + 1)], [0, 0], [1, 1], 0, None, each),
        ("rhs-rank0", INVALID, (ai, aj, ax), [np.float64(1.0)], [0], [1], 0, None, each),
        ("rhs-rank3", INVALID, (ai, aj, ax), [np.ones((N, 1, 1))], [0], [1], 0, None, each),
        ("x-too-small", INVALID, (ai, aj, ax), [np.ones((N, 2))], [0], [1], 0, [f64((N,))],
         f"quorlan: result x must hold at least {2 * N} elements (got {N})"),
        ("logdet-too-small", INVALID, (ai, aj, ax), [b], [0], [1], 1, [f64((N,)), f64((0,))],
         "quorlan: result logdet must hold at least 1 elements (got 0)"),
        ("row-equals-n", INVALID, (bad_row, aj, ax), [b], [0], [1], 0, None,
         f"quorlan: COO index out of range for matrix dimension {N}"),
        ("mode-9-second-chain", INVALID, (ai, aj, ax), [b, b], [7, 4, 0, 9], [2, 2], 0, None, INVALID_MODE),
        ("mode-minus-1", INVALID, (ai, aj, ax), [b], [-1], [1], 0, None, INVALID_MODE),
        ("mode-11-indefinite", INVALID, (ai, aj, -ax), [b], [11], [1], 0, None, INVALID_MODE),
        ("not-positive-definite", INTERNAL, (ai, aj, -ax), [b], [0], [1], 0, None,
         "quorlan: matrix is not positive definite (failure at column 0)"),
    ]


@pytest.mark.parametrize("code, trip, rhs, modes, lens, want_logdet, results, message",
                         [c[1:] for c in _single_cases()], ids=[c[0] for c in _single_cases()])
def test_rejects(code, trip, rhs, modes, lens, want_logdet, results, message):
    expect_error(code, message, chain, trip, rhs, modes, lens, want_logdet=want_logdet, results=results)


def _batched_cases():
    ai, aj, ax = _trip()
    axs = np.stack([ax, ax])
    b = np.ones((2, N))
    each = "quorlan: each batched rhs must be (batch, n[, nrhs])"
    return [
        ("Ax-1d", (ai, aj, ax), [b], [0], [1], 0, None, "quorlan: batched Ax must have shape (batch, nnz)"),
        ("Ax-wrong-nnz", (ai, aj, axs[:, :-1]), [b], [0], [1], 0, None,
         "quorlan: batched Ax must have shape (batch, nnz)"),
        ("short-Aj", (ai, aj[:-1], axs), [b], [0], [1], 0, None, "quorlan: Ai, Aj must have the same length"),
        ("chain_lens-too-short", (ai, aj, axs), [b, b], [0], [1], 0, None,
         "quorlan: number of right-hand sides must match chain_lens"),
        ("negative-length", (ai, aj, axs), [b], [0], [-1], 0, None,
         "quorlan: chain_lens entries must not be negative"),
        ("lengths-past-mode_chain", (ai, aj, axs), [b], [0], [2], 0, None,
         "quorlan: chain_lens add up to more than the length of mode_chain"),
        ("lengths-wrapping-round", (ai, aj, axs), [b, b, b], [0], [2**63 - 1, 2**63 - 1, 3], 0, None,
         "quorlan: chain_lens add up to more than the length of mode_chain"),
        ("rhs-rank1", (ai, aj, axs), [np.ones(N)], [0], [1], 0, [f64((2 * N,))], each),
        ("rhs-rank4", (ai, aj, axs), [np.ones((2, N, 1, 1))], [0], [1], 0, None, each),
        ("rhs-wrong-batch", (ai, aj, axs), [np.ones((3, N))], [0], [1], 0, None, each),
        ("rhs-wrong-n", (ai, aj, axs), [np.ones((2, N + 1))], [0], [1], 0, None, each),
        ("x-too-small", (ai, aj, axs), [np.ones((2, N, 3))], [0], [1], 0, [f64((2, N))],
         f"quorlan: result x must hold at least {6 * N} elements (got {2 * N})"),
        ("logdet-too-small", (ai, aj, axs), [b], [0], [1], 1, [f64(b.shape), f64((1,))],
         "quorlan: result logdet must hold at least 2 elements (got 1)"),
        ("mode-9", (ai, aj, axs), [b], [9], [1], 0, None, INVALID_MODE),
        ("mode-11-indefinite", (ai, aj, -axs), [b], [11], [1], 0, None, INVALID_MODE),
    ]


@pytest.mark.parametrize("trip, rhs, modes, lens, want_logdet, results, message",
                         [c[1:] for c in _batched_cases()], ids=[c[0] for c in _batched_cases()])
def test_batched_rejects(trip, rhs, modes, lens, want_logdet, results, message):
    if results is None:
        results = [f64(np.shape(b)) for b in rhs] + ([f64((2,))] if want_logdet else [])
    expect_error(INVALID, message, chain, trip, rhs, modes, lens, want_logdet=want_logdet, results=results,
                 op="factor_solve_batched_f64")


@pytest.mark.parametrize("op, batched", [("factor_solve_f64", False), ("factor_solve_batched_f64", True)])
@pytest.mark.parametrize("modes, lens, message", [
    ([0, 0], [1, 1, 1], "quorlan: number of right-hand sides must match chain_lens"),
    ([0, 0], [-1, 1], "quorlan: chain_lens entries must not be negative"),
    ([0, 0], [1, 5], "quorlan: chain_lens add up to more than the length of mode_chain"),
    ([0, 11], [1, 1], INVALID_MODE),
    ([9, 0], [1, 1], INVALID_MODE),
], ids=["count", "negative", "past-end", "mode-in-second-chain", "mode-in-first-chain"])
def test_chain_checks_come_before_factoring(op, batched, modes, lens, message, factor_count):
    a = fresh_spd(N)
    ai, aj, ax = coo(a, upper=True)
    b = np.ones((1, N)) if batched else np.ones(N)
    axs = ax[None, :] if batched else ax
    expect_error(INVALID, message, chain, (ai, aj, axs), [b, b], modes, lens, op=op)
    assert factor_count() == 0
