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
import quorlan_cpp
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


# ----------------------------------------------------------------------------
# Repeated eager calls: the remembered program (quorlan._repeats)
# ----------------------------------------------------------------------------

REPEATED_FORMS = {
    "bcoo": lambda a: jsparse.BCOO.fromdense(jnp.asarray(a)),
    "csr": sp.csr_matrix,
    "csc_array": sp.csc_array,
}

# name -> (function(A, b), symmetric matrix?)
REPEATED_OPS = {
    "solve-cholmod": (lambda A, b: quorlan.solve(A, b), True),
    "solve-cholmod-beta": (lambda A, b: quorlan.solve(A, b, beta=0.5), True),
    "solve-klu-T": (lambda A, b: quorlan.solve(A, b, solver="klu", transpose=True), False),
    "solve-umfpack-vector": (lambda A, b: quorlan.solve(A, b[:, 0], solver="umfpack"), False),
    "logdet-cholmod": (lambda A, b: quorlan.logdet(A), True),
    "logdet-cholmod-beta": (lambda A, b: quorlan.logdet(A, beta=0.5), True),
    "logdet-klu": (lambda A, b: quorlan.logdet(A, solver="klu"), False),
    "updown_solve": (lambda A, b: quorlan.updown_solve(A, C, b), True),
}


def calls_of_triplets(monkeypatch):
    """Counts the host checks of the matrix (`_matrix.triplets`), which a remembered repeat skips."""
    calls = []
    triplets = _matrix.triplets
    monkeypatch.setattr(_matrix, "triplets", lambda a: calls.append(1) or triplets(a))
    return calls


@contextlib.contextmanager
def global_x64_off():
    """x64 off as the process's own mode (JAX's default), not a switch inside a block."""
    jax.config.update("jax_enable_x64", False)
    try:
        yield
    finally:
        jax.config.update("jax_enable_x64", True)


X64_MODES = {"x64": contextlib.nullcontext, "x64-off-switched": lambda: jax.enable_x64(False),
             "x64-off-global": global_x64_off}


@pytest.mark.filterwarnings("ignore:Explicitly requested dtype float64")
@pytest.mark.parametrize("mode", list(X64_MODES))
@pytest.mark.parametrize("form", list(REPEATED_FORMS))
@pytest.mark.parametrize("op", list(REPEATED_OPS))
def test_repeated_eager_calls_match_the_jitted_call(op, form, mode, monkeypatch):
    fn, symmetric = REPEATED_OPS[op]
    checks = calls_of_triplets(monkeypatch)
    with X64_MODES[mode]():
        m = REPEATED_FORMS[form]((SPD if symmetric else GENERAL) + 0.25 * np.eye(N))  # values no other test uses
        b = B if _matrix.is_scipy(m) else jnp.asarray(B)
        results = [fn(m, b) for _ in range(3)]
        checked = len(checks)
        want = jax.jit(fn)(as_jit_argument(m), jnp.asarray(B))
    x64 = mode == "x64"
    for got in results:
        for x, y in zip(jax.tree_util.tree_leaves(got), jax.tree_util.tree_leaves(want)):
            assert x.dtype == y.dtype
            np.testing.assert_allclose(x, y, rtol=1e-10 if x64 else 1e-4, atol=1e-12)
    assert checked == 1  # the repeats went straight to the program


def bidiagonal(fmt, n=6):
    """Compressed arrays whose major index k holds minor indices k and k + 1: upper (CSR) or lower (CSC) bidiagonal."""
    majors = [[k, k + 1] if k < n - 1 else [k] for k in range(n)]
    indptr = np.cumsum([0] + [len(m) for m in majors]).astype(np.int32)
    indices = np.concatenate(majors).astype(np.int32)
    data = np.where(indices == np.repeat(np.arange(n), np.diff(indptr)), 4.0, 1.0)
    return (sp.csr_matrix if fmt == "csr" else sp.csc_matrix)((data, indices, indptr), shape=(n, n))


