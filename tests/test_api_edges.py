"""Edges of the public API: bad input tables (public functions and factor objects), LU refinement,
JAX/SciPy conventions (padding, dtypes, int64 indices), one error type, inverse entries' kind."""

import typing
import warnings

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla
from jax.experimental import sparse as jsparse

import quorlan
import quorlan_cpp

SPD = np.array([[4.0, 1.0, 0.0], [1.0, 3.0, 0.5], [0.0, 0.5, 2.0]])
GENERAL = np.array([[2.0, 1.0, 0.0], [-1.0, 3.0, 1.0], [0.0, 1.0, 4.0]])
B = np.array([1.0, 2.0, 3.0])


def csr(a):
    return sp.csr_matrix(a)


# ----------------------------------------------------------------------------
# Bad input: one table per family, each run through the functions and the factor objects
# ----------------------------------------------------------------------------

LOWER_ONLY = "A has entries below the diagonal only, and solver='cholmod' reads the upper triangle: pass lower=True for a matrix given by its lower triangle"
UPPER_ONLY = "A has entries above the diagonal only, and lower=True reads the lower triangle: pass lower=False for a matrix given by its upper triangle"
NO_ENTRIES = "A (order 3) has no stored entries, so it is singular; give it at least its diagonal (explicit zeros count as stored entries)"
EMPTY = jsparse.BCOO((jnp.zeros(0), jnp.zeros((0, 2), jnp.int32)), shape=(3, 3))

PATTERN_CASES = [  # (matrix, lower, message), CHOLMOD
    (csr(np.tril(SPD)), False, LOWER_ONLY),
    (jsparse.BCOO.fromdense(jnp.asarray(np.tril(SPD))), False, LOWER_ONLY),
    (csr(np.triu(SPD)), True, UPPER_ONLY),
    (EMPTY, False, NO_ENTRIES),
]

CHOLMOD_ENTRIES = {
    "solve": lambda a, lower: quorlan.solve(a, B, lower=lower),
    "logdet": lambda a, lower: quorlan.logdet(a, lower=lower),
    "inverse_entries": lambda a, lower: quorlan.inverse_entries(a, lower=lower),
    "updown_solve": lambda a, lower: quorlan.updown_solve(a, np.ones((3, 1)), B, lower=lower),
    "cholesky": lambda a, lower: quorlan.cholesky(a, lower=lower),
}


@pytest.mark.parametrize("entry", CHOLMOD_ENTRIES)
@pytest.mark.parametrize("a, lower, message", PATTERN_CASES, ids=["scipy-lower", "bcoo-lower", "scipy-upper", "empty"])
def test_cholmod_patterns_refused(entry, a, lower, message):
    with pytest.raises(ValueError) as info:
        CHOLMOD_ENTRIES[entry](a, lower)
    assert str(info.value) == message


LU_ENTRIES = {
    "solve": lambda a, solver, **kw: quorlan.solve(a, B, solver=solver, **kw),
    "logdet": lambda a, solver, **kw: quorlan.logdet(a, solver=solver, **kw),
    "lu": lambda a, solver, **kw: quorlan.lu(a, solver=solver, **kw),
}


@pytest.mark.parametrize("entry", LU_ENTRIES)
@pytest.mark.parametrize("solver", ["klu", "umfpack"])
def test_lu_inputs_refused(entry, solver):
    with pytest.raises(ValueError) as info:
        LU_ENTRIES[entry](EMPTY, solver)
    assert str(info.value) == NO_ENTRIES
    if entry != "lu":
        with pytest.raises(ValueError) as info:
            LU_ENTRIES[entry](csr(GENERAL), solver, lower=True)
        assert str(info.value) == f"lower=True is for solver='cholmod'; solver={solver!r} takes the whole matrix as it is"


@pytest.mark.parametrize("entry", list(CHOLMOD_ENTRIES) + ["lu"])
def test_asymmetric_full_matrix_warns(entry):
    a = csr(SPD + np.triu(np.ones((3, 3)), 1) * 0.25)
    fn = (lambda a, lower: quorlan.lu(a)) if entry == "lu" else CHOLMOD_ENTRIES[entry]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fn(a, False)
    messages = [str(w.message) for w in caught if issubclass(w.category, quorlan.AsymmetryWarning)]
    assert all(w.filename == __file__ for w in caught if issubclass(w.category, quorlan.AsymmetryWarning))
    if entry == "lu":
        assert messages == []  # LU takes the whole matrix
    else:
        assert messages == ["A's two triangles differ (max |A - A'| = 0.25, max |A| = 4); solver='cholmod' reads "
                            "only the upper triangle and ignores the other. Pass one triangle, a symmetric matrix, "
                            "or use solver='klu' or 'umfpack' for a general matrix"]
    assert issubclass(quorlan.AsymmetryWarning, UserWarning)


