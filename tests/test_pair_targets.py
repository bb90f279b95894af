"""The primal path of the public functions is one custom call on a BCOO's own index array.

The ``*_pairs`` targets take the BCOO's (nnz, 2) index array and values as JAX
holds them and read them in C++ (padding at index n absent; CHOLMOD: the
triangle not read ignored, ``lower`` reads the lower one, conjugated when
complex). Tested through JAX against dense NumPy results, and by counting
what else a compiled program computes.
"""

import re
import threading

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from jax.experimental import sparse as jsparse

import quorlan
import quorlan_cpp
from conftest import INVALID, expect_error

N = 6
# Operations that are no computation: the program's parameters and the plumbing of results.
PLUMBING = {"parameter", "custom-call", "tuple", "get-tuple-element", "bitcast", "constant"}


def spd(n=N, complex_=False, seed=0):
    """A dense symmetric (Hermitian) positive definite matrix with zeros off a band."""
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((n, n)) + (1j * rng.standard_normal((n, n)) if complex_ else 0)
    a = a + a.conj().T
    a[np.abs(np.subtract.outer(np.arange(n), np.arange(n))) > 2] = 0
    return a + 2 * n * np.eye(n)


def general(n=N, complex_=False, seed=1):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((n, n)) + (1j * rng.standard_normal((n, n)) if complex_ else 0)
    a[np.abs(np.subtract.outer(np.arange(n), np.arange(n))) > 1] = 0
    return a + 4 * np.eye(n)


def stored(a, form):
    """(pairs int32 (nnz, 2), values) of dense `a` in one of the ways a BCOO may hold it."""
    r, c = np.nonzero(a)
    if form == "upper":
        keep = r <= c
    elif form == "lower":
        keep = r >= c
    else:
        keep = np.ones(r.size, bool)
    r, c = r[keep], c[keep]
    v = a[r, c]
    if form == "duplicates":  # every entry split in two halves, the second half at the end
        r, c, v = np.concatenate([r, r]), np.concatenate([c, c]), np.concatenate([v / 2, v / 2])
    if form == "padded":  # BCOO.fromdense(..., nse=) style: index n with value 0, and one with a value
        r, c = np.concatenate([r, [a.shape[0]] * 3]), np.concatenate([c, [a.shape[0], 0, 2]])
        v = np.concatenate([v, [0.0, 5.0, -7.0]])
    return np.stack([r, c], axis=1).astype(np.int32), v


def bcoo(pairs, values, n=N):
    return jsparse.BCOO((jnp.asarray(values), jnp.asarray(pairs)), shape=(n, n))


def entry_ops(fn, *args):
    """The operations of the compiled entry computation of jit(fn) at `args`, by kind."""
    text = jax.jit(fn).lower(*args).compile().as_text()
    entry = text[text.index("\nENTRY"):]
    return [m.group(1) for m in re.finditer(r"=\s*\S+\s+([a-z\-]+)\(", entry)]


def computing(ops):
    return [op for op in ops if op not in PLUMBING]


def call_reads_parameters(fn, *args):
    """Whether the one custom call of jit(fn) takes the program's parameters themselves (nothing computed before it)."""
    text = jax.jit(fn).lower(*args).compile().as_text()
    entry = text[text.index("\nENTRY"):]
    kinds = dict(re.findall(r"(%\S+)\s*=\s*\S+\s+([a-z\-]+)\(", entry))
    calls = re.findall(r"custom-call\(([^)]*)\)", entry)
    return len(calls) == 1 and all(kinds[o.split()[-1]] == "parameter" for o in calls[0].split(", "))


# ----------------------------------------------------------------------------
# One custom call and nothing else
# ----------------------------------------------------------------------------

CHOLMOD_FORMS = [("full", False), ("upper", False), ("lower", True), ("padded", False)]


def _primal(kind, solver, lower):
    if kind == "solve":
        return lambda A, b: quorlan.solve(A, b, solver=solver, lower=lower, refine=False)
    if kind == "logdet":
        return lambda A, b: quorlan.logdet(A, solver=solver, lower=lower)
    if kind == "solve_columns":
        return lambda A, b: quorlan.solve(A, jnp.stack([b, b], axis=1), solver=solver, lower=lower, refine=False)
    raise AssertionError(kind)