def changed_in_place(a, change):
    if change == "data":
        a.data *= 2.0
    elif change == "data replaced":
        a.data = 3.0 * a.data
    elif change == "indices":  # minor k + 1 -> k + 2 under major k: still sorted
        for k in range(a.shape[0] - 2):
            a.indices[a.indptr[k] + 1] = k + 2
    else:  # major 0 takes major 1's off-diagonal entry: [0, 1, 2] and [1]
        a.indptr[1] = 3
        a.indices[2], a.indices[3] = 2, 1
        a.data[2], a.data[3] = a.data[3], a.data[2]


@pytest.mark.parametrize("fmt", ["csr", "csc"])
@pytest.mark.parametrize("change", ["data", "data replaced", "indices", "all three"])
@pytest.mark.parametrize("solver", ["cholmod", "umfpack"])
def test_scipy_arrays_changed_between_repeats_give_the_new_result(change, fmt, solver):
    a = bidiagonal(fmt)
    lower = solver == "cholmod" and fmt == "csc"  # a CSC bidiagonal is a lower triangle
    for _ in range(2):
        quorlan.solve(a, B, solver=solver, lower=lower)
    changed_in_place(a, change)
    dense = a.toarray()
    if solver == "cholmod":  # the triangle read, mirrored
        dense = np.tril(dense) + np.tril(dense, -1).T if lower else np.triu(dense) + np.triu(dense, 1).T
    for _ in range(2):
        np.testing.assert_allclose(quorlan.solve(a, B, solver=solver, lower=lower), np.linalg.solve(dense, B),
                                   rtol=1e-10)


def aligned_copy(x, alignment=64):
    """A copy of `x` starting at a multiple of `alignment` bytes: JAX takes such NumPy arrays without a copy."""
    raw = np.empty(x.nbytes + alignment, np.uint8)
    start = -raw.ctypes.data % alignment
    out = raw[start:start + x.nbytes].view(x.dtype)
    out[:] = x
    return out


def spd_csr(dtype, aligned):
    dense = (SPD + 1.75 * np.eye(N)) if dtype != np.int64 else np.round(8 * SPD) + 9 * np.eye(N)
    a = sp.csr_matrix(dense.astype(dtype))
    if aligned:
        a.data = aligned_copy(a.data)
        assert a.data.ctypes.data % 64 == 0
    return a


@pytest.mark.filterwarnings("ignore:Explicitly requested dtype float64")
@pytest.mark.parametrize("aligned", [False, True], ids=["as allocated", "64-byte aligned"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64])
@pytest.mark.parametrize("mode", list(X64_MODES))
@pytest.mark.parametrize("op", ["logdet-cholmod", "solve-umfpack"])
def test_values_changed_in_place_after_repeats_give_the_new_result(op, mode, dtype, aligned):
    fn = {"logdet-cholmod": lambda A: quorlan.logdet(A), "solve-umfpack": lambda A: quorlan.solve(A, B, solver="umfpack")}[op]
    oracle = {"logdet-cholmod": lambda d: np.linalg.slogdet(d)[1], "solve-umfpack": lambda d: np.linalg.solve(d, B)}[op]
    tolerance = 1e-10 if mode == "x64" and dtype != np.float32 else 1e-5  # float32 results otherwise
    with X64_MODES[mode]():
        a = spd_csr(dtype, aligned)
        for _ in range(3):  # the third ln det is the result kept
            np.testing.assert_allclose(fn(a), oracle(a.toarray().astype(np.float64)), rtol=tolerance)
        a.data *= 2
        for _ in range(3):
            np.testing.assert_allclose(fn(a), oracle(a.toarray().astype(np.float64)), rtol=tolerance)


def delete(x):
    x.delete()


def donate(x):
    jax.jit(lambda y: y + 1, donate_argnums=0)(x)


KEPT_RESULT_ENDS = {
    "clear_cache": lambda x: quorlan_cpp.clear_cache(),
    "deleted": delete,
    "donated": donate,
}


