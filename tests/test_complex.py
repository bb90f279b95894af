"""Complex matrices and right-hand sides: solves with A, A.', A^H, log-determinants, inverse entries.

Oracles are dense NumPy results. CHOLMOD takes Hermitian positive definite
matrices (one triangle), KLU and UMFPACK general complex ones.
"""

import concurrent.futures
import re
import warnings

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
from jax.experimental import sparse as jsparse
from jax.test_util import check_grads

import quorlan
import quorlan_cpp
import quorlan_ext
from conftest import INVALID, expect_error

N = 7
LU = ("klu", "umfpack")
SYSTEMS = {"N": lambda a: a, "T": lambda a: a.T, "H": lambda a: a.conj().T}


def _rng(seed=0):
    return np.random.default_rng(seed)


def hermitian(n=N, seed=0):
    m = _rng(seed).standard_normal((n, n)) + 1j * _rng(seed + 1).standard_normal((n, n))
    a = m @ m.conj().T + n * np.eye(n)
    a = (a + a.conj().T) / 2
    a[np.abs(a) < 0.8 * np.abs(a).mean()] = 0  # sparse, still positive definite (diagonally heavy)
    a = (a + a.conj().T) / 2 + n * np.eye(n)
    return a


def general(n=N, seed=0):
    """A sparse complex matrix whose zero diagonal needs pivoting (permutation signs count in det)."""
    r = _rng(seed)
    a = (r.standard_normal((n, n)) + 1j * r.standard_normal((n, n))) * (r.random((n, n)) < 0.5)
    a += np.roll(np.eye(n), 1, axis=1) * (3 + 1j)  # a cycle keeps it nonsingular without the diagonal
    np.fill_diagonal(a, 0)
    return a


def matrix_for(solver, seed=0):
    return hermitian(seed=seed) if solver == "cholmod" else general(seed=seed)


def given(dense, solver, form):
    """The matrix as the solver takes it: CHOLMOD's upper triangle, a general matrix whole."""
    kept = np.triu(dense) if solver == "cholmod" else dense
    if form == "bcoo":
        return jsparse.BCOO.fromdense(jnp.asarray(kept))
    return sp.csr_matrix(kept)


def rhs(shape, seed=3):
    r = _rng(seed)
    return r.standard_normal(shape) + 1j * r.standard_normal(shape)


def rows_cols(a):
    return tuple(np.asarray(a.indices).T)


# ----------------------------------------------------------------------------
# Solves against dense oracles
# ----------------------------------------------------------------------------

