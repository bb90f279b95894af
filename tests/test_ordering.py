"""ordering=: the fill-reducing ordering chosen per call, for the three solvers.

Results are checked against dense NumPy; the exported permutations show the
ordering was used; each ordering is its own analysis in the pattern cache.
"""

import functools

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
from jax.experimental import sparse as jsparse

import quorlan
from conftest import INVALID, expect_error, ffi, i64, poisson_2d, random_general

NAMED = {
    "cholmod": ["default", "natural", "amd", "metis", "nesdis"],
    "klu": ["default", "natural", "amd", "colamd"],
    "umfpack": ["default", "natural", "amd", "colamd", "metis"],
}
CASES = [(s, o) for s, names in NAMED.items() for o in names]


def tridiagonal(n):
    return sp.diags_array([np.full(n - 1, -1.0), np.full(n, 2.0), np.full(n - 1, -1.0)],
                          offsets=[-1, 0, 1]).tocsc()


def matrix_for(solver):
    if solver == "cholmod":
        return poisson_2d(5)
    return sp.csc_array(random_general(25, density=0.15, seed=4))


def column_order(solver, A, ordering):
    """The order the factorization used: CHOLMOD's p, the LU solvers' Q (splu's perm_c inverted)."""
    if solver == "cholmod":
        return quorlan.cholesky(A, ordering=ordering).P()
    return np.argsort(quorlan.lu(A, solver=solver, ordering=ordering).perm_c)


@pytest.mark.parametrize("solver,ordering", CASES)
def test_results_match_dense_with_every_ordering(solver, ordering):
    A = matrix_for(solver)
    a, b = A.toarray(), np.linspace(1.0, 2.0, A.shape[0])
    np.testing.assert_allclose(quorlan.solve(A, b, solver=solver, ordering=ordering), np.linalg.solve(a, b),
                               rtol=1e-10)
    np.testing.assert_allclose(quorlan.logdet(A, solver=solver, ordering=ordering), np.linalg.slogdet(a)[1],
                               rtol=1e-12)
    if solver == "cholmod":
        f = quorlan.cholesky(A, ordering=ordering)
        z = quorlan.inverse_entries(A, ordering=ordering)
        np.testing.assert_allclose(z.toarray(), np.where(a != 0, np.linalg.inv(a), 0.0), atol=1e-12)
    else:
        f = quorlan.lu(A, solver=solver, ordering=ordering)
    np.testing.assert_allclose(f.solve(b), np.linalg.solve(a, b), rtol=1e-10)


@pytest.mark.parametrize("solver", list(NAMED))
@pytest.mark.parametrize("which", ["natural", "permutation"])
def test_exported_order_is_the_one_asked_for(solver, which, factor_kind):
    A = matrix_for(solver)
    n = A.shape[0]
    want = np.arange(n) if which == "natural" else np.random.default_rng(7).permutation(n)
    ordering = "natural" if which == "natural" else want
    np.testing.assert_array_equal(column_order(solver, A, ordering), want)


def test_natural_tridiagonal_factor_is_the_hand_bidiagonal(factor_kind):
    # T = tridiag(-1, 2, -1): pivots d_k = (k + 1) / k, L_kk = sqrt(d_k), L_k+1,k = -1 / sqrt(d_k).
    n = 8
    k = np.arange(1, n + 1)
    d = (k + 1) / k
    f = quorlan.cholesky(tridiagonal(n), ordering="natural")
    want = np.diag(np.sqrt(d)) + np.diag(-1.0 / np.sqrt(d[:-1]), -1)
    np.testing.assert_allclose(f.L().toarray(), want, rtol=1e-14, atol=1e-15)
    L, D = f.L_D()
    np.testing.assert_allclose(D.diagonal(), d, rtol=1e-14)
    np.testing.assert_allclose(L.toarray(), np.eye(n) + np.diag(-1.0 / d[:-1], -1), rtol=1e-14)


@pytest.mark.parametrize("solver", ["klu", "umfpack"])
def test_natural_tridiagonal_lu_is_bidiagonal(solver):
    # Diagonally dominant: no row pivoting, so L and U are bidiagonal with the hand pivots
    # of the row-scaled matrix.
    n = 8
    A = tridiagonal(n) + sp.eye_array(n, format="csc")
    t = quorlan.lu(A, solver=solver, ordering="natural").factors()
    np.testing.assert_array_equal(t.perm_r, np.arange(n))
    np.testing.assert_array_equal(t.perm_c, np.arange(n))
    assert t.L.nnz == t.U.nnz == 2 * n - 1
    scaled = (t.R @ A).toarray()
    u = np.empty(n)
    u[0] = scaled[0, 0]
    for i in range(1, n):
        u[i] = scaled[i, i] - scaled[i, i - 1] / u[i - 1] * scaled[i - 1, i]
    np.testing.assert_allclose(t.U.diagonal(), u, rtol=1e-14)