@pytest.mark.parametrize("solver", ["cholmod", "umfpack"])
@pytest.mark.parametrize("end", list(KEPT_RESULT_ENDS))
def test_repeated_ln_det_returns_new_arrays_of_its_result_until_cleared(end, solver):
    dense = SPD + 2.5 * np.eye(N)  # values no other test uses
    a = sp.csr_matrix(dense)
    want = np.linalg.slogdet(dense)[1]
    calls = [quorlan.logdet(a, solver=solver) for _ in range(3)]  # the third is the result kept
    made = quorlan_cpp.factorization_count()
    KEPT_RESULT_ENDS[end](calls[1])
    again = quorlan.logdet(a, solver=solver)
    for out in (calls[0], calls[2], again):  # what one caller deletes leaves the others' alone
        np.testing.assert_allclose(out, want, rtol=1e-12)
    assert len({id(x) for x in calls + [again]}) == 4
    # After clear_cache the engine factors again; an array deleted changes nothing there.
    assert quorlan_cpp.factorization_count() - made == (end == "clear_cache")


def test_kept_ln_det_is_not_shared_across_options_or_x64_modes():
    a = sp.csr_matrix(SPD + 2.75 * np.eye(N))
    plain = np.linalg.slogdet(a.toarray())[1]
    shifted = np.linalg.slogdet(a.toarray() + 0.5 * np.eye(N))[1]
    for _ in range(3):
        np.testing.assert_allclose(quorlan.logdet(a), plain, rtol=1e-12)
        np.testing.assert_allclose(quorlan.logdet(a, beta=0.5), shifted, rtol=1e-12)
        with x64_mode(False):
            out = quorlan.logdet(a)
        assert out.dtype == np.float32
        np.testing.assert_allclose(out, plain, rtol=1e-6)
        assert quorlan.logdet(a).dtype == np.float64


def test_kept_ln_det_under_threads_that_delete_it_and_clear_the_cache():
    dense = SPD + 3.25 * np.eye(N)  # values no other test uses
    a = sp.csr_matrix(dense)
    want = np.linalg.slogdet(dense)[1]

    def calls(k):
        got = []
        for i in range(40):
            out = quorlan.logdet(a)
            got.append(float(out))
            if i % 7 == k:
                quorlan_cpp.clear_cache() if k == 0 else out.delete()
        return got

    with ThreadPoolExecutor(4) as pool:
        for got in pool.map(calls, range(4)):
            np.testing.assert_allclose(got, want, rtol=1e-12)


def test_values_changed_in_place_to_asymmetric_ones_warn_on_every_call():
    a = sp.csr_matrix(SPD + 2.25 * np.eye(N))  # values no other test uses
    upper = np.triu(a.toarray()) + np.triu(a.toarray(), 1).T
    for _ in range(2):
        with warnings.catch_warnings():
            warnings.simplefilter("error", quorlan.AsymmetryWarning)
            quorlan.logdet(a)
    rows = np.repeat(np.arange(N), np.diff(a.indptr))
    a.data[a.indices < rows] *= 1.5  # the lower triangle, which CHOLMOD does not read
    for _ in range(3):
        with pytest.warns(quorlan.AsymmetryWarning, match="A's two triangles differ"):
            got = quorlan.logdet(a)
        np.testing.assert_allclose(got, np.linalg.slogdet(upper)[1], rtol=1e-12)


def test_matrices_freed_between_calls_are_not_taken_for_their_successors():
    # CPython hands a freed object's address (its id) to the next one of its size
    for k in range(12):
        dense = SPD + (3.0 + k) * np.eye(N)
        a = sp.csr_matrix(dense)
        for _ in range(2):
            np.testing.assert_allclose(quorlan.logdet(a), np.linalg.slogdet(dense)[1], rtol=1e-12)
        del a