def test_rounding_level_asymmetry_and_traced_patterns_pass_quietly():
    a = SPD.copy()
    a[0, 1] += 1e-15
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        quorlan.solve(csr(a), B)
        # Under jit with traced indices nothing is known about the pattern: the upper triangle is read.
        lower_only = jsparse.BCOO.fromdense(jnp.asarray(np.tril(SPD)))
        x = jax.jit(quorlan.solve)(lower_only, B)
    np.testing.assert_allclose(x, B / np.diag(SPD), rtol=1e-6)


def test_from_triplets_refuses_negative_n():
    with pytest.raises(ValueError) as info:
        quorlan.from_triplets([0], [0], [1.0], -1)
    assert str(info.value) == "n must be >= 0, got n=-1"


# ----------------------------------------------------------------------------
# JAX and SciPy conventions
# ----------------------------------------------------------------------------

@pytest.mark.parametrize("make", ["fromdense", "sum_duplicates"])
@pytest.mark.parametrize("solver", ["cholmod", "klu", "umfpack"])
def test_padded_bcoo_entries_are_absent(make, solver):
    a = SPD if solver == "cholmod" else GENERAL
    dense = jnp.asarray(a)
    if make == "fromdense":
        m = jsparse.BCOO.fromdense(dense, nse=12)
    else:
        m = jsparse.BCOO.fromdense(dense).sum_duplicates(nse=12)
    assert int(m.indices.max()) == 3  # padding at index n
    np.testing.assert_allclose(quorlan.solve(m, B, solver=solver), np.linalg.solve(a, B), rtol=1e-6)
    np.testing.assert_allclose(jax.jit(lambda m: quorlan.solve(m, B, solver=solver))(m), np.linalg.solve(a, B), rtol=1e-6)
    if solver == "cholmod":
        z = quorlan.inverse_entries(m)
        ref = np.linalg.inv(a)
        idx = np.asarray(m.indices)
        want = np.array([ref[i, j] if i < 3 and j < 3 else 0.0 for i, j in idx])
        np.testing.assert_allclose(z.data, want, rtol=1e-6, atol=1e-7)
        np.testing.assert_allclose(quorlan.cholesky(m).inverse_entries().data, want, rtol=1e-6, atol=1e-7)


def test_scipy_matrix_as_jit_argument_says_how_to_pass_it():
    with pytest.raises(TypeError) as info:
        jax.jit(quorlan.solve)(csr(SPD), B)
    assert str(info.value) == (
        "A must be a jax.experimental.sparse.BCOO or a scipy.sparse matrix, got a dense DynamicJaxprTracer of "
        "shape (3, 3). A scipy.sparse matrix passed as an argument of a jax.jit function arrives like this: "
        "convert it outside jit with jax.experimental.sparse.BCOO.from_scipy_sparse(A), or close over it "
        "instead of passing it")


@pytest.mark.parametrize("kind", ["scipy", "bcoo"])
def test_integer_matrices_are_upcast(kind):
    a = np.array([[4, 1, 0], [1, 3, 0], [0, 0, 2]])
    m = csr(a) if kind == "scipy" else jsparse.BCOO.fromdense(jnp.asarray(a))
    for solver in ("cholmod", "klu", "umfpack"):
        x = quorlan.solve(m, B, solver=solver)
        assert jnp.issubdtype(x.dtype, jnp.floating)
        np.testing.assert_allclose(x, np.linalg.solve(a, B), rtol=1e-6)
    np.testing.assert_allclose(quorlan.lu(m).solve(B), np.linalg.solve(a, B), rtol=1e-6)


def test_x64_off_keeps_a_float64_scipy_matrix():
    # Rounded to float32, A22 - 1 and b2 - 2 would no longer match: x2 would not be 1.
    a = np.array([[1.0, 1.0], [1.0, 1.0 + 3e-7]])
    b = np.array([2.0, 2.0 + 3e-7])
    with jax.enable_x64(False):
        for solver in ("cholmod", "klu", "umfpack"):
            x = quorlan.solve(csr(a), b, solver=solver)
            assert x.dtype == jnp.float32  # JAX's float dtype in this mode, rounded once at the end
            np.testing.assert_allclose(x, [1.0, 1.0], rtol=1e-6)
        z = quorlan.inverse_entries(csr(a))
        assert z.dtype == np.float64  # a SciPy result keeps SciPy's dtype


