"""The factors themselves: P and L (L, D) of a Cholesky factor, L, U, F, permutations and scaling of an LU factor.

Every relation is checked against the dense matrix; the held factorization
must stay as it was (its solves, its form) after being read.
"""

import threading

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
from jax.experimental import sparse as jsparse

import quorlan
import quorlan_cpp
from conftest import poisson_2d, random_general, random_spd

SPD_MATRICES = {
    "random": lambda: sp.csc_array(random_spd(14, density=0.25, seed=3)),
    "poisson": lambda: poisson_2d(4),
}


def hermitian(n, seed=0):
    rng = np.random.default_rng(seed)
    a = sp.random(n, n, density=0.3, random_state=rng).toarray()
    b = sp.random(n, n, density=0.3, random_state=rng).toarray()
    m = a + 1j * b
    return sp.csc_array(m + m.conj().T + 2 * n * np.eye(n))


def block_triangular(seed=0):
    """Two diagonal blocks with entries above them only: KLU's F holds those entries."""
    rng = np.random.default_rng(seed)
    d1, d2 = random_general(5, seed=seed), random_general(4, seed=seed + 1)
    m = np.zeros((9, 9))
    m[:5, :5], m[5:, 5:] = d1, d2
    m[:5, 5:] = np.where(rng.random((5, 4)) < 0.5, rng.standard_normal((5, 4)), 0.0)
    return sp.csc_array(m)


def dense(m):
    return m.toarray() if sp.issparse(m) else np.asarray(m.todense())


LU_NAMES = ["klu", "umfpack"]
ALL_NAMES = ["cholmod", "klu", "umfpack"]


def permutations_of(t, n):
    """splu's Pr and Pc from perm_r and perm_c."""
    Pr = sp.csc_array((np.ones(n), (t.perm_r, np.arange(n))), shape=(n, n))
    Pc = sp.csc_array((np.ones(n), (np.arange(n), t.perm_c)), shape=(n, n))
    return Pr, Pc


# ----------------------------------------------------------------------------
# CHOLMOD
# ----------------------------------------------------------------------------

@pytest.mark.parametrize("name", SPD_MATRICES)
@pytest.mark.parametrize("ldl", [False, True], ids=["LLt", "LDLt"])
def test_cholesky_factors_reproduce_the_permuted_matrix(factor_kind, name, ldl):
    A = SPD_MATRICES[name]()
    a = A.toarray()
    f = quorlan.cholesky(A)
    p, L, D = f.factors(ldl=ldl)
    assert sorted(p) == list(range(A.shape[0]))
    assert isinstance(L, sp.csc_array) and L.has_sorted_indices
    Ld = L.toarray()
    assert np.array_equal(Ld, np.tril(Ld))
    if ldl:
        np.testing.assert_array_equal(np.diag(Ld), 1.0)
        np.testing.assert_allclose(Ld @ np.diag(D) @ Ld.T, a[p][:, p], atol=1e-12)
    else:
        assert D is None
        np.testing.assert_allclose(Ld @ Ld.T, a[p][:, p], atol=1e-12)
    assert f.held_form == ("supernodal LL'" if factor_kind == 2 else "simplicial LL'")


def test_reading_the_factors_leaves_the_held_one_as_it_was(factor_kind):
    A = poisson_2d(5)
    b = np.arange(1.0, 26.0)
    f = quorlan.cholesky(A)
    form, ld = f.held_form, f.logdet()
    f.factors(ldl=True)
    f.factors()
    assert f.held_form == form
    np.testing.assert_allclose(f.solve(b), np.linalg.solve(A.toarray(), b), rtol=1e-12)
    assert f.logdet() == ld


def test_scikit_sparse_names_agree_with_factors():
    A = SPD_MATRICES["random"]()
    f = quorlan.cholesky(A)
    p, L, D = f.factors(ldl=True)
    L2, D2 = f.L_D()
    np.testing.assert_array_equal(f.P(), p)
    np.testing.assert_array_equal(L2.toarray(), L.toarray())
    np.testing.assert_array_equal(D2.toarray(), np.diag(D))
    np.testing.assert_array_equal(f.D(), D)
    np.testing.assert_allclose(f.LD().toarray(), L.toarray() - np.eye(A.shape[0]) + np.diag(D))
    Lll = f.L().toarray()
    np.testing.assert_allclose(Lll, L.toarray() * np.sqrt(D), atol=1e-12)


@pytest.mark.parametrize("ldl", [False, True], ids=["LLt", "LDLt"])
def test_hermitian_factors_use_the_conjugate_transpose(ldl):
    A = hermitian(10)
    a = A.toarray()
    p, L, D = quorlan.cholesky(A).factors(ldl=ldl)
    assert L.dtype == np.complex128
    Ld = L.toarray()
    middle = np.diag(D) if ldl else np.eye(10)
    np.testing.assert_allclose(Ld @ middle @ Ld.conj().T, a[p][:, p], atol=1e-12)