def test_a_new_bcoo_with_the_same_arrays_is_the_same_matrix(monkeypatch):
    m = jsparse.BCOO.fromdense(jnp.asarray(SPD + 0.5 * np.eye(N)))
    want = np.linalg.solve(SPD + 0.5 * np.eye(N), B)
    np.testing.assert_allclose(quorlan.solve(m, B), want, rtol=1e-10)
    checks = calls_of_triplets(monkeypatch)
    again = jsparse.BCOO((m.data, m.indices), shape=m.shape)
    np.testing.assert_allclose(quorlan.solve(again, B), want, rtol=1e-10)
    assert not checks
    # Other arrays with the same contents, and the same arrays in a larger matrix, are other matrices.
    np.testing.assert_allclose(quorlan.solve(jsparse.BCOO((m.data + 0.0, m.indices), shape=m.shape), B), want,
                               rtol=1e-10)
    larger = jsparse.BCOO((m.data, m.indices), shape=(N + 1, N + 1))  # an empty last row and column
    message = r"^INTERNAL: quorlan: matrix is not positive definite \(failure at column 6\)"
    with pytest.raises(jax.errors.JaxRuntimeError, match=message):
        jax.block_until_ready(quorlan.solve(larger, np.ones(N + 1)))


def asymmetric(kind):
    a = SPD.copy()
    a[np.tril_indices(N, -1)] *= 1.5
    a = np.where(SPD != 0, a, 0.0)
    return jsparse.BCOO.fromdense(jnp.asarray(a)) if kind == "bcoo" else sp.csr_matrix(a)


@pytest.mark.parametrize("kind", ["bcoo", "csr"])
def test_a_call_that_warned_warns_again_when_repeated(kind):
    m = asymmetric(kind)
    for _ in range(3):
        with pytest.warns(quorlan.AsymmetryWarning, match="A's two triangles differ"):
            quorlan.solve(m, B)
        with pytest.warns(quorlan.AsymmetryWarning, match="A's two triangles differ"):
            quorlan.logdet(m)


NOT_POSITIVE_DEFINITE = np.diag([1.0, -1.0, 2.0])

# name -> (call, exception type, exact message)
FAILURES = {
    "not positive definite, bcoo": (
        lambda: quorlan.solve(jsparse.BCOO.fromdense(jnp.asarray(NOT_POSITIVE_DEFINITE)), np.ones(3)),
        jax.errors.JaxRuntimeError, "INTERNAL: quorlan: matrix is not positive definite (failure at column 1)"),
    "not positive definite, csr": (
        lambda: quorlan.logdet(sp.csr_matrix(NOT_POSITIVE_DEFINITE)),
        jax.errors.JaxRuntimeError, "INTERNAL: quorlan: matrix is not positive definite (failure at column 1)"),
    "b of another order": (
        lambda: quorlan.solve(sp.csr_matrix(SPD), np.ones(N + 1)), ValueError,
        f"b has {N + 1} rows but A has order {N}"),
    "unknown solver": (
        lambda: quorlan.solve(sp.csr_matrix(SPD), B, solver="lapack"), ValueError,
        "solver must be one of 'cholmod', 'klu', 'umfpack'; got 'lapack'"),
}


@pytest.mark.parametrize("name", list(FAILURES))
def test_repeated_failures_have_one_type_and_message(name):
    fn, error, message = FAILURES[name]
    for _ in range(3):
        with pytest.raises(error) as info:
            jax.block_until_ready(fn())
        assert str(info.value) == message


REMEMBERED = sp.csr_matrix(SPD + 2.5 * np.eye(N))  # values no other test uses
NOT_POSITIVE_DEFINITE_CSR = sp.csr_matrix(NOT_POSITIVE_DEFINITE)

# name -> (a call on a matrix remembered by the good call before it, exception type, exact message)
FAILURES_ON_REMEMBERED = {
    "b of another order": (lambda: quorlan.solve(REMEMBERED, np.ones(N + 1)), ValueError,
                           f"b has {N + 1} rows but A has order {N}"),
    "b of another order, x64 off": (lambda: x64_off_solve(REMEMBERED, np.ones(N + 1)), ValueError,
                                    f"b has {N + 1} rows but A has order {N}"),
    "not positive definite": (lambda: quorlan.logdet(NOT_POSITIVE_DEFINITE_CSR), jax.errors.JaxRuntimeError,
                              "INTERNAL: quorlan: matrix is not positive definite (failure at column 1)"),
}