@pytest.mark.parametrize("solver", ["cholmod", *LU])
@pytest.mark.parametrize("system", ["N", "T", "H"])
@pytest.mark.parametrize("form", ["bcoo", "scipy"])
@pytest.mark.parametrize("shape", [(N,), (N, 3)], ids=["vector", "block"])
def test_solve_matches_dense(solver, system, form, shape):
    a = matrix_for(solver)
    b = rhs(shape)
    x = quorlan.solve(given(a, solver, form), b, solver=solver, transpose=system)
    assert x.dtype == jnp.complex128 and x.shape == shape
    np.testing.assert_allclose(np.asarray(x), np.linalg.solve(SYSTEMS[system](a), b), rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("solver", ["cholmod", *LU])
@pytest.mark.parametrize("system", ["N", "T", "H"])
def test_real_matrix_with_complex_rhs(solver, system):
    a = np.real(hermitian()) if solver == "cholmod" else np.real(general()) + np.eye(N)
    b = rhs((N, 2))
    x = quorlan.solve(given(a, solver, "scipy"), b, solver=solver, transpose=system)
    assert x.dtype == jnp.complex128
    np.testing.assert_allclose(np.asarray(x), np.linalg.solve(SYSTEMS[system](a), b), rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("transpose, system", [(False, "N"), (True, "T"), (1, "T"), (np.True_, "T"), ("N", "N"),
                                               ("T", "T"), ("H", "H")])
def test_transpose_spellings(transpose, system):
    a = general()
    x = quorlan.solve(sp.csc_matrix(a), np.ones(N), solver="klu", transpose=transpose)
    np.testing.assert_allclose(np.asarray(x), np.linalg.solve(SYSTEMS[system](a), np.ones(N)), rtol=1e-10)


def test_transpose_H_of_a_real_matrix_is_its_transpose():
    a = np.real(general()) + np.eye(N)
    x = quorlan.solve(sp.csc_matrix(a), np.ones(N), solver="umfpack", transpose="H")
    assert x.dtype == jnp.float64
    np.testing.assert_allclose(np.asarray(x), np.linalg.solve(a.T, np.ones(N)), rtol=1e-10)


# ----------------------------------------------------------------------------
# Log-determinants and inverse entries
# ----------------------------------------------------------------------------

@pytest.mark.parametrize("seed", [0, 1, 2])
def test_cholmod_logdet_is_real(seed):
    a = hermitian(seed=seed)
    ld = quorlan.logdet(given(a, "cholmod", "scipy"))
    assert ld.dtype == jnp.float64
    np.testing.assert_allclose(float(ld), np.linalg.slogdet(a)[1], rtol=1e-12)


@pytest.mark.parametrize("solver", LU)
@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_lu_logdet_is_slogdet(solver, seed):
    a = general(seed=seed)
    sign, logabsdet = quorlan.logdet(given(a, solver, "bcoo"), solver=solver)
    want = np.linalg.slogdet(a)
    assert sign.dtype == jnp.complex128 and logabsdet.dtype == jnp.float64
    np.testing.assert_allclose(complex(sign), want[0], rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(float(logabsdet), want[1], rtol=1e-12)


@pytest.mark.parametrize("form", ["bcoo", "scipy"])
def test_inverse_entries_of_a_hermitian_matrix(form):
    a = hermitian()
    z = quorlan.inverse_entries(given(a, "cholmod", form))
    if form == "scipy":
        z = z.tocoo()
    rows, cols = (z.row, z.col) if form == "scipy" else rows_cols(z)
    assert np.iscomplexobj(z.data)
    np.testing.assert_allclose(np.asarray(z.data), np.linalg.inv(a)[rows, cols], rtol=1e-10, atol=1e-14)


# ----------------------------------------------------------------------------
# Hermitian input for CHOLMOD
# ----------------------------------------------------------------------------

def test_cholmod_reads_the_upper_triangle_and_the_real_diagonal():
    a = hermitian()
    noisy = np.triu(a) + np.tril(rhs((N, N)), -1) + 1j * np.diag(_rng(9).standard_normal(N))
    b = rhs(N)
    with pytest.warns(quorlan.AsymmetryWarning):
        x = quorlan.solve(jsparse.BCOO.fromdense(jnp.asarray(noisy)), b)
    np.testing.assert_allclose(np.asarray(x), np.linalg.solve(a, b), rtol=1e-10)


@pytest.mark.parametrize("form", ["bcoo", "scipy"])
def test_hermitian_matrix_given_by_its_lower_triangle(form):
    a = hermitian()
    lower = jsparse.BCOO.fromdense(jnp.asarray(np.tril(a))) if form == "bcoo" else sp.csr_matrix(np.tril(a))
    b = rhs(N)
    np.testing.assert_allclose(np.asarray(quorlan.solve(lower, b, lower=True)), np.linalg.solve(a, b), rtol=1e-10)
    np.testing.assert_allclose(float(quorlan.logdet(lower, lower=True)), np.linalg.slogdet(a)[1], rtol=1e-12)


@pytest.mark.parametrize("solver", ["cholmod", *LU])
def test_vmap_of_logdet_is_one_batched_call(solver):
    dense = matrix_for(solver)
    a = given(dense, solver, "bcoo")
    values = jnp.stack([a.data, 2 * a.data])

    def ld(v):
        out = quorlan.logdet(jsparse.BCOO((v, a.indices), shape=a.shape), solver=solver)
        return out if solver == "cholmod" else out[1]

    got = jax.jit(jax.vmap(ld))(values)
    np.testing.assert_allclose(np.asarray(got), [np.linalg.slogdet(dense)[1], np.linalg.slogdet(2 * dense)[1]],
                               rtol=1e-12)
    prefix = {"cholmod": "", "klu": "lu_", "umfpack": "umf_"}[solver]
    assert f"quorlan_{prefix}logdet_pairs_batched_c128" in _targets(jax.vmap(ld), values)


def test_non_hermitian_full_matrix_warns():
    a = hermitian()
    a[0, 1] += 1.0  # no longer the conjugate of a[1, 0]
    with pytest.warns(quorlan.AsymmetryWarning):
        quorlan.solve(sp.csr_matrix(a), np.ones(N))


def test_full_hermitian_matrix_does_not_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        quorlan.solve(sp.csr_matrix(hermitian()), np.ones(N))


def test_not_positive_definite_complex_matrix_fails():
    a = hermitian()
    a[2, 2] = -50.0
    with pytest.raises(jax.errors.JaxRuntimeError, match=re.escape("quorlan: matrix is not positive definite")):
        quorlan.solve(given(a, "cholmod", "scipy"), np.ones(N))


# ----------------------------------------------------------------------------
# jit, vmap and derivatives
# ----------------------------------------------------------------------------

def _solve_fn(a, solver, system):
    indices = a.indices

    def f(values, b):
        return quorlan.solve(jsparse.BCOO((values, indices), shape=a.shape), b, solver=solver, transpose=system)

    return f


def _targets(fn, *args):
    return set(re.findall(r"quorlan_\w+", jax.jit(fn).lower(*args).as_text()))


@pytest.mark.parametrize("solver", ["cholmod", *LU])
@pytest.mark.parametrize("system", ["N", "H"])
def test_vmap_over_values_is_one_batched_call(solver, system):
    dense = matrix_for(solver)
    a = given(dense, solver, "bcoo")
    scales = np.array([1.0, 1.5 - 0.5j, 2.0]) if solver != "cholmod" else np.array([1.0, 1.5, 2.0])
    values = jnp.stack([a.data * s for s in scales])
    b = rhs((3, N))
    f = jax.vmap(_solve_fn(a, solver, system))
    x = jax.jit(f)(values, b)
    for i, s in enumerate(scales):
        np.testing.assert_allclose(np.asarray(x[i]), np.linalg.solve(SYSTEMS[system](dense * s), b[i]), rtol=1e-10)
    prefix = {"cholmod": "", "klu": "lu_", "umfpack": "umf_"}[solver]
    assert f"quorlan_{prefix}solve_pairs_batched_c128" in _targets(f, values, b)


@pytest.mark.parametrize("solver", ["cholmod", *LU])
def test_vmap_over_rhs_solves_columns(solver):
    dense = matrix_for(solver)
    a = given(dense, solver, "bcoo")
    b = rhs((4, N))
    x = jax.vmap(_solve_fn(a, solver, "N"), (None, 0))(a.data, b)
    np.testing.assert_allclose(np.asarray(x), np.linalg.solve(dense, b.T).T, rtol=1e-10)


@pytest.mark.parametrize("solver", LU)
@pytest.mark.parametrize("system", ["N", "T", "H"])
def test_holomorphic_derivatives(solver, system):
    a = given(general(), solver, "bcoo")
    check_grads(_solve_fn(a, solver, system), (a.data, jnp.asarray(rhs(N))), order=2, modes=["fwd", "rev"],
                atol=1e-6, rtol=1e-6)


@pytest.mark.parametrize("solver", ["cholmod", *LU])
@pytest.mark.parametrize("system", ["N", "T", "H"])
def test_real_loss_of_complex_inputs(solver, system):
    a = given(matrix_for(solver), solver, "bcoo")
    f = _solve_fn(a, solver, system)

    def loss(values, b):
        return jnp.sum(jnp.abs(f(values, b)) ** 2)

    check_grads(loss, (a.data, jnp.asarray(rhs(N))), order=1, modes=["fwd", "rev"], atol=1e-6, rtol=1e-6)


def test_real_loss_gradient_matches_dense_jax():
    """jax.grad through quorlan equals jax.grad through jnp.linalg.solve of the same Hermitian matrix."""
    dense = hermitian()
    a = given(dense, "cholmod", "bcoo")
    rows, cols = rows_cols(a)
    b = jnp.asarray(rhs(N))

    def dense_of(values):
        upper = jnp.zeros((N, N), values.dtype).at[rows, cols].add(values)
        diag = jnp.diag(jnp.real(jnp.diag(upper)).astype(values.dtype))
        strict = jnp.triu(upper, 1)
        return strict + jnp.conj(strict).T + diag

    def loss_quorlan(values):
        return jnp.sum(jnp.abs(_solve_fn(a, "cholmod", "N")(values, b)) ** 2)

    def loss_dense(values):
        return jnp.sum(jnp.abs(jnp.linalg.solve(dense_of(values), b)) ** 2)

    np.testing.assert_allclose(np.asarray(jax.grad(loss_quorlan)(a.data)), np.asarray(jax.grad(loss_dense)(a.data)),
                               rtol=1e-8, atol=1e-12)


def test_cholmod_logdet_gradient():
    a = given(hermitian(), "cholmod", "bcoo")

    def ld(values):
        return quorlan.logdet(jsparse.BCOO((values, a.indices), shape=a.shape))

    check_grads(ld, (a.data,), order=1, modes=["fwd", "rev"], atol=1e-6, rtol=1e-6)


@pytest.mark.parametrize("solver", LU)
def test_lu_logdet_gradient_is_refused(solver):
    a = given(general(), solver, "bcoo")

    def ld(values):
        return quorlan.logdet(jsparse.BCOO((values, a.indices), shape=a.shape), solver=solver)[1]

    with pytest.raises(NotImplementedError, match=f"the gradient of logdet needs solver='cholmod', not '{solver}'"):
        jax.grad(ld, holomorphic=False)(jnp.real(a.data))


# ----------------------------------------------------------------------------
# One analysis for real and complex values; threads
# ----------------------------------------------------------------------------

def _real_twin(a, solver):
    """The real parts of `a`'s values on its pattern (positive definite again for CHOLMOD), and its dense matrix."""
    real = a.copy()
    real.data = np.real(real.data).copy()
    dense = real.toarray()
    return real, (dense + np.triu(dense, 1).T if solver == "cholmod" else dense)


@pytest.mark.parametrize("solver", ["cholmod", *LU])
def test_complex_values_reuse_the_real_analysis(solver):
    quorlan_cpp.clear_cache()
    a = given(matrix_for(solver, seed=5), solver, "scipy")
    quorlan.solve(a, np.ones(N), solver=solver)  # complex: analyses the pattern once
    analysed = quorlan_cpp.cache_size()
    real, dense = _real_twin(a, solver)
    x = quorlan.solve(real, np.ones(N), solver=solver)
    assert quorlan_cpp.cache_size() == analysed
    np.testing.assert_allclose(np.asarray(x), np.linalg.solve(dense, np.ones(N)), rtol=1e-9)


@pytest.mark.parametrize("solver", ["cholmod", *LU])
def test_threads_solve_complex_and_real_on_one_pattern(solver):
    quorlan_cpp.clear_cache()
    dense = matrix_for(solver, seed=7)
    complex_a = given(dense, solver, "scipy")
    real_a, real_dense = _real_twin(complex_a, solver)
    cases = [(complex_a, dense, rhs(N, s)) for s in range(8)] + [(real_a, real_dense, np.real(rhs(N, s)))
                                                                 for s in range(8)]

    def run(case):
        a, d, b = case
        return np.abs(np.asarray(quorlan.solve(a, b, solver=solver)) - np.linalg.solve(d, b)).max()

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        errors = list(pool.map(run, cases * 4))
    assert max(errors) < 1e-9


# ----------------------------------------------------------------------------
# Factor objects
# ----------------------------------------------------------------------------

def factor_of(a, solver):
    return quorlan.cholesky(a) if solver == "cholmod" else quorlan.lu(a, solver=solver)


@pytest.mark.parametrize("solver", ["cholmod", *LU])
@pytest.mark.parametrize("system", ["N", "T", "H"])
@pytest.mark.parametrize("made", ["eager", "jit"])
def test_held_factor_solves(solver, system, made):
    dense = matrix_for(solver)
    a = given(dense, solver, "bcoo")
    f = factor_of(a, solver) if made == "eager" else jax.jit(lambda a: factor_of(a, solver))(a)
    b = rhs((N, 2))
    if solver == "cholmod":
        x = f.solve(b) if system in "NH" else jnp.conj(f.solve(jnp.conj(b)))
    else:
        x = f.solve(b, transpose=system)
    np.testing.assert_allclose(np.asarray(x), np.linalg.solve(SYSTEMS[system](dense), b), rtol=1e-10)
    np.testing.assert_allclose(np.asarray(jax.vmap(f.solve)(b.T)), np.linalg.solve(dense, b).T, rtol=1e-10)


@pytest.mark.parametrize("solver", ["cholmod", *LU])
def test_held_factor_logdet_and_release(solver):
    dense = matrix_for(solver, seed=2)
    f = factor_of(given(dense, solver, "scipy"), solver)
    assert quorlan.cache_info()[solver]["held"] >= 1
    want = np.linalg.slogdet(dense)
    if solver == "cholmod":
        np.testing.assert_allclose(float(f.logdet()), want[1], rtol=1e-12)
    else:
        sign, logabsdet = f.logdet()
        np.testing.assert_allclose(complex(sign), want[0], rtol=1e-10)
        np.testing.assert_allclose(float(logabsdet), want[1], rtol=1e-12)
    f.release()
    assert quorlan.cache_info()[solver]["held"] == 0


def test_cholesky_factor_systems_compose_to_the_inverse():
    dense = hermitian()
    f = quorlan.cholesky(given(dense, "cholmod", "scipy"))
    b = rhs(N)
    x = b
    for system in ("P", "L", "D", "Lt", "Pt"):
        x = f.solve(x, system=system)
    np.testing.assert_allclose(np.asarray(x), np.linalg.solve(dense, b), rtol=1e-10)
    z = f.inverse_entries().tocoo()
    np.testing.assert_allclose(z.data, np.linalg.inv(dense)[z.row, z.col], rtol=1e-10, atol=1e-14)


def test_real_factor_solves_a_complex_rhs():
    dense = np.real(hermitian())
    f = quorlan.cholesky(sp.csr_matrix(np.triu(dense)))
    b = rhs((N, 2))
    np.testing.assert_allclose(np.asarray(f.solve(b)), np.linalg.solve(dense, b), rtol=1e-10)


@pytest.mark.parametrize("solver", LU)
def test_held_factor_derivatives(solver):
    a = given(general(), solver, "bcoo")

    def f(values, b):
        return quorlan.lu(jsparse.BCOO((values, a.indices), shape=a.shape), solver=solver).solve(b, transpose="H")

    check_grads(f, (a.data, jnp.asarray(rhs(N))), order=1, modes=["fwd", "rev"], atol=1e-6, rtol=1e-6)


# ----------------------------------------------------------------------------
# complex64 with x64 off
# ----------------------------------------------------------------------------

@pytest.mark.parametrize("solver", ["cholmod", *LU])
def test_complex64_with_x64_off(solver):
    dense = matrix_for(solver).astype(np.complex64)
    with jax.enable_x64(False):
        a = given(dense, solver, "bcoo")
        b = jnp.asarray(rhs(N).astype(np.complex64))
        x = quorlan.solve(a, b, solver=solver, transpose="H")
        ld = quorlan.logdet(a, solver=solver)
    assert x.dtype == jnp.complex64
    np.testing.assert_allclose(np.asarray(x), np.linalg.solve(SYSTEMS["H"](dense.astype(complex)), np.asarray(b)),
                               rtol=1e-4, atol=1e-5)
    want = np.linalg.slogdet(dense.astype(complex))
    if solver == "cholmod":
        assert ld.dtype == jnp.float32
        np.testing.assert_allclose(float(ld), want[1], rtol=1e-5)
    else:
        assert ld[0].dtype == jnp.complex64 and ld[1].dtype == jnp.float32
        np.testing.assert_allclose(complex(ld[0]), want[0], rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("solver", ["cholmod", *LU])
def test_complex64_factor_with_x64_off(solver):
    dense = matrix_for(solver).astype(np.complex64)
    with jax.enable_x64(False):
        a = given(dense, solver, "bcoo")
        f = factor_of(a, solver)
        x = f.solve(jnp.ones(N, jnp.complex64))
        f.release()
    assert x.dtype == jnp.complex64
    np.testing.assert_allclose(np.asarray(x), np.linalg.solve(dense.astype(complex), np.ones(N)), rtol=1e-4,
                               atol=1e-5)


def test_complex128_scipy_matrix_with_x64_off_works_in_complex128():
    dense = general()
    with jax.enable_x64(False):
        x = quorlan.solve(sp.csc_matrix(dense), np.ones(N), solver="klu")
    assert x.dtype == jnp.complex64
    np.testing.assert_allclose(np.asarray(x), np.linalg.solve(dense, np.ones(N)).astype(np.complex64), rtol=1e-6)


# ----------------------------------------------------------------------------
# Errors
# ----------------------------------------------------------------------------

def test_real_only_paths_refuse_complex_values():
    a = given(hermitian(), "cholmod", "scipy")
    with pytest.raises(TypeError) as info:
        quorlan.updown_solve(a, np.ones((N, 1)), np.ones(N))
    assert str(info.value) == ("quorlan: updown_solve takes real values only, got complex128; complex matrices "
                               "have solve, logdet, inverse_entries, cholesky and lu")


@pytest.mark.parametrize("transpose", ["X", "h", "C", ""])
def test_bad_transpose_is_refused(transpose):
    with pytest.raises(ValueError) as info:
        quorlan.solve(sp.csc_matrix(general()), np.ones(N), solver="klu", transpose=transpose)
    assert str(info.value) == f"transpose must be False, True, 'N', 'T' or 'H', got {transpose!r}"


@pytest.mark.parametrize("op, prefix", [("lu_solve_c128", "quorlan(klu): "), ("umf_solve_c128", "quorlan(umfpack): ")])
def test_complex_targets_refuse_an_unknown_system(op, prefix):
    a = sp.coo_matrix(general())
    call = jax.ffi.ffi_call(quorlan.target_name(op), jax.ShapeDtypeStruct((N,), jnp.complex128))
    expect_error(INVALID, prefix + "trans must be 0 (A), 1 (transpose) or 2 (conjugate transpose), got 3",
                 lambda: call(a.row.astype(np.int32), a.col.astype(np.int32), a.data, jnp.ones(N, jnp.complex128),
                              trans=np.int64(3)))


@pytest.mark.parametrize("solver", ["cholmod", *LU])
def test_non_finite_complex_value_is_named(solver):
    dense = matrix_for(solver)
    a = given(dense, solver, "bcoo")
    bad = a.data.at[1].set(complex(1.0, np.inf))
    r, c = np.asarray(a.indices[1])
    prefix = {"cholmod": "quorlan: ", "klu": "quorlan(klu): ", "umfpack": "quorlan(umfpack): "}[solver]
    with pytest.raises(jax.errors.JaxRuntimeError) as info:
        quorlan.solve(jsparse.BCOO((bad, a.indices), shape=a.shape), jnp.ones(N), solver=solver)
    assert str(info.value) == (f"INTERNAL: {prefix}matrix has a non-finite value (NaN or Inf) at row {r}, "
                               f"column {c}")


@pytest.mark.parametrize("solver", LU)
def test_singular_complex_matrix_fails(solver):
    a = general()
    a[:, 2] = 0
    a[3, 2] = 1e-300  # stored, so the column is in the pattern; the matrix is singular in double precision
    a[:, 3] = 0
    a[4, 3] = 1e-300
    with pytest.raises(jax.errors.JaxRuntimeError, match="singular"):
        quorlan.solve(sp.csc_matrix(a) * 1e-300, np.ones(N), solver=solver)


@pytest.mark.parametrize("prefix, name", [("", "quorlan: "), ("lu_", "quorlan(klu): "), ("umf_", "quorlan(umfpack): ")])
def test_tokens_of_complex_factors_mean_nothing_to_the_real_targets(prefix, name):
    dense = hermitian() if prefix == "" else general()
    m = sp.coo_matrix(np.triu(dense) if prefix == "" else dense)
    make = jax.ffi.ffi_call(quorlan.target_name(prefix + "factor_c128"), jax.ShapeDtypeStruct((2,), jnp.int64))
    token = make(m.row.astype(np.int32), m.col.astype(np.int32), m.data, n=np.int64(N))
    real_solve = jax.ffi.ffi_call(quorlan.target_name(prefix + "solve_factor_f64"),
                                  jax.ShapeDtypeStruct((N,), jnp.float64))
    attribute = {"mode" if prefix == "" else "trans": np.int64(0)}
    stale = "stale factor token (factor cleared)" if prefix == "" else "stale factor token (slot cleared)"
    try:
        expect_error(INVALID, name + stale, lambda: real_solve(token, jnp.ones(N), **attribute))
    finally:
        assert quorlan_ext.release_factor({"": "cholmod", "lu_": "klu", "umf_": "umfpack"}[prefix], int(token[0]))