@pytest.mark.parametrize("complex_", [False, True])
@pytest.mark.parametrize("form, lower", CHOLMOD_FORMS)
@pytest.mark.parametrize("kind", ["solve", "logdet"])
def test_cholmod_primal_is_one_custom_call(kind, form, lower, complex_):
    pairs, values = stored(spd(complex_=complex_), form)
    b = jnp.ones(N, values.dtype)
    fn, A = _primal(kind, "cholmod", lower), bcoo(pairs, values)
    if complex_ and kind == "logdet":  # the complex call's ln det comes back real: one scalar operation after it
        assert call_reads_parameters(fn, A, b)
    else:
        ops = entry_ops(fn, A, b)
        assert ops.count("custom-call") == 1 and computing(ops) == [], ops


@pytest.mark.parametrize("complex_", [False, True])
@pytest.mark.parametrize("form", ["full", "padded"])
@pytest.mark.parametrize("solver", ["klu", "umfpack"])
def test_lu_primal_is_one_custom_call(solver, form, complex_):
    pairs, values = stored(general(complex_=complex_), form)
    b = jnp.ones(N, values.dtype)
    for kind in ("solve", "logdet"):
        fn, A = _primal(kind, solver, False), bcoo(pairs, values)
        # complex ln det comes back as (sign, ln |det|): a few scalar operations after the call
        if complex_ and kind == "logdet":
            assert call_reads_parameters(fn, A, b)
        else:
            ops = entry_ops(fn, A, b)
            assert ops.count("custom-call") == 1 and computing(ops) == [], (kind, ops)


@pytest.mark.parametrize("solver", ["cholmod", "klu", "umfpack"])
def test_token_solve_and_token_program_are_one_custom_call(solver):
    a = spd() if solver == "cholmod" else general()
    pairs, values = stored(a, "full")
    A = bcoo(pairs, values)
    f = quorlan.cholesky(A) if solver == "cholmod" else quorlan.lu(A, solver=solver)
    b = jnp.ones(N)
    solve = (lambda f, b: f.solve(b)) if solver == "cholmod" else (lambda f, b: f.solve(b, refine=False))
    ops = entry_ops(solve, f, b)
    assert ops.count("custom-call") == 1 and computing(ops) == [], ops
    np.testing.assert_allclose(jax.jit(solve)(f, b), np.linalg.solve(a, np.ones(N)), rtol=1e-10)


@pytest.mark.parametrize("solver, form, lower", [("cholmod", "full", False), ("cholmod", "lower", True),
                                                  ("cholmod", "padded", False), ("klu", "full", False),
                                                  ("umfpack", "padded", False)])
def test_factor_creation_and_its_solves_are_one_custom_call(solver, form, lower):
    a = spd() if solver == "cholmod" else general()
    pairs, values = stored(a, form)
    A, b = bcoo(pairs, values), jnp.arange(1.0, N + 1)

    def make(A):
        return quorlan.cholesky(A, lower=lower) if solver == "cholmod" else quorlan.lu(A, solver=solver)

    # jax.jit(make) returns the factor's arrays as given: nothing is computed, its inputs are copied out.
    assert set(computing(entry_ops(make, A))) <= {"copy"}
    # The program that registers its factorization, and a factor made and used in one program.
    from quorlan import _factor
    f = jax.jit(make)(A)
    maker = _factor._token_maker(solver, N, f.given_lower)
    ops = entry_ops(maker, f.rows, f.cols, f.values)
    assert ops.count("custom-call") == 1 and computing(ops) == [], ops
    inside = lambda A, b: make(A).solve(b) if solver == "cholmod" else make(A).solve(b, refine=False)  # noqa: E731
    ops = entry_ops(inside, A, b)
    assert ops.count("custom-call") == 1 and computing(ops) == [], ops
    expected = np.linalg.solve(a, b)
    np.testing.assert_allclose(jax.jit(inside)(A, b), expected, rtol=1e-10)
    np.testing.assert_allclose(f.solve(b), expected, rtol=1e-10)
    np.testing.assert_allclose(f.logdet(), np.linalg.slogdet(a)[1], rtol=1e-12)