def x64_off_solve(a, b):
    with jax.enable_x64(False):
        return quorlan.solve(a, b)


@pytest.mark.parametrize("name", list(FAILURES_ON_REMEMBERED))
def test_failures_on_a_remembered_matrix_keep_their_type_and_message(name):
    fn, error, message = FAILURES_ON_REMEMBERED[name]
    quorlan.solve(REMEMBERED, B)
    x64_off_solve(REMEMBERED, B)
    for _ in range(3):
        with pytest.raises(error) as info:
            jax.block_until_ready(fn())
        assert str(info.value) == message
    np.testing.assert_allclose(quorlan.solve(REMEMBERED, B), np.linalg.solve(REMEMBERED.toarray(), B), rtol=1e-10)


def test_a_remembered_matrix_under_a_trace_takes_the_traced_path():
    a = sp.csr_matrix(SPD + 0.75 * np.eye(N))
    dense = SPD + 0.75 * np.eye(N)
    quorlan.solve(a, B)  # remembered
    grad = jax.grad(lambda b: jnp.sum(quorlan.solve(a, b)))(jnp.asarray(B))
    np.testing.assert_allclose(grad, np.linalg.solve(dense.T, np.ones_like(B)), rtol=1e-10)
    mapped = jax.vmap(lambda b: quorlan.solve(a, b))(jnp.asarray(B.T))
    np.testing.assert_allclose(mapped, np.linalg.solve(dense, B).T, rtol=1e-10)
    np.testing.assert_allclose(jax.jit(lambda b: quorlan.solve(a, b))(B), np.linalg.solve(dense, B), rtol=1e-10)


@pytest.mark.parametrize("kind", ["bcoo", "csr"])
def test_threads_repeating_eager_calls_on_their_own_matrices(kind):
    dense = [random_spd(N, density=0.4, seed=40 + k) for k in range(6)]
    make = REPEATED_FORMS["bcoo" if kind == "bcoo" else "csr"]
    matrices = [make(d) for d in dense]

    def calls(k):
        return [(np.asarray(quorlan.solve(matrices[k], B)), float(quorlan.logdet(matrices[k]))) for _ in range(25)]

    with ThreadPoolExecutor(len(dense)) as pool:
        results = list(pool.map(calls, range(len(dense))))
    for d, runs in zip(dense, results):
        for x, ld in runs:
            np.testing.assert_allclose(x, np.linalg.solve(d, B), rtol=1e-10)
            np.testing.assert_allclose(ld, np.linalg.slogdet(d)[1], rtol=1e-12)


# ----------------------------------------------------------------------------
# The native "same bytes" test a remembered SciPy matrix's arrays go through
# ----------------------------------------------------------------------------

HELD = np.array([3.0, -1.5, 0.25, 8.0])
HELD_INDICES = np.array([0, 2, 1, 3], dtype=np.int32)


def strided(x):
    """The same values as `x` in a view that steps over every other element."""
    return np.repeat(x, 2)[::2]


def read_only(x):
    y = x.copy()
    y.flags.writeable = False
    return y


def changed_last(x):
    y = x.copy()
    y[-1] += 1
    return y