@pytest.mark.parametrize("solver", list(NAMED))
def test_each_ordering_is_an_analysis_of_its_own(solver):
    # A pattern no other test uses: a tridiagonal of an order of its own.
    n = {"cholmod": 31, "klu": 32, "umfpack": 33}[solver]
    A, b = tridiagonal(n) + sp.eye_array(n, format="csc"), np.ones(n)
    # Eager calls return before the device has run them: the counts are read after.
    analyses = lambda: quorlan.cache_info()[solver]["analyses"]  # noqa: E731
    solve = lambda **kw: jax.block_until_ready(quorlan.solve(A, b, solver=solver, **kw))  # noqa: E731
    start = analyses()
    solve()
    solve(ordering="default")
    assert analyses() == start + 1  # the default is today's key
    solve(ordering="natural")
    solve(ordering="amd")
    solve(ordering=tuple(range(n)))
    assert analyses() == start + 4
    solve(ordering="natural")
    jax.block_until_ready(quorlan.logdet(A, solver=solver, ordering=np.arange(n)))
    assert analyses() == start + 4


def test_default_calls_the_plain_targets():
    A = jsparse.BCOO.from_scipy_sparse(poisson_2d(3))
    b = jnp.ones(9)
    plain = jax.jit(quorlan.solve).lower(A, b).as_text()
    ordered = jax.jit(functools.partial(quorlan.solve, ordering="amd")).lower(A, b).as_text()
    # The default keeps a BCOO's own index-array target; an ordering takes the ordered twin.
    assert "quorlan_solve_pairs_f64" in plain and "_ordered" not in plain
    assert "quorlan_solve_ordered_f64" in ordered and "_pairs" not in ordered


@pytest.mark.parametrize("solver", list(NAMED))
def test_ordering_under_jit_and_vmap(solver):
    A = matrix_for(solver)
    a, n = A.toarray(), A.shape[0]
    B = jsparse.BCOO.from_scipy_sparse(A)
    perm = tuple(np.random.default_rng(2).permutation(n).tolist())
    values = jnp.stack([B.data, 2.0 * B.data])
    b = jnp.linspace(1.0, 2.0, n)

    def solve(v, rhs):
        return quorlan.solve(jsparse.BCOO((v, B.indices), shape=B.shape), rhs, solver=solver, ordering=perm)

    x = jax.jit(jax.vmap(solve, (0, None)))(values, b)
    np.testing.assert_allclose(x[1], np.linalg.solve(2 * a, b), rtol=1e-10)
    xs = jax.vmap(solve, (None, 0))(B.data, jnp.stack([b, 2 * b]))
    np.testing.assert_allclose(xs[1], np.linalg.solve(a, 2 * b), rtol=1e-10)
    ld = jax.jit(jax.vmap(lambda v: quorlan.logdet(jsparse.BCOO((v, B.indices), shape=B.shape), solver=solver,
                                                   ordering="natural")))(values)
    np.testing.assert_allclose(ld, [np.linalg.slogdet(a)[1], np.linalg.slogdet(2 * a)[1]], rtol=1e-12)
    f = jax.jit(lambda B: (quorlan.cholesky(B, ordering=perm) if solver == "cholmod"
                           else quorlan.lu(B, solver=solver, ordering=perm)))(B)
    np.testing.assert_allclose(f.solve(b), np.linalg.solve(a, b), rtol=1e-10)
    assert f.ordering == perm


@pytest.mark.parametrize("solver", list(NAMED))
def test_derivatives_do_not_depend_on_the_ordering(solver):
    A = matrix_for(solver)
    B = jsparse.BCOO.from_scipy_sparse(A)
    b = jnp.linspace(1.0, 2.0, A.shape[0])

    def loss(v, ordering):
        x = quorlan.solve(jsparse.BCOO((v, B.indices), shape=B.shape), b, solver=solver, ordering=ordering)
        return jnp.sum(x ** 2)

    g0 = jax.grad(loss)(B.data, "default")
    g1 = jax.grad(loss)(B.data, "natural")
    np.testing.assert_allclose(g1, g0, rtol=1e-9)
    t0 = jax.jvp(lambda v: loss(v, "default"), (B.data,), (jnp.ones_like(B.data),))[1]
    t1 = jax.jvp(lambda v: loss(v, "amd"), (B.data,), (jnp.ones_like(B.data),))[1]
    np.testing.assert_allclose(t1, t0, rtol=1e-9)
    if solver == "cholmod":
        ld = lambda v, o: quorlan.logdet(jsparse.BCOO((v, B.indices), shape=B.shape), ordering=o)  # noqa: E731
        np.testing.assert_allclose(jax.grad(ld)(B.data, "nesdis"), jax.grad(ld)(B.data, "default"), rtol=1e-10)


NAMES = "'default', 'natural', 'amd', 'colamd', 'metis', 'nesdis'"


