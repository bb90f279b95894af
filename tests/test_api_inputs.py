"""Matrices as a JAX user hands them over: BCOO, every SciPy format, triangles, and bad input.

Dense NumPy results are the references. CHOLMOD matrices go in as their upper
triangle, their lower triangle (lower=True) or in full; each form must give
the dense answer of the full symmetric matrix.
"""

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
from jax.experimental import sparse as jsparse

import quorlan
from conftest import random_general, random_spd
from quorlan._solvers import NAMES
from quorlan._solvers import SOLVERS as INFO

N = 7
SOLVERS = list(NAMES)
SCIPY_FORMATS = ["coo", "csr", "csc", "bsr", "lil", "dok", "dia"]


def spd(seed=0):
    return random_spd(N, density=0.3, seed=seed)


def matrix_for(solver, seed=0):
    return spd(seed) if INFO[solver].symmetric else random_general(N, density=0.3, seed=seed)


def bcoo(dense):
    return jsparse.BCOO.fromdense(jnp.asarray(dense))


def rhs(shape, seed=2):
    return np.random.default_rng(seed).standard_normal(shape)


def triangle(dense, part):
    """The part of a symmetric matrix a CHOLMOD user may pass: upper, lower or full."""
    return {"upper": np.triu(dense), "lower": np.tril(dense), "full": dense}[part]


# ----------------------------------------------------------------------------
# Matrix forms
# ----------------------------------------------------------------------------