INT64_CASES = [
    (lambda: quorlan.from_triplets(np.array([1 - 2**32, 1]), [0, 1], [1.0, 1.0], 2),
     "rows[0] = -4294967295 is outside the int32 range of quorlan's indices"),
    (lambda: quorlan.solve(jsparse.BCOO((jnp.ones(2), jnp.array([[1 - 2**32, 0], [1, 1]], jnp.int64)), shape=(2, 2)),
                           jnp.ones(2), solver="klu"),
     "A's row index[0] = -4294967295 is outside the int32 range of quorlan's indices"),
    (lambda: quorlan.lu(jsparse.BCOO((jnp.ones(2), jnp.array([[0, 0], [1, 2**32 + 1]], jnp.int64)), shape=(2, 2))),
     "A's column index[1] = 4294967297 is outside the int32 range of quorlan's indices"),
]


@pytest.mark.parametrize("fn, message", INT64_CASES, ids=["from_triplets", "solve", "lu"])
def test_int64_indices_outside_int32_refused(fn, message):
    with pytest.raises(ValueError) as info:
        fn()
    assert str(info.value) == message


def test_traced_int64_indices_outside_int32_do_not_wrap():
    idx = jnp.array([[1 - 2**32, 0], [1, 1]], jnp.int64)
    solve = jax.jit(lambda idx: quorlan.solve(jsparse.BCOO((jnp.ones(2), idx), shape=(2, 2)), jnp.ones(2), solver="klu"))
    with pytest.raises(jax.errors.JaxRuntimeError, match="INVALID_ARGUMENT: quorlan"):
        solve(idx)


def test_type_hints_resolve():
    for fn in (quorlan.solve, quorlan.logdet, quorlan.inverse_entries, quorlan.updown_solve,
               quorlan.cholesky, quorlan.lu, quorlan.from_triplets, quorlan.LUFactor.solve):
        typing.get_type_hints(fn)


# ----------------------------------------------------------------------------
# LU: refinement and the default solver
# ----------------------------------------------------------------------------

def residual(a, x, b, transpose=False):
    op = a.T if transpose else a
    return np.abs(op @ x - b).max() / (spla.norm(op, np.inf) * np.abs(x).max() + np.abs(b).max())


def convection_diffusion_3d(k=12, peclet=50.0):
    h = 1.0 / (k + 1)
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    c = sp.diags([-1.0, 1.0], [-1, 1], shape=(k, k)) * (h / 2)
    e = sp.identity(k)
    return sp.csc_matrix(sp.kron(sp.kron(t + peclet * c, e), e) + sp.kron(sp.kron(e, t + 0.5 * peclet * c), e)
                         + sp.kron(sp.kron(e, e), t + 0.25 * peclet * c))


@pytest.fixture
def umfpack_auto_strategy():
    """UMFPACK's own strategy choice (the one made without values) for one test."""
    import quorlan_cpp
    import quorlan_ext
    quorlan_ext.set_umfpack_strategy("auto")
    quorlan_cpp.clear_cache()
    yield
    quorlan_ext.set_umfpack_strategy("pattern")
    quorlan_cpp.clear_cache()


@pytest.mark.parametrize("transpose", [False, True])
def test_umfpack_refines_by_default(umfpack_auto_strategy, transpose):
    a = convection_diffusion_3d()
    b = np.random.default_rng(0).normal(size=a.shape[0])
    reference = residual(a, spla.splu(a).solve(b, trans="T" if transpose else "N"), b, transpose)
    bare = residual(a, np.asarray(quorlan.solve(a, b, solver="umfpack", transpose=transpose, refine=False)), b, transpose)
    x = quorlan.solve(a, b, solver="umfpack", transpose=transpose)
    held = quorlan.lu(a).solve(b, transpose=transpose)
    assert bare > 100 * reference  # UMFPACK's threshold pivoting, without refinement
    assert residual(a, np.asarray(x), b, transpose) < 10 * reference
    assert residual(a, np.asarray(held), b, transpose) < 10 * reference
    assert residual(a, np.asarray(quorlan.lu(a).solve(b, transpose=transpose, refine=False)), b, transpose) == pytest.approx(bare, rel=0.5)


@pytest.mark.parametrize("transpose", [False, True])
def test_umfpack_pattern_strategy_needs_no_refinement_here(transpose):
    # The package's strategy from the pattern (symmetric here) pivots on the diagonal.
    a = convection_diffusion_3d()
    b = np.random.default_rng(0).normal(size=a.shape[0])
    reference = residual(a, spla.splu(a).solve(b, trans="T" if transpose else "N"), b, transpose)
    bare = residual(a, np.asarray(quorlan.solve(a, b, solver="umfpack", transpose=transpose, refine=False)), b, transpose)
    assert bare < 10 * reference


