"""Eager calls (no jax.jit around them) against the same calls traced under jax.jit.

An eager call checks the matrix on the host and runs one compiled program
per configuration; it must give what the jitted call gives on the same data
(a BCOO argument, traced indices) and what dense NumPy gives, for every form
of input, in both x64 modes, and it must compile once per configuration.
"""

import contextlib
import warnings
from concurrent.futures import ThreadPoolExecutor

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
from jax.experimental import sparse as jsparse

import quorlan
from conftest import random_general, random_spd
from quorlan import _matrix
from quorlan._solvers import SOLVERS as INFO

N = 6
SPD = random_spd(N, density=0.4, seed=11)
GENERAL = random_general(N, density=0.4, seed=12)
B = np.random.default_rng(13).standard_normal((N, 2))
C = 0.3 * np.random.default_rng(14).standard_normal((N, 2))


def duplicated_csr(a, fmt):
    """`a` in CSR or CSC form with every entry stored twice (half the value each): not canonical."""
    m = sp.csr_matrix(a) if fmt == "csr" else sp.csc_matrix(a)
    counts = np.diff(m.indptr)
    indptr = np.concatenate([[0], np.cumsum(2 * counts)])
    indices = np.repeat(m.indices, 2)
    cls = sp.csr_matrix if fmt == "csr" else sp.csc_matrix
    out = cls((np.repeat(m.data / 2, 2), indices, indptr), shape=m.shape)
    assert not out.has_canonical_format
    return out


def duplicated_coo(a):
    m = sp.coo_matrix(a)
    split = np.random.default_rng(15).uniform(0.2, 0.8, m.nnz)
    return sp.coo_matrix((np.concatenate([split * m.data, (1 - split) * m.data]),
                          (np.tile(m.row, 2), np.tile(m.col, 2))), shape=m.shape)


FORMS = {
    "bcoo": lambda a: jsparse.BCOO.fromdense(jnp.asarray(a)),
    "bcoo-padded": lambda a: jsparse.BCOO.fromdense(jnp.asarray(a), nse=np.count_nonzero(a) + 3),
    "csr": sp.csr_matrix,
    "csc": sp.csc_matrix,
    "coo": sp.coo_matrix,
    "csr_array": sp.csr_array,
    "csr-duplicates": lambda a: duplicated_csr(a, "csr"),
    "csc-duplicates": lambda a: duplicated_csr(a, "csc"),
    "coo-duplicates": duplicated_coo,
}


def as_jit_argument(m):
    """The same matrix as a BCOO, for a jax.jit argument (traced indices)."""
    return m if isinstance(m, jsparse.BCOO) else jsparse.BCOO.from_scipy_sparse(m)


def dense_of(m):
    return np.asarray(m.todense())


# name -> (function(A, b), the NumPy oracle from the dense matrix, symmetric matrix?)
OPS = {
    "solve-cholmod": (lambda A, b: quorlan.solve(A, b), lambda a: np.linalg.solve(a, B), True),
    "solve-cholmod-vector": (lambda A, b: quorlan.solve(A, b[:, 0]), lambda a: np.linalg.solve(a, B[:, 0]), True),
    "solve-klu-T": (lambda A, b: quorlan.solve(A, b, solver="klu", transpose=True),
                    lambda a: np.linalg.solve(a.T, B), False),
    "solve-umfpack": (lambda A, b: quorlan.solve(A, b, solver="umfpack"), lambda a: np.linalg.solve(a, B), False),
    "logdet-cholmod": (lambda A, b: quorlan.logdet(A), lambda a: np.linalg.slogdet(a)[1], True),
    "logdet-umfpack": (lambda A, b: quorlan.logdet(A, solver="umfpack"), lambda a: np.linalg.slogdet(a)[1], False),
    "updown_solve": (lambda A, b: quorlan.updown_solve(A, C, b),
                     lambda a: (np.linalg.solve(a + C @ C.T, B), np.linalg.slogdet(a + C @ C.T)[1]), True),
}


def x64_mode(on):
    return contextlib.nullcontext() if on else jax.enable_x64(False)