def test_scipy_eager_program_is_one_custom_call():
    # An eager call on a SciPy matrix runs one compiled program per configuration:
    # its pattern goes over as one index array, so that program is the call alone.
    import scipy.sparse as sp
    a = spd()
    A = sp.csr_array(a)
    x = quorlan.solve(A, np.ones(N))
    np.testing.assert_allclose(x, np.linalg.solve(a, np.ones(N)), rtol=1e-10)
    from quorlan import _api
    t = _api._checked(A, "cholmod", False)
    options = (("refine", None), ("transpose", "N"))
    program = _api._compiled(_api._solve, N, "cholmod", False, options, True)
    ops = entry_ops(program, *_api._on_device(t), jnp.ones(N))
    assert ops.count("custom-call") == 1 and computing(ops) == [], ops


# ----------------------------------------------------------------------------
# Results against dense matrices
# ----------------------------------------------------------------------------

@pytest.mark.parametrize("complex_", [False, True])
@pytest.mark.parametrize("form, lower", CHOLMOD_FORMS + [("duplicates", False), ("full", True)])
def test_cholmod_results_match_dense(form, lower, complex_):
    a = spd(complex_=complex_)
    pairs, values = stored(a, form)
    A = bcoo(pairs, values)
    b = np.arange(1.0, N + 1)
    x = jax.jit(lambda A, b: quorlan.solve(A, b, lower=lower))(A, b)
    np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-10)
    ld = jax.jit(lambda A: quorlan.logdet(A, lower=lower))(A)
    np.testing.assert_allclose(ld, np.linalg.slogdet(a)[1], rtol=1e-12)


def test_only_the_read_triangle_counts():
    # Garbage in the triangle that is not read must not reach the factorization.
    a = spd()
    pairs, values = stored(a, "full")
    r, c = pairs[:, 0], pairs[:, 1]
    for lower, unread in ((False, r > c), (True, r < c)):
        noisy = np.where(unread, 1e3, values)
        x = jax.jit(lambda A: quorlan.solve(A, jnp.ones(N), lower=lower))(bcoo(pairs, noisy))
        np.testing.assert_allclose(x, np.linalg.solve(a, np.ones(N)), rtol=1e-10)


def test_hermitian_lower_triangle_reads_conjugates():
    a = spd(complex_=True)
    pairs, values = stored(a, "lower")
    b = np.ones(N) + 1j * np.arange(N)
    x = jax.jit(lambda A, b: quorlan.solve(A, b, lower=True))(bcoo(pairs, values), b)
    np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-10)


@pytest.mark.parametrize("complex_", [False, True])
@pytest.mark.parametrize("form", ["full", "padded", "duplicates"])
@pytest.mark.parametrize("solver", ["klu", "umfpack"])
def test_lu_results_match_dense(solver, form, complex_):
    a = general(complex_=complex_)
    pairs, values = stored(a, form)
    b = np.arange(1.0, N + 1)
    for transpose, op in ((False, a), (True, a.T)):
        x = jax.jit(lambda A, b: quorlan.solve(A, b, solver=solver, transpose=transpose))(bcoo(pairs, values), b)
        np.testing.assert_allclose(x, np.linalg.solve(op, b), rtol=1e-10)
    ld = jax.jit(lambda A: quorlan.logdet(A, solver=solver))(bcoo(pairs, values))
    expected = np.linalg.slogdet(a)
    if complex_:
        np.testing.assert_allclose(ld[0], expected[0], rtol=1e-10)
        ld = ld[1]
    np.testing.assert_allclose(ld, expected[1], rtol=1e-12)