@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("form", ["bcoo"] + [f"scipy-{f}" for f in SCIPY_FORMATS] + ["scipy-csr_array"])
def test_solve_and_logdet_accept_every_matrix_form(solver, form):
    a = matrix_for(solver)
    if form == "bcoo":
        m = bcoo(a)
    elif form == "scipy-csr_array":
        m = sp.csr_array(a)
    else:
        m = sp.coo_matrix(a).asformat(form.split("-")[1])
    b = rhs((N, 2))
    np.testing.assert_allclose(quorlan.solve(m, b, solver=solver), np.linalg.solve(a, b), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(quorlan.logdet(m, solver=solver), np.linalg.slogdet(a)[1], rtol=1e-12)


@pytest.mark.parametrize("part, lower", [("upper", False), ("full", False), ("lower", True), ("full", True)])
@pytest.mark.parametrize("kind", ["bcoo", "scipy"])
def test_cholmod_triangles(part, lower, kind):
    a = spd()
    given = triangle(a, part)
    m = bcoo(given) if kind == "bcoo" else sp.csr_matrix(given)
    b = rhs((N,))
    np.testing.assert_allclose(quorlan.solve(m, b, lower=lower), np.linalg.solve(a, b), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(quorlan.logdet(m, lower=lower), np.linalg.slogdet(a)[1], rtol=1e-12)
    inv = np.linalg.inv(a)
    z = quorlan.inverse_entries(m, lower=lower)
    if kind == "bcoo":
        assert isinstance(z, jsparse.BCOO) and np.array_equal(z.indices, m.indices)
        np.testing.assert_allclose(z.todense(), np.where(given != 0, inv, 0.0), rtol=1e-10, atol=1e-14)
    else:
        assert isinstance(z, sp.csr_matrix)
        np.testing.assert_allclose(z.toarray(), np.where(given != 0, inv, 0.0), rtol=1e-10, atol=1e-14)


def test_lower_triangle_example_from_a_user():
    # The lower triangle of [[4, 1], [1, 3]]: read as upper it would be diag(4, 3).
    a = quorlan.from_triplets([0, 1, 1], [0, 0, 1], [4.0, 1.0, 3.0], 2)
    b = jnp.array([1.0, 2.0])
    np.testing.assert_allclose(quorlan.solve(a, b, lower=True), [1 / 11, 7 / 11], rtol=1e-14)
    # Read as upper it would silently be diag(4, 3): refused, naming lower=True (tests/test_api_edges.py).
    with pytest.raises(ValueError, match="pass lower=True"):
        quorlan.solve(a, b)


@pytest.mark.filterwarnings("ignore::quorlan.AsymmetryWarning")
def test_the_wrong_triangle_is_ignored():
    a = spd()
    junk = np.tril(rng_matrix(), -1) * 100.0   # large, so a solver that read it would be far off
    b = rhs((N,))
    for given, lower in ((np.triu(a) + junk, False), (np.tril(a) + junk.T, True)):
        np.testing.assert_allclose(quorlan.solve(bcoo(given), b, lower=lower), np.linalg.solve(a, b),
                                   rtol=1e-10, atol=1e-12)


def rng_matrix():
    return np.random.default_rng(5).standard_normal((N, N))


@pytest.mark.parametrize("solver", ["klu", "umfpack"])
def test_lu_takes_the_whole_matrix(solver):
    a = random_general(N, density=0.3, seed=3)
    b = rhs((N,))
    for transpose, want in ((False, np.linalg.solve(a, b)), (True, np.linalg.solve(a.T, b))):
        np.testing.assert_allclose(quorlan.solve(sp.csc_matrix(a), b, solver=solver, transpose=transpose), want,
                                   rtol=1e-10, atol=1e-12)


def test_from_triplets_sums_duplicates_and_works_under_jit():
    rows, cols = np.array([0, 0, 1, 1]), np.array([0, 1, 1, 1])
    f = jax.jit(lambda v: quorlan.solve(quorlan.from_triplets(rows, cols, v, 2), jnp.array([1.0, 2.0])))
    np.testing.assert_allclose(f(jnp.array([4.0, 1.0, 1.0, 2.0])), [1 / 11, 7 / 11], rtol=1e-14)


def test_jit_of_the_public_functions_without_static_arguments():
    a = spd()
    m, b = bcoo(np.triu(a)), rhs((N,))
    np.testing.assert_allclose(jax.jit(quorlan.solve)(m, b), np.linalg.solve(a, b), rtol=1e-10)
    np.testing.assert_allclose(jax.jit(quorlan.logdet)(m), np.linalg.slogdet(a)[1], rtol=1e-12)
    z = jax.jit(quorlan.inverse_entries)(m)
    np.testing.assert_allclose(z.todense(), np.triu(np.linalg.inv(a)) * (np.triu(a) != 0), rtol=1e-10, atol=1e-14)


def test_inverse_entries_keep_the_scipy_kind_and_format():
    a = spd()
    for m in (sp.csc_array(np.triu(a)), sp.coo_matrix(a), sp.lil_matrix(a)):
        z = quorlan.inverse_entries(m)
        assert type(z) is type(m.asformat(m.format))
        np.testing.assert_allclose(z.toarray(), np.where(m.toarray() != 0, np.linalg.inv(a), 0.0),
                                   rtol=1e-10, atol=1e-14)


# ----------------------------------------------------------------------------
# Wrong input, refused while tracing
# ----------------------------------------------------------------------------

def two_by_two(values=(4.0, 1.0, 3.0)):
    return quorlan.from_triplets([0, 0, 1], [0, 1, 1], jnp.asarray(values), 2)


@pytest.mark.parametrize("call, error, message", [
    (lambda: quorlan.solve(two_by_two(), jnp.ones(3)), ValueError, "b has 3 rows but A has order 2"),
    (lambda: quorlan.solve(two_by_two(), jnp.ones((3, 2))), ValueError, "b has 3 rows but A has order 2"),
    (lambda: quorlan.solve(two_by_two(), jnp.ones(())), ValueError, "b must have shape (n,) or (n, k), got ()"),
    (lambda: quorlan.solve(two_by_two(), jnp.ones((2, 2, 2))), ValueError,
     "b must have shape (n,) or (n, k), got (2, 2, 2)"),
    (lambda: quorlan.solve(two_by_two(), jnp.ones(2), transpose="C"), ValueError,
     "transpose must be False, True, 'N', 'T' or 'H', got 'C'"),
    (lambda: quorlan.solve(sp.csr_matrix(np.ones((2, 3))), jnp.ones(2), solver="klu"), ValueError,
     "A must be square, got shape (2, 3)"),
    (lambda: quorlan.logdet(jsparse.BCOO.fromdense(jnp.ones((2, 3))), solver="umfpack"), ValueError,
     "A must be square, got shape (2, 3)"),
    (lambda: quorlan.logdet(jsparse.BCOO.fromdense(jnp.ones((2, 2, 2)), n_batch=1)), ValueError,
     "A must be a BCOO without batch or dense dimensions, got n_batch=1, n_dense=0; map over a batch with jax.vmap"),
    (lambda: quorlan.updown_solve(jsparse.BCOO.fromdense(jnp.eye(2, dtype=jnp.complex64)), jnp.ones((2, 1)),
                                  jnp.ones(2)), TypeError,
     "quorlan: updown_solve takes real values only, got complex64; complex matrices have solve, logdet, "
     "inverse_entries, cholesky and lu"),
    (lambda: quorlan.solve(np.eye(2), jnp.ones(2)), TypeError,
     "A must be a jax.experimental.sparse.BCOO or a scipy.sparse matrix, got ndarray; "
     "quorlan.from_triplets builds one from triplets"),
    (lambda: quorlan.solve(two_by_two(), jnp.ones(2), solver="lapack"), ValueError,
     "solver must be one of 'cholmod', 'klu', 'umfpack'; got 'lapack'"),
    (lambda: quorlan.from_triplets([0, 1], [0, 1], [1.0], 2), ValueError,
     "rows, cols and values must have the same length, got 2, 2 and 1"),
    (lambda: quorlan.from_triplets([0.0], [0], [1.0], 1), TypeError, "rows must be an integer array, got float64"),
    (lambda: quorlan.from_triplets([0], [0], [1.0], 1.5), TypeError, "n must be a Python integer, got 1.5"),
], ids=lambda x: x if isinstance(x, str) else None)
def test_wrong_input_is_refused_with_its_sizes(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("transform, b", [(jax.jit, jnp.ones(101)), (jax.vmap, jnp.ones((3, 101)))],
                         ids=["jit", "vmap"])
def test_wrong_length_is_refused_under_jit_and_vmap(transform, b):
    a = sp.identity(100, format="csr")
    with pytest.raises(ValueError) as info:
        transform(lambda b: quorlan.solve(a, b))(b)
    assert str(info.value) == "b has 101 rows but A has order 100"