# The jitted reference closes over float64 NumPy data, which x64-off JAX truncates with a warning.
@pytest.mark.filterwarnings("ignore:Explicitly requested dtype float64")
@pytest.mark.parametrize("x64", [True, False], ids=["x64", "x64-off"])
@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("op", list(OPS))
def test_eager_matches_jitted_and_dense(op, form, x64):
    fn, oracle, symmetric = OPS[op]
    a = SPD if symmetric else GENERAL
    m = FORMS[form](a)
    with x64_mode(x64):
        b = B if _matrix.is_scipy(m) else jnp.asarray(B)  # NumPy right-hand sides with SciPy matrices
        eager = fn(m, b)
        jitted = jax.jit(fn)(as_jit_argument(m), jnp.asarray(B))
        dtype = jnp.result_type(float)
    # float32 work with x64 off, except an eager call on float64 SciPy data, which stays float64 inside
    tight = x64 or _matrix.is_scipy(m)
    for got, want, expected in zip(jax.tree_util.tree_leaves(eager), jax.tree_util.tree_leaves(jitted),
                                   jax.tree_util.tree_leaves(oracle(a))):
        assert got.dtype == want.dtype == dtype
        np.testing.assert_allclose(got, expected, rtol=1e-10 if x64 else (2e-6 if tight else 1e-4), atol=1e-12)
        np.testing.assert_allclose(got, want, rtol=1e-10 if x64 else 1e-4, atol=1e-12)


@pytest.mark.parametrize("form", list(FORMS))
def test_eager_inverse_entries_in_the_kind_given(form):
    m = FORMS[form](SPD)
    z = quorlan.inverse_entries(m)
    inv = np.linalg.inv(SPD)
    if isinstance(m, jsparse.BCOO):
        assert isinstance(z, jsparse.BCOO) and np.array_equal(z.indices, m.indices)
        jitted = jax.jit(quorlan.inverse_entries)(m)
        np.testing.assert_allclose(z.data, jitted.data, rtol=1e-12)
        np.testing.assert_allclose(z.todense(), np.where(SPD != 0, inv, 0.0), rtol=1e-10, atol=1e-14)
    else:
        assert type(z) is type(m) and z.format == m.format
        np.testing.assert_allclose(dense_of(z), np.where(SPD != 0, inv, 0.0), rtol=1e-10, atol=1e-14)


@pytest.fixture
def compilations():
    """Counts XLA compilations while the test runs."""
    seen = []

    def listener(event, duration, **_):
        if event == "/jax/core/compile/backend_compile_duration":
            seen.append(event)

    jax.monitoring.register_event_duration_secs_listener(listener)
    yield seen
    jax.monitoring.unregister_event_duration_listener(listener)


CONFIGURATIONS = [
    ("scipy", lambda A, b: quorlan.solve(A, b)),
    ("scipy", lambda A, b: quorlan.solve(A, b, solver="umfpack", transpose=True)),
    ("scipy", lambda A, b: quorlan.logdet(A)),
    ("scipy", lambda A, b: quorlan.inverse_entries(A)),
    ("bcoo", lambda A, b: quorlan.inverse_entries(A)),
    ("bcoo", lambda A, b: quorlan.updown_solve(A, np.full((A.shape[0], 1), 0.1), b)),
]


@pytest.mark.parametrize("kind, fn", CONFIGURATIONS, ids=["solve", "solve-umfpack-T", "logdet",
                                                          "inverse_entries", "inverse_entries-bcoo", "updown_solve"])
def test_eager_calls_compile_one_program_once(kind, fn, compilations):
    a = random_spd(N + 1, density=0.5, seed=16)  # an order no other test uses: nothing cached yet
    make = (lambda v: sp.csr_matrix(v)) if kind == "scipy" else (lambda v: jsparse.BCOO.fromdense(jnp.asarray(v)))
    first, *again = [make(scale * a) for scale in (1.0, 2.0, 3.0)]  # new values, same configuration
    b = np.ones(N + 1)
    before = len(compilations)
    jax.block_until_ready(fn(first, b))
    assert len(compilations) - before == 1  # one program, not one per operation
    for m in again:
        jax.block_until_ready(fn(m, b))
    assert len(compilations) - before == 1