@pytest.mark.parametrize("solver, lower", [("cholmod", False), ("cholmod", True), ("klu", False), ("umfpack", False)])
def test_vmap_over_values_is_one_batched_call(solver, lower):
    base = spd() if solver == "cholmod" else general()
    form = "lower" if lower else "padded"
    scales = np.array([1.0, 2.0, 0.5])
    pairs, values = stored(base, form)
    vs = jnp.asarray(scales[:, None] * values[None, :])
    b = np.arange(1.0, N + 1)

    def one(v):
        A = bcoo(pairs, v)
        return quorlan.solve(A, b, solver=solver, lower=lower, refine=False), quorlan.logdet(A, solver=solver, lower=lower)

    fn = jax.jit(jax.vmap(one))
    x, ld = fn(vs)
    for i, s in enumerate(scales):
        np.testing.assert_allclose(x[i], np.linalg.solve(s * base, b), rtol=1e-10)
        np.testing.assert_allclose(ld[i], np.linalg.slogdet(s * base)[1], rtol=1e-12)
    hlo = jax.jit(jax.vmap(one)).lower(vs).as_text()
    assert "solve_pairs_batched" in hlo and "logdet_pairs_batched" in hlo


@pytest.mark.parametrize("form, lower", [("full", False), ("lower", True), ("padded", False)])
def test_derivatives_unchanged(form, lower):
    # The canonical triplets still define the derivatives: entries not read get zero.
    a = spd()
    pairs, values = stored(a, form)
    b = np.arange(1.0, N + 1)

    def loss(v):
        A = bcoo(pairs, v)
        return jnp.sum(quorlan.solve(A, b, lower=lower) ** 2) + quorlan.logdet(A, lower=lower)

    g = jax.jit(jax.grad(loss))(jnp.asarray(values))
    inv = np.linalg.inv(a)
    x = inv @ b
    r, c = pairs[:, 0], pairs[:, 1]
    n = N
    read = (r < n) & (c < n) & ((r >= c) if lower else (r <= c))
    expected = np.zeros(len(values))
    for k in np.flatnonzero(read):
        i, j = r[k], c[k]
        # d/dA_ij of |x|^2 + ln det with A_ij = A_ji = v (off the diagonal)
        dx = -(inv[:, i] * x[j] + (inv[:, j] * x[i] if i != j else 0))
        expected[k] = 2 * x @ dx + (inv[i, j] * (2 if i != j else 1))
    np.testing.assert_allclose(g, expected, rtol=1e-8, atol=1e-12)
    t = jax.jvp(loss, (jnp.asarray(values),), (jnp.ones(len(values)),))[1]
    np.testing.assert_allclose(t, expected.sum(), rtol=1e-8)


# ----------------------------------------------------------------------------
# The targets directly: errors, caches, threads
# ----------------------------------------------------------------------------

def pair_call(op, pairs, values, b=None, **attrs):
    out = jax.ShapeDtypeStruct(b.shape if b is not None else (), jnp.float64)
    call = jax.ffi.ffi_call(quorlan.target_name(op), out)
    attrs = {k: np.int64(v) for k, v in attrs.items()}
    operands = (pairs, values) if b is None else (pairs, values, b)
    return jax.jit(lambda *xs: call(*xs, **attrs))(*operands)


@pytest.mark.parametrize("bad, message", [
    ([[0, 0], [1, N + 1]], f"quorlan: COO index out of range for matrix dimension {N}"),
    ([[0, 0], [-1, 1]], f"quorlan: COO index out of range for matrix dimension {N}"),
    ([[0, -5]], f"quorlan: COO index out of range for matrix dimension {N}"),
])
def test_bad_indices_are_refused(bad, message):
    pairs, values = stored(spd(), "upper")
    pairs = np.concatenate([pairs, np.asarray(bad, np.int32)])
    values = np.concatenate([values, np.ones(len(bad))])
    expect_error(INVALID, message, pair_call, "solve_pairs_f64", pairs, values, np.ones(N), mode=0, lower=0)
    expect_error(INVALID, message, pair_call, "logdet_pairs_f64", pairs, values, n=N, lower=1)
    expect_error(INVALID, message.replace("quorlan:", "quorlan(klu):"), pair_call, "lu_logdet_pairs_f64",
                 pairs, values, n=N, lower=0)


@pytest.mark.parametrize("pairs, values, message", [
    (np.zeros((4,), np.int32), np.ones(2), "quorlan: A's indices must have shape (nnz, 2)"),
    (np.zeros((2, 3), np.int32), np.ones(2), "quorlan: A's indices must have shape (nnz, 2)"),
    (np.zeros((3, 2), np.int32), np.ones(2), "quorlan: A's indices and Ax must have the same length"),
])
def test_bad_shapes_are_refused(pairs, values, message):
    expect_error(INVALID, message, pair_call, "logdet_pairs_f64", pairs, values, n=N, lower=0)