def test_refined_solve_keeps_its_derivatives():
    a = csr(GENERAL)
    r, c = a.nonzero()
    v = jnp.asarray(GENERAL[r, c])
    def f(v, refine):
        return jnp.sum(quorlan.solve(quorlan.from_triplets(r, c, v, 3), B, solver="umfpack", refine=refine) ** 2)
    np.testing.assert_allclose(jax.grad(f)(v, True), jax.grad(f)(v, False), rtol=1e-12)
    jv = jax.jvp(lambda v: quorlan.solve(quorlan.from_triplets(r, c, v, 3), B, solver="klu", refine=True), (v,), (jnp.ones_like(v),))
    jv0 = jax.jvp(lambda v: quorlan.solve(quorlan.from_triplets(r, c, v, 3), B, solver="klu", refine=False), (v,), (jnp.ones_like(v),))
    np.testing.assert_allclose(jv[1], jv0[1], rtol=1e-12)


def test_lu_defaults_to_umfpack():
    assert quorlan.lu(csr(GENERAL)).solver == "umfpack"


@pytest.mark.parametrize("solver, refines", [("umfpack", True), ("klu", False)])
def test_refinement_default_is_the_solvers(solver, refines):
    a = convection_diffusion_3d(8)
    b = np.random.default_rng(3).normal(size=a.shape[0])
    x = quorlan.solve(a, b, solver=solver)
    np.testing.assert_array_equal(x, quorlan.solve(a, b, solver=solver, refine=refines))
    f = quorlan.lu(a, solver=solver)
    np.testing.assert_array_equal(f.solve(b), f.solve(b, refine=refines))
    assert not np.array_equal(x, quorlan.solve(a, b, solver=solver, refine=not refines))


# ----------------------------------------------------------------------------
# Error types and inverse entries' kind
# ----------------------------------------------------------------------------

def test_eager_failure_has_one_type_whatever_ran_before():
    f = quorlan.lu(csr(GENERAL))
    f.solve(B)  # succeeds: the eager program is now cached by JAX
    quorlan_cpp.clear_cache()
    for _ in range(2):
        with pytest.raises(jax.errors.JaxRuntimeError) as info:
            f.solve(B)
        assert str(info.value) == "INVALID_ARGUMENT: quorlan(umfpack): stale factor token (slot cleared)"


def test_jax_dispatch_alone_changes_the_type():
    # No quorlan here: a compiled program that failed after it once succeeded raises ValueError
    # (JAX's C++ fast path), the first execution of a program JaxRuntimeError; same text.
    state = {"fail": False}

    def cb(x):
        if state["fail"]:
            raise RuntimeError("boom")
        return x

    shape = jax.ShapeDtypeStruct((2,), jnp.float32)
    ran = jax.jit(lambda x: jax.pure_callback(cb, shape, x))
    ran(jnp.ones(2, jnp.float32))
    state["fail"] = True
    with pytest.raises(ValueError, match="^INTERNAL: CpuCallback error"):
        ran(jnp.ones(2, jnp.float32)).block_until_ready()
    with pytest.raises(jax.errors.JaxRuntimeError, match="^INTERNAL: CpuCallback error"):
        jax.jit(lambda x: jax.pure_callback(cb, shape, x) + 1)(jnp.ones(2, jnp.float32)).block_until_ready()


@pytest.mark.parametrize("kind", ["bcoo", "csr_matrix", "csc_array"])
def test_inverse_entries_come_back_in_the_kind_given(kind):
    m = {"bcoo": lambda: jsparse.BCOO.fromdense(jnp.asarray(SPD)), "csr_matrix": lambda: csr(SPD),
         "csc_array": lambda: sp.csc_array(SPD)}[kind]()
    z, zf = quorlan.inverse_entries(m), quorlan.cholesky(m).inverse_entries()
    assert type(z) is type(zf) is type(m)
    dense = (lambda x: x.todense()) if kind == "bcoo" else (lambda x: x.toarray())
    np.testing.assert_allclose(dense(zf), dense(z), rtol=1e-12)
    np.testing.assert_allclose(dense(z), np.linalg.inv(SPD) * (SPD != 0), rtol=1e-10, atol=1e-14)
    if kind == "bcoo":
        zj = jax.jit(lambda f: f.inverse_entries())(quorlan.cholesky(m))
        assert isinstance(zj, jsparse.BCOO)
    else:
        with pytest.raises(TypeError, match="^inverse entries of a scipy.sparse matrix come back as a scipy.sparse"):
            jax.jit(lambda f: f.inverse_entries())(quorlan.cholesky(m))


def test_export_extra_brings_flatbuffers():
    import pathlib
    import tomllib
    project = tomllib.loads((pathlib.Path(__file__).parent.parent / "pyproject.toml").read_text())["project"]
    assert project["optional-dependencies"]["export"] == ["flatbuffers"]