def test_bcoo_format_holds_the_same_factor():
    A = SPD_MATRICES["poisson"]()
    f = quorlan.cholesky(A)
    L = f.L(format="bcoo")
    assert isinstance(L, jsparse.BCOO)
    np.testing.assert_array_equal(np.asarray(L.todense()), f.L().toarray())
    Lu, D = f.L_D(format="bcoo")
    assert isinstance(Lu, jsparse.BCOO) and isinstance(D, jsparse.BCOO)


# ----------------------------------------------------------------------------
# KLU and UMFPACK
# ----------------------------------------------------------------------------

LU_MATRICES = {
    "general": lambda: sp.csc_array(random_general(16, seed=5)),
    "block triangular": block_triangular,
    "complex": lambda: sp.csc_array(random_general(12, seed=2) + 1j * random_general(12, seed=7)),
}


@pytest.mark.parametrize("name", LU_MATRICES)
@pytest.mark.parametrize("lu", LU_NAMES)
def test_lu_factors_reproduce_the_scaled_permuted_matrix(lu, name):
    A = LU_MATRICES[name]()
    n = A.shape[0]
    t = quorlan.lu(A, solver=lu).factors()
    Pr, Pc = permutations_of(t, n)
    Ld, Ud, Fd = t.L.toarray(), t.U.toarray(), t.F.toarray()
    np.testing.assert_array_equal(np.diag(Ld), 1.0)
    assert np.array_equal(Ld, np.tril(Ld)) and np.array_equal(Ud, np.triu(Ud))
    np.testing.assert_allclose((Pr @ t.R @ A @ Pc).toarray(), Ld @ Ud + Fd, atol=1e-13)
    if lu == "umfpack":
        assert t.F.nnz == 0
    elif name == "block triangular":
        assert t.F.nnz > 0  # the entries above the two blocks are not in L U


def test_umfpack_scaling_follows_do_recip():
    A = LU_MATRICES["general"]()
    t = quorlan.lu(A, solver="umfpack").factors()
    scale = t.Rs if t.do_recip else 1.0 / t.Rs
    np.testing.assert_allclose(t.R.diagonal(), scale)


def test_klu_scales_by_division_in_pivot_order():
    A = LU_MATRICES["general"]()
    t = quorlan.lu(A, solver="klu").factors()
    assert not t.do_recip
    # row perm_r^-1[k] of A is divided by Rs[k]
    np.testing.assert_allclose(t.R.diagonal()[np.argsort(t.perm_r)], 1.0 / t.Rs)


@pytest.mark.parametrize("lu", LU_NAMES)
def test_splu_names_agree_with_factors(lu):
    A = LU_MATRICES["general"]()
    f = quorlan.lu(A, solver=lu)
    t = f.factors()
    for name in ("L", "U", "R"):
        np.testing.assert_array_equal(getattr(f, name).toarray(), getattr(t, name).toarray())
    np.testing.assert_array_equal(f.perm_r, t.perm_r)
    np.testing.assert_array_equal(f.perm_c, t.perm_c)
    b = np.arange(1.0, 17.0)
    np.testing.assert_allclose(f.solve(b), np.linalg.solve(A.toarray(), b), rtol=1e-10)


@pytest.mark.parametrize("lu", LU_NAMES)
def test_lu_bcoo_format(lu):
    A = LU_MATRICES["general"]()
    t = quorlan.lu(A, solver=lu).factors(format="bcoo")
    s = quorlan.lu(A, solver=lu).factors()
    for name in ("L", "U", "F", "R"):
        assert isinstance(getattr(t, name), jsparse.BCOO)
        np.testing.assert_array_equal(np.asarray(getattr(t, name).todense()), getattr(s, name).toarray())


# ----------------------------------------------------------------------------
# Edges and errors
# ----------------------------------------------------------------------------

@pytest.mark.parametrize("solver", ALL_NAMES)
def test_empty_matrix_has_empty_factors(solver):
    A = sp.csc_array((0, 0))
    if solver == "cholmod":
        p, L, D = quorlan.cholesky(A).factors(ldl=True)
        assert p.shape == (0,) and L.shape == (0, 0) and D.shape == (0,)
    else:
        t = quorlan.lu(A, solver=solver).factors()
        assert t.L.shape == t.U.shape == (0, 0) and t.perm_r.shape == (0,)


def test_traced_factor_is_refused():
    A = jsparse.BCOO.from_scipy_sparse(poisson_2d(3))
    with pytest.raises(TypeError) as info:
        jax.jit(lambda a: quorlan.cholesky(a).L())(A)
    assert str(info.value) == (
        "quorlan: CholeskyFactor.factors() reads a held factorization, so it needs a factor with concrete "
        "arrays: make it outside jax.jit (or return it from the jitted function) and call factors() there")