# name -> (arrays given in place of (HELD, HELD_INDICES), held by them?)
HELD_CASES = {
    "the same arrays": (lambda: (HELD, HELD_INDICES), True),
    "copies, same bytes": (lambda: (HELD.copy(), HELD_INDICES.copy()), True),
    "read-only copies": (lambda: (read_only(HELD), read_only(HELD_INDICES)), True),
    "one element changed": (lambda: (HELD, changed_last(HELD_INDICES)), False),
    "same bytes, another dtype": (lambda: (HELD.view(np.int64), HELD_INDICES), False),
    "same bytes, unsigned": (lambda: (HELD, HELD_INDICES.view(np.uint32)), False),
    "same bytes, byte order swapped": (lambda: (HELD.view(HELD.dtype.newbyteorder()), HELD_INDICES), False),
    "same bytes, other shape": (lambda: (HELD.reshape(2, 2), HELD_INDICES), False),
    "same values, strided view": (lambda: (strided(HELD), HELD_INDICES), False),
    # elements 0, 2, 4, 6 of HELD twice over: its first bytes are HELD's, its elements are not
    "strided view over the held bytes": (lambda: (np.tile(HELD, 2)[::2], HELD_INDICES), False),
    "shorter": (lambda: (HELD[:-1], HELD_INDICES), False),
    "longer": (lambda: (np.append(HELD, 0.0), HELD_INDICES), False),
    "longer, held bytes first": (lambda: (HELD, np.append(HELD_INDICES, 0).astype(np.int32)), False),
    "fewer arrays": (lambda: (HELD,), False),
    "more arrays": (lambda: (HELD, HELD_INDICES, HELD_INDICES), False),
    "a list, not an array": (lambda: (HELD, list(HELD_INDICES)), False),
    "a memoryview, not an array": (lambda: (HELD, memoryview(HELD_INDICES)), False),
    "0-size in place of an array": (lambda: (HELD, np.zeros(0, np.int32)), False),
}


@pytest.mark.parametrize("case", list(HELD_CASES))
def test_held_arrays_are_the_same_only_with_the_same_type_shape_and_bytes(case):
    import quorlan_ext
    given, same = HELD_CASES[case]
    held = quorlan_ext.HeldArrays(HELD.copy(), HELD_INDICES.copy())  # copies: nothing shared with the arrays given
    assert held.held_by(*given()) is same
    assert held.nbytes == HELD.nbytes + HELD_INDICES.nbytes


@pytest.mark.parametrize("given, same", [
    ((np.zeros(0), np.zeros(0, np.int32)), True),
    ((np.zeros(0, np.float32), np.zeros(0, np.int32)), False),
    ((np.zeros(1), np.zeros(0, np.int32)), False),
    ((np.zeros((0, 2)), np.zeros(0, np.int32)), False),
], ids=["same dtypes", "another dtype", "not empty", "other shape"])
def test_held_empty_arrays(given, same):
    import quorlan_ext
    held = quorlan_ext.HeldArrays(np.zeros(0), np.zeros(0, np.int32))
    assert held.nbytes == 0
    assert held.held_by(*given) is same


@pytest.mark.parametrize("array", [strided(HELD), [1.0, 2.0], memoryview(HELD), None],
                         ids=["strided", "list", "memoryview", "None"])
def test_held_arrays_refuse_what_they_cannot_copy_whole(array):
    import quorlan_ext
    with pytest.raises(TypeError) as info:
        quorlan_ext.HeldArrays(HELD, array)
    assert str(info.value) == "quorlan: held arrays must be C-contiguous NumPy arrays"


# name -> (the view offered for HELD, kept in place of a copy?)
VIEW_CASES = {
    "read-only, same bytes": (lambda: read_only(HELD), True),
    "writable, same bytes": (lambda: HELD.copy(), False),
    "read-only, another dtype": (lambda: read_only(HELD.view(np.int64)), False),
    "read-only, other shape": (lambda: read_only(HELD.reshape(2, 2)), False),
    "read-only, other bytes": (lambda: read_only(changed_last(HELD)), False),
    "read-only, strided": (lambda: read_only(np.repeat(HELD, 2))[::2], False),
    "None": (lambda: None, False),
    "a list": (lambda: list(HELD), False),
}