@pytest.mark.parametrize("ordering,message", [
    ("rcm", f"quorlan: ordering must be one of {NAMES} or a permutation of 0..3; got 'rcm'"),
    ([0, 1, 2], f"quorlan: ordering must be one of {NAMES} or a permutation of 0..3 (n=4 ints, each once); "
                "got [0, 1, 2]"),
    ([0, 1, 1, 3], f"quorlan: ordering must be one of {NAMES} or a permutation of 0..3 (n=4 ints, each once); "
                   "got [0, 1, 1, 3]"),
    ([0.0, 1.0, 2.0, 3.0], f"quorlan: ordering must be one of {NAMES} or a permutation of 0..3 (n=4 ints, each "
                           "once); got [0.0, 1.0, 2.0, 3.0]"),
    ([[0, 1], [2, 3]], f"quorlan: ordering must be one of {NAMES} or a permutation of 0..3 (n=4 ints, each "
                       "once); got [[0, 1], [2, 3]]"),
])
def test_bad_orderings_are_refused(ordering, message):
    with pytest.raises(ValueError) as info:
        quorlan.solve(tridiagonal(4), np.ones(4), ordering=ordering)
    assert str(info.value) == message


@pytest.mark.parametrize("solver,ordering,message", [
    ("cholmod", "colamd", "quorlan: ordering='colamd' is not one of CHOLMOD's orderings; use 'natural', 'amd', "
                          "'metis', 'nesdis', 'default' or a permutation"),
    ("klu", "metis", "quorlan: ordering='metis' is not one of KLU's orderings; use 'natural', 'amd', 'colamd', "
                     "'default' or a permutation"),
    ("klu", "nesdis", "quorlan: ordering='nesdis' is not one of KLU's orderings; use 'natural', 'amd', "
                      "'colamd', 'default' or a permutation"),
    ("umfpack", "nesdis", "quorlan: ordering='nesdis' is not one of UMFPACK's orderings; use 'natural', 'amd', "
                          "'colamd', 'metis', 'default' or a permutation"),
])
def test_orderings_a_solver_lacks_are_refused(solver, ordering, message):
    A = tridiagonal(4)
    with pytest.raises(ValueError) as info:
        quorlan.logdet(A, solver=solver, ordering=ordering)
    assert str(info.value) == message
    with pytest.raises(ValueError):
        (quorlan.cholesky if solver == "cholmod" else functools.partial(quorlan.lu, solver=solver))(
            A, ordering=ordering)


def test_complex_matrices_take_the_default_only():
    A = sp.csc_array(tridiagonal(4) * (1 + 0.5j))
    with pytest.raises(ValueError) as info:
        quorlan.solve(A, np.ones(4), solver="umfpack", ordering="amd")
    assert str(info.value) == "quorlan: ordering= is offered for real matrices; complex ones take ordering='default'"
    with pytest.raises(ValueError):
        quorlan.lu(A, ordering="natural")


@pytest.mark.parametrize("ops,prefix,code,perm,message", [
    ("", "quorlan: ", 6, [0, 0, 2], "ordering must be a permutation of 0 .. n-1"),
    ("lu_", "quorlan(klu): ", 6, [0, 1], "ordering permutation has 2 entries but the matrix has order 3"),
    ("umf_", "quorlan(umfpack): ", 6, [3, 1, 0], "ordering must be a permutation of 0 .. n-1"),
    ("", "quorlan: ", 3, [], "ordering='colamd' orders unsymmetric matrices (LU); CHOLMOD's are symmetric; use "
                             "'amd', 'metis', 'nesdis', 'natural', 'default' or a permutation"),
    ("lu_", "quorlan(klu): ", 4, [], "ordering='metis' is not one of KLU's orderings; use 'amd', 'colamd', "
                                     "'natural', 'default' or a permutation (or solver='umfpack' or 'cholmod')"),
    ("umf_", "quorlan(umfpack): ", 9, [], "unknown ordering 9"),
])
def test_ordered_targets_check_their_attributes(ops, prefix, code, perm, message):
    # The custom calls check on their own what the package checks before calling them.
    A = tridiagonal(3).tocoo()
    rows, cols, vals = A.row.astype(np.int32), A.col.astype(np.int32), A.data
    expect_error(INVALID, prefix + message, ffi, ops + "factor_ordered_f64", i64((2,)), rows, cols, vals, n=3,
                 ordering=code, perm=np.asarray(perm, np.int64))


@pytest.mark.parametrize("solver", list(NAMED))
def test_float32_programs_use_the_ordered_twins(solver):
    A = tridiagonal(6) + sp.eye_array(6, format="csc")
    with jax.enable_x64(False):
        B = jsparse.BCOO.from_scipy_sparse(A.astype(np.float32))
        b = jnp.ones(6, jnp.float32)
        x = jax.jit(functools.partial(quorlan.solve, solver=solver, ordering=(5, 4, 3, 2, 1, 0)))(B, b)
    assert x.dtype == jnp.float32
    np.testing.assert_allclose(x, np.linalg.solve(A.toarray(), np.ones(6)), rtol=1e-6)


def test_ordering_with_beta_is_refused():
    message = ("quorlan: ordering= is not offered with beta= (the shifted factorization takes CHOLMOD's default "
               "ordering); use ordering='default' or beta=0")
    for call in (lambda: quorlan.cholesky(tridiagonal(4), beta=0.5, ordering="amd"),
                 lambda: quorlan.solve(tridiagonal(4), np.ones(4), beta=0.5, ordering="natural"),
                 lambda: quorlan.logdet(tridiagonal(4), beta=0.5, ordering=[3, 2, 1, 0])):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