def test_factor_returned_by_jit_can_be_read():
    A = poisson_2d(3)
    f = jax.jit(quorlan.cholesky)(jsparse.BCOO.from_scipy_sparse(A))
    p, L, _ = f.factors()
    np.testing.assert_allclose((L @ L.T).toarray(), A.toarray()[p][:, p], atol=1e-12)


def test_batch_of_factors_is_refused():
    A = jsparse.BCOO.from_scipy_sparse(poisson_2d(3))
    values = jnp.stack([A.data, 2 * A.data])
    fs = jax.jit(jax.vmap(lambda v: quorlan.lu(jsparse.BCOO((v, A.indices), shape=A.shape))))(values)
    with pytest.raises(ValueError) as info:
        fs.factors()
    assert str(info.value) == ("quorlan: LUFactor.factors() reads one factorization; this factor holds a batch "
                               "of (2,): make a factor of one matrix")


def test_released_and_cleared_factors_are_refused():
    f = quorlan.cholesky(poisson_2d(3))
    f.release()
    with pytest.raises(RuntimeError) as info:
        f.L()
    assert str(info.value) == "quorlan: CholeskyFactor(n=9, solver='cholmod') was released"
    g = quorlan.lu(poisson_2d(3), solver="klu")
    quorlan_cpp.clear_cache()
    with pytest.raises(ValueError) as info:
        g.factors()
    assert str(info.value) == "quorlan(klu): stale factor token (slot cleared)"


def test_unknown_format_is_refused():
    with pytest.raises(ValueError) as info:
        quorlan.cholesky(poisson_2d(3)).factors(format="dense")
    assert str(info.value) == "format must be one of 'scipy', 'bcoo'; got 'dense'"


@pytest.mark.parametrize("lu", LU_NAMES)
def test_reading_while_other_threads_solve(lu):
    """Reads of one held factor while solves with it run on other threads: both stay right."""
    A = sp.csc_array(random_general(40, density=0.1, seed=11))
    a, b = A.toarray(), np.arange(1.0, 41.0)
    f = quorlan.lu(A, solver=lu)
    want = np.linalg.solve(a, b)
    errors = []

    def read():
        for _ in range(20):
            t = f.factors()
            Pr, Pc = permutations_of(t, 40)
            errors.append(np.abs((Pr @ t.R @ A @ Pc).toarray() - (t.L @ t.U + t.F).toarray()).max())

    def solve():
        for _ in range(20):
            errors.append(np.abs(np.asarray(f.solve(b)) - want).max() / np.abs(want).max())

    threads = [threading.Thread(target=fn) for fn in (read, solve, read, solve)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(errors) == 80 and max(errors) < 1e-10


@pytest.mark.parametrize("ops,reader,prefix", [("", "cholmod_factors", "quorlan: "),
                                               ("lu_", "klu_factors", "quorlan(klu): "),
                                               ("umf_", "umfpack_factors", "quorlan(umfpack): ")])
def test_tokens_of_the_plain_targets_are_readable(ops, reader, prefix):
    # The readers look tokens up in the registries the custom calls fill, whoever called them.
    import quorlan_ext
    from conftest import coo, ffi, i64

    a = random_spd(8, seed=9)
    rows, cols, vals = coo(a, upper=ops == "")
    token = ffi(ops + "factor_f64", i64((2,)), rows, cols, vals, n=8)
    parts = getattr(quorlan_ext, reader)(int(token[0]))
    assert parts["n"] == 8
    L = sp.csc_array(parts["L"], shape=(8, 8)).toarray()
    if ops == "":
        p = parts["perm"]
        np.testing.assert_allclose(L @ L.T, a[p][:, p], atol=1e-12)
    else:
        assert np.array_equal(L, np.tril(L))
    with pytest.raises(ValueError) as info:
        getattr(quorlan_ext, reader)(0)
    assert str(info.value) == prefix + "invalid factor token (empty)"


@pytest.mark.parametrize("made", ["beta", "AAt", "update"])
def test_factors_of_option_factors_are_those_of_their_matrix(made):
    A = poisson_2d(3)
    a = A.toarray()
    if made == "beta":
        f, m = quorlan.cholesky(A, beta=0.5), a + 0.5 * np.eye(9)
    elif made == "AAt":
        B = sp.random(5, 8, density=0.5, random_state=0).tocsr()
        f, m = quorlan.cholesky_AAt(B, beta=1.0), (B @ B.T).toarray() + np.eye(5)
    else:
        C = np.linspace(0.5, 1.0, 9)[:, None]
        f, m = quorlan.cholesky(A).update(C), a + C @ C.T
    for ldl in (False, True):
        p, L, D = f.factors(ldl=ldl)
        middle = np.diag(D) if ldl else np.eye(m.shape[0])
        np.testing.assert_allclose(L.toarray() @ middle @ L.toarray().T, m[p][:, p], atol=1e-12)
    # An update modifies an LDL' copy and holds that.
    assert f.held_form == ("simplicial LDL'" if made == "update" else "simplicial LL'")