def test_pattern_checks_run_once_per_call(monkeypatch):
    calls = []
    analysed = _matrix._analysed
    monkeypatch.setattr(_matrix, "_analysed", lambda *args: calls.append(1) or analysed(*args))
    monkeypatch.setattr(_matrix, "_KNOWN", [])
    a = sp.csr_matrix(random_spd(N + 2, density=0.5, seed=17))
    for _ in range(3):
        quorlan.solve(a, np.ones(N + 2))
    assert len(calls) == 1  # analysed once, then found again


@pytest.mark.parametrize("where", ["a copy", "in place"])
@pytest.mark.parametrize("kind", ["scipy", "bcoo"])
def test_remembered_patterns_see_new_values(where, kind):
    a = sp.csr_matrix(SPD)
    quorlan.solve(a if kind == "scipy" else jsparse.BCOO.from_scipy_sparse(a), B)
    if where == "a copy":
        a = a.copy()
    below = a.indices < np.repeat(np.arange(N), np.diff(a.indptr))
    a.data[below] *= 1.5  # the lower triangle only: same pattern, the triangles now differ
    with pytest.warns(quorlan.AsymmetryWarning, match="A's two triangles differ"):
        quorlan.solve(a if kind == "scipy" else jsparse.BCOO.from_scipy_sparse(a), B)
    a.data[below] /= 1.5  # and back: the same values as the first call again
    with warnings.catch_warnings():
        warnings.simplefilter("error", quorlan.AsymmetryWarning)
        quorlan.solve(a, B)


def test_remembered_patterns_see_index_arrays_changed_in_place():
    a = sp.coo_matrix(np.triu(SPD))
    quorlan.solve(a, B)
    rows = a.row.copy()
    a.row[:], a.col[:] = a.col, rows  # the same arrays now hold the lower triangle
    with pytest.raises(ValueError, match="A has entries below the diagonal only"):
        quorlan.solve(a, B)
    np.testing.assert_allclose(quorlan.solve(a, B, lower=True), np.linalg.solve(SPD, B), rtol=1e-10)


def test_symmetric_full_matrix_does_not_warn():
    a = sp.csc_matrix(SPD)  # positions in column order, mirrored by the analysis
    with warnings.catch_warnings():
        warnings.simplefilter("error", quorlan.AsymmetryWarning)
        quorlan.solve(a, B)
        quorlan.solve(duplicated_coo(SPD), B)


@pytest.mark.parametrize("fmt", ["csr", "csc", "coo"])
def test_scipy_triplets_read_canonical_matrices_in_place(fmt):
    m = sp.coo_matrix(GENERAL).asformat(fmt)
    rows, cols, values = _matrix.scipy_triplets(m)
    assert rows.dtype == cols.dtype == np.int32
    dense = np.zeros((N, N))
    np.add.at(dense, (rows, cols), values)
    np.testing.assert_array_equal(dense, GENERAL)
    if fmt != "coo":
        assert np.shares_memory(values, m.data)  # no copy of the values


@pytest.mark.parametrize("solver", ["cholmod", "umfpack"])
def test_values_changed_in_place_are_sent_again(solver):
    a = sp.csr_matrix(SPD)
    np.testing.assert_allclose(quorlan.solve(a, B, solver=solver), np.linalg.solve(SPD, B), rtol=1e-10)
    a.data *= 2.0  # the same array object, other values
    np.testing.assert_allclose(quorlan.solve(a, B, solver=solver), np.linalg.solve(2.0 * SPD, B), rtol=1e-10)
    np.testing.assert_allclose(quorlan.logdet(a, solver=solver), np.linalg.slogdet(2.0 * SPD)[1], rtol=1e-12)


def test_threads_with_other_values_on_one_pattern():
    scales = (1.0, 2.0, 3.0, 4.0)
    matrices = [sp.csr_matrix(s * SPD) for s in scales]

    def solves(k):
        return [np.asarray(quorlan.solve(matrices[k], B)) for _ in range(20)]

    with ThreadPoolExecutor(len(scales)) as pool:
        results = list(pool.map(solves, range(len(scales))))
    for s, xs in zip(scales, results):
        for x in xs:
            np.testing.assert_allclose(x, np.linalg.solve(s * SPD, B), rtol=1e-10)