def test_lu_refuses_lower():
    pairs, values = stored(general(), "full")
    expect_error(INVALID, "quorlan(umfpack): lower is for a symmetric matrix; this solver takes the whole matrix",
                 pair_call, "umf_logdet_pairs_f64", pairs, values, n=N, lower=1)


def test_pairs_share_the_analysis_and_factorization_of_triplets():
    # The same matrix through the triplet target and the pair target is one factorization.
    a = spd(seed=7)
    pairs, values = stored(a, "full")
    before = quorlan_cpp.factorization_count()
    A = bcoo(pairs, values)
    ld = quorlan.logdet(A)
    inv = quorlan.inverse_entries(A)  # canonical triplets, selected inversion
    assert quorlan_cpp.factorization_count() == before + 1
    np.testing.assert_allclose(ld, np.linalg.slogdet(a)[1], rtol=1e-12)
    np.testing.assert_allclose(inv.data, np.linalg.inv(a)[pairs[:, 0], pairs[:, 1]], rtol=1e-10)


def test_cleared_cache_is_not_used_again():
    a = spd(seed=3)
    pairs, values = stored(a, "full")
    x = pair_call("solve_pairs_f64", pairs, values, np.ones(N), mode=0, lower=0)
    quorlan_cpp.clear_cache()
    assert quorlan_cpp.cache_size() == 0
    y = pair_call("solve_pairs_f64", pairs, values, np.ones(N), mode=0, lower=0)
    np.testing.assert_allclose(x, y, rtol=1e-12)
    assert quorlan_cpp.cache_size() == 1


def test_threads_with_their_own_patterns():
    # Each thread remembers the index array it saw last; alternating patterns on
    # many threads must never answer with another pattern's matrix.
    matrices = [spd(n=N, seed=s) for s in range(4)]
    forms = ["full", "upper", "padded", "duplicates"]
    cases = [stored(a, f) for a, f in zip(matrices, forms)]
    expected = [np.linalg.solve(a, np.ones(N)) for a in matrices]
    call = jax.ffi.ffi_call(quorlan.target_name("solve_pairs_f64"), jax.ShapeDtypeStruct((N,), jnp.float64))
    fn = jax.jit(lambda p, v, b: call(p, v, b, mode=np.int64(0), lower=np.int64(0)))
    failures = []

    def work(t):
        for i in range(40):
            k = (t + i) % len(cases)
            x = np.asarray(fn(*cases[k], np.ones(N)))
            if not np.allclose(x, expected[k], rtol=1e-10):
                failures.append((t, i, k))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# ----------------------------------------------------------------------------
# Eager calls that skip the host checks of a BCOO seen before
# ----------------------------------------------------------------------------

def test_eager_checks_are_skipped_only_for_the_same_arrays():
    a = spd(seed=11)
    pairs, values = stored(a, "full")
    A = bcoo(pairs, values)
    np.testing.assert_allclose(quorlan.solve(A, np.ones(N)), np.linalg.solve(a, np.ones(N)), rtol=1e-10)
    # The same index array with other values: the asymmetry check runs again.
    skewed = np.where(pairs[:, 0] > pairs[:, 1], values + 1.0, values)
    B = bcoo(A.indices, skewed)
    for _ in range(2):  # a call that warned is not remembered: it warns again
        with pytest.warns(quorlan.AsymmetryWarning):
            quorlan.solve(B, np.ones(N))
    # The same values object with another index array (the upper one mirrored): refused again.
    U = bcoo(*stored(a, "upper"))
    quorlan.solve(U, np.ones(N))
    below_only = jsparse.BCOO((U.data, U.indices[:, ::-1]), shape=(N, N))
    with pytest.raises(ValueError, match="lower=True"):
        quorlan.solve(below_only, np.ones(N))
    # lower=True on arrays remembered with lower=False is checked on its own.
    with pytest.raises(ValueError, match="lower=False"):
        quorlan.solve(U, np.ones(N), lower=True)