@pytest.mark.parametrize("case", list(VIEW_CASES))
def test_held_arrays_keep_a_view_only_when_it_stands_for_the_array(case):
    import quorlan_ext
    view, kept = VIEW_CASES[case]
    held = quorlan_ext.HeldArrays(HELD.copy(), HELD_INDICES.copy(), views=(view(), None))  # the view's only owner
    assert held.kept == (kept, False)
    assert held.nbytes == (0 if kept else HELD.nbytes) + HELD_INDICES.nbytes
    for given, same in HELD_CASES.values():
        assert held.held_by(*given()) is same


@pytest.mark.parametrize("views", [[None, None], (None,), (None, None, None), "ab"],
                         ids=["a list", "fewer", "more", "a string"])
def test_held_arrays_refuse_views_not_one_per_array(views):
    import quorlan_ext
    with pytest.raises(TypeError) as info:
        quorlan_ext.HeldArrays(HELD, HELD_INDICES, views=views)
    assert str(info.value) == "quorlan: views must be a tuple with an entry per array"


def rounded_to_float32(x):
    return x.astype(np.float32).astype(np.float64)


# name -> (replace one of CSR matrix a's arrays, host checks in the next two calls, the matrix the calls solve with)
REPLACEMENTS = {
    "data by the same bytes": (lambda a: setattr(a, "data", a.data.copy()), 0, lambda d: d),
    "indices by the same bytes": (lambda a: setattr(a, "indices", a.indices.copy()), 0, lambda d: d),
    # values rounded to float32: the program of the float64 values misses the oracle
    "data by float32 values": (lambda a: setattr(a, "data", a.data.astype(np.float32)), 1, rounded_to_float32),
    # not remembered: checked on every call
    "data by a strided view": (lambda a: setattr(a, "data", strided(a.data)), 2, lambda d: d),
}


@pytest.mark.parametrize("replacement", list(REPLACEMENTS))
def test_scipy_arrays_replaced_between_repeats(replacement, monkeypatch):
    replace, checked, solved = REPLACEMENTS[replacement]
    dense = SPD + 1.25 * np.eye(N)  # values no other test uses
    a = sp.csr_matrix(dense)
    quorlan.solve(a, B)
    replace(a)
    checks = calls_of_triplets(monkeypatch)
    results = [quorlan.solve(a, B) for _ in range(2)]
    assert len(checks) == checked
    for x in results:
        np.testing.assert_allclose(x, np.linalg.solve(solved(dense), B), rtol=1e-10)


def test_the_copies_held_stay_within_their_bound(monkeypatch):
    from quorlan import _repeats
    dense = [scale * (SPD + 1.5 * np.eye(N)) for scale in (1.0, 2.0, 3.0)]  # one pattern: the same sizes
    matrices = [sp.csr_matrix(d) for d in dense]
    # The index arrays are copied; the values are read where the program's device copy of them is.
    one = matrices[0].indptr.nbytes + matrices[0].indices.nbytes
    monkeypatch.setattr(_repeats, "HELD_BYTES", 2 * one + one // 2)  # room for two of them
    for m in matrices:
        quorlan.solve(m, B)
    assert sum(e.held_bytes() for e in _repeats._ENTRIES.values()) <= _repeats.HELD_BYTES
    ours = [e for e in _repeats._ENTRIES.values() if hasattr(e, "matrix") and any(e.matrix() is m for m in matrices)]
    assert [e.contents.kept for e in ours] == [(False, False, True)] * 2
    checks = calls_of_triplets(monkeypatch)
    for m, d in reversed(list(zip(matrices, dense))):  # newest first: filing the oldest again pushes out none of them
        np.testing.assert_allclose(quorlan.solve(m, B), np.linalg.solve(d, B), rtol=1e-10)
    assert len(checks) == 1  # the oldest went out; the two newest were repeats
    larger = sp.csr_matrix(random_spd(3 * N, density=0.5, seed=63) + 2.0 * np.eye(3 * N))
    b = np.ones(3 * N)
    for _ in range(2):  # larger than the bound alone: never remembered, checked on every call
        np.testing.assert_allclose(quorlan.solve(larger, b), np.linalg.solve(larger.toarray(), b), rtol=1e-10)
    assert len(checks) == 3
