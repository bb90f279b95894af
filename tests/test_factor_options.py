"""Factor options: A + beta I, A A' + beta I from a rectangular A, and updates of held factors.

Dense NumPy results of the shifted, product or updated matrix are the
references; derivatives are checked numerically (jax.test_util.check_grads)
and against their closed forms (d ln det / d beta = tr((A + beta I)^-1)).
"""

import concurrent.futures
import gc

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
from jax.experimental import sparse as jsparse
from jax.test_util import check_grads

import quorlan
import quorlan_cpp
from conftest import INTERNAL, INVALID, coo, expect_error, f64, ffi, fresh_spd, i64, random_spd

N = 10


def upper_bcoo(a):
    r, c, v = coo(a, upper=True)
    return quorlan.from_triplets(r, c, v, a.shape[0])


def rhs(shape, seed=3):
    return np.random.default_rng(seed).standard_normal(shape)


def rectangular(m, k, density=0.3, seed=0):
    """A sparse m x k matrix with every row stored, so that A A' is positive definite when m <= k."""
    rng = np.random.default_rng(seed)
    a = sp.random(m, k, density=density, random_state=rng).toarray()
    a[np.arange(m), np.arange(m) % k] += 1.0 + rng.random(m)
    return a


def shifted(a, beta):
    return a + beta * np.eye(a.shape[0])


# The same SPD matrix in each form the package reads.
FORMS = {
    "scipy-full": lambda a: (sp.csr_matrix(a), {}),
    "bcoo-upper": lambda a: (upper_bcoo(a), {}),
    "scipy-lower": lambda a: (sp.tril(a).tocsc(), {"lower": True}),
}


# ----------------------------------------------------------------------------
# A + beta I
# ----------------------------------------------------------------------------

@pytest.mark.parametrize("beta", [0.5, 4.0, -2.0, np.float32(1.5)], ids=["half", "four", "negative", "float32"])
@pytest.mark.parametrize("form", FORMS)
def test_shift_matches_dense(factor_kind, form, beta):
    a = random_spd(N, density=0.3, seed=1)  # eigenvalues well above 2
    A, opts = FORMS[form](a)
    b = rhs((N, 2))
    m = shifted(a, float(beta))
    np.testing.assert_allclose(quorlan.solve(A, b, beta=beta, **opts), np.linalg.solve(m, b), rtol=1e-10)
    np.testing.assert_allclose(quorlan.logdet(A, beta=beta, **opts), np.linalg.slogdet(m)[1], rtol=1e-12)
    f = quorlan.cholesky(A, beta=beta, **opts)
    np.testing.assert_allclose(f.solve(b), np.linalg.solve(m, b), rtol=1e-10)
    np.testing.assert_allclose(f.logdet(), np.linalg.slogdet(m)[1], rtol=1e-12)
    z = f.inverse_entries()  # at A's stored positions, in A's kind
    if isinstance(z, jsparse.BCOO):
        rows, cols, entries = np.asarray(z.indices[:, 0]), np.asarray(z.indices[:, 1]), np.asarray(z.data)
    else:
        z = z.tocoo()
        rows, cols, entries = z.row, z.col, z.data
    np.testing.assert_allclose(entries, np.linalg.inv(m)[rows, cols], rtol=1e-10, atol=1e-14)


def test_shift_on_a_pattern_without_the_whole_diagonal():
    # CHOLMOD adds beta to every diagonal entry of the factor, stored in A or not.
    a = np.diag([4.0, 0.0, 5.0]) + np.diag([1.0, 1.0], 1) + np.diag([1.0, 1.0], -1)
    A = upper_bcoo(a)
    b = np.array([1.0, 2.0, 3.0])
    np.testing.assert_allclose(quorlan.solve(A, b, beta=2.0), np.linalg.solve(shifted(a, 2.0), b), rtol=1e-12)


@pytest.mark.parametrize("traced", ["jit", "vmap", "grad"])
def test_traced_beta_matches_dense(traced):
    a = random_spd(N, seed=2)
    A, b = upper_bcoo(a), rhs((N,))
    betas = np.array([0.1, 1.0, 7.0])
    if traced == "jit":
        got = [jax.jit(lambda t: quorlan.solve(A, b, beta=t))(t) for t in betas]
        want = [np.linalg.solve(shifted(a, t), b) for t in betas]
    elif traced == "vmap":
        got = jax.vmap(lambda t: jnp.append(quorlan.solve(A, b, beta=t), quorlan.logdet(A, beta=t)))(betas)
        want = [np.append(np.linalg.solve(shifted(a, t), b), np.linalg.slogdet(shifted(a, t))[1]) for t in betas]
    else:
        # d ln det (A + beta I) / d beta = tr((A + beta I)^-1); d x / d beta = -(A + beta I)^-1 x
        got = [jax.grad(lambda t: quorlan.logdet(A, beta=t))(t) for t in betas]
        got += [jax.jacfwd(lambda t: quorlan.solve(A, b, beta=t))(t) for t in betas]
        want = [np.trace(np.linalg.inv(shifted(a, t))) for t in betas]
        want += [-np.linalg.solve(shifted(a, t), np.linalg.solve(shifted(a, t), b)) for t in betas]
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-10)


def test_shift_derivatives_in_values_and_beta():
    a = random_spd(N, seed=3)
    r, c, v = coo(a, upper=True)
    b = rhs((N,))

    def matrix(values):
        return quorlan.from_triplets(r, c, values, N)

    check_grads(lambda values, t, rhs_: quorlan.solve(matrix(values), rhs_, beta=t), (v, 0.7, b), order=2,
                modes=("fwd", "rev"))
    check_grads(lambda values, t: quorlan.logdet(matrix(values), beta=t), (v, 0.7), order=1, modes=("fwd", "rev"))
    check_grads(lambda values, t: quorlan.cholesky(matrix(values), beta=t).solve(b), (v, 0.7), order=1,
                modes=("fwd", "rev"))


def test_shift_has_its_own_cache_entries(factor_count):
    a = fresh_spd(N)
    A = sp.csr_matrix(a)
    # Eager calls return before the device has run them: the counter is read after.
    jax.block_until_ready(quorlan.logdet(A, beta=0.5))
    jax.block_until_ready(quorlan.solve(A, rhs((N,)), beta=0.5))
    assert factor_count() == 1  # one factorization for one (values, beta)
    jax.block_until_ready(quorlan.logdet(A, beta=0.25))
    assert factor_count() == 2
    # A known zero is the plain factorization; a traced one a shifted entry of its own, with the same ln det.
    np.testing.assert_allclose(quorlan.logdet(A, beta=np.float64(0.0)), quorlan.logdet(A), rtol=1e-13)
    assert factor_count() == 3
    np.testing.assert_allclose(jax.jit(lambda t: quorlan.logdet(A, beta=t))(0.0), quorlan.logdet(A), rtol=1e-13)
    assert factor_count() == 4


@pytest.mark.parametrize("call, error, message", [
    (lambda A: quorlan.solve(A, np.ones(N), beta=1.0, solver="klu"), ValueError,
     "beta= is for solver='cholmod' (A + beta I, A symmetric positive definite); solver='klu' takes the matrix "
     "as it is"),
    (lambda A: quorlan.logdet(A, beta=np.ones(2)), ValueError,
     "beta must be a scalar, got shape (2,); map over several with jax.vmap"),
    (lambda A: quorlan.cholesky(A, beta=1j), TypeError, "quorlan: beta must be real, got complex128"),
    (lambda A: quorlan.cholesky(A.astype(np.complex128), beta=1.0), TypeError,
     "quorlan: cholesky with beta takes real values only, got complex128; complex matrices have solve, logdet, "
     "inverse_entries, cholesky and lu"),
    (lambda A: quorlan.cholesky(A.astype(np.complex128)).update(np.ones((N, 1))), TypeError,
     "quorlan: update takes real values only, got complex128; complex matrices have solve, logdet, "
     "inverse_entries, cholesky and lu"),
], ids=["lu-solver", "vector-beta", "complex-beta", "complex-matrix", "complex-update"])
def test_shift_refusals(call, error, message):
    with pytest.raises(error) as info:
        call(sp.csr_matrix(random_spd(N, seed=4)))
    assert str(info.value) == message


@pytest.mark.parametrize("beta, code, message", [
    (np.nan, INVALID, "quorlan: beta must be finite"),
    (np.inf, INVALID, "quorlan: beta must be finite"),
    (-100.0, INTERNAL, "quorlan: matrix is not positive definite"),
], ids=["nan", "inf", "indefinite"])
def test_shift_failures(beta, code, message):
    a = random_spd(N, seed=5)
    A = upper_bcoo(a)
    with pytest.raises(jax.errors.JaxRuntimeError) as info:
        jax.block_until_ready(jax.jit(lambda t: quorlan.logdet(A, beta=t))(beta))
    assert str(info.value).startswith(f"{code}: {message}")


def test_shift_from_many_threads():
    a = random_spd(40, density=0.1, seed=6)
    A, b = sp.csr_matrix(a), rhs((40,))
    betas = np.linspace(0.1, 5.0, 24)
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        got = list(pool.map(lambda t: np.asarray(quorlan.solve(A, b, beta=t)), betas))
    for t, x in zip(betas, got):
        np.testing.assert_allclose(x, np.linalg.solve(shifted(a, t), b), rtol=1e-10)


def test_shift_with_x64_off():
    a = random_spd(N, seed=7)
    r, c, v = coo(a, upper=True)
    b = rhs((N,))
    with jax.enable_x64(False):
        A = quorlan.from_triplets(r, c, v.astype(np.float32), N)
        x = jax.jit(lambda t: quorlan.solve(A, b.astype(np.float32), beta=t))(np.float32(0.5))
        assert x.dtype == jnp.float32
    np.testing.assert_allclose(x, np.linalg.solve(shifted(a, 0.5), b), rtol=1e-5)


# ----------------------------------------------------------------------------
# A A' + beta I
# ----------------------------------------------------------------------------

def as_bcoo_padded(a):
    """A BCOO with two padding entries (index = shape, value 0), as sum_duplicates(nse=) leaves them."""
    m = jsparse.BCOO.fromdense(a)
    return m.sum_duplicates(nse=m.nse + 2)


AAT_INPUTS = {
    "scipy-csr": sp.csr_matrix,
    "scipy-coo-duplicates": lambda a: sp.coo_matrix((np.r_[sp.coo_matrix(a).data / 2, sp.coo_matrix(a).data / 2],
                                                     (np.r_[sp.coo_matrix(a).row, sp.coo_matrix(a).row],
                                                      np.r_[sp.coo_matrix(a).col, sp.coo_matrix(a).col])),
                                                    shape=a.shape),
    "bcoo-padded": as_bcoo_padded,
}


@pytest.mark.parametrize("shape, beta", [((8, 20), 0.0), ((8, 20), 0.5), ((20, 8), 0.5), ((12, 12), 0.0)],
                         ids=["wide", "wide-shifted", "tall-shifted", "square"])
@pytest.mark.parametrize("kind", AAT_INPUTS)
def test_aat_matches_dense(factor_kind, kind, shape, beta):
    a = rectangular(*shape, seed=8)
    m = a @ a.T + beta * np.eye(shape[0])
    f = quorlan.cholesky_AAt(AAT_INPUTS[kind](a), beta=beta)
    b = rhs((shape[0], 3))
    np.testing.assert_allclose(f.solve(b), np.linalg.solve(m, b), rtol=1e-9)
    np.testing.assert_allclose(f.logdet(), np.linalg.slogdet(m)[1], rtol=1e-11)
    y = b
    for system in ["P", "L", "D", "Lt", "Pt"]:  # the partial systems compose to M^-1
        y = f.solve(y, system=system)
    np.testing.assert_allclose(y, np.linalg.solve(m, b), rtol=1e-9)


def test_aat_least_squares():
    # min ||A' x - y||: the normal equations A A' x = A y.
    a = rectangular(6, 30, seed=9)
    y = rhs((30,))
    x = quorlan.cholesky_AAt(sp.csc_matrix(a)).solve(a @ y)
    np.testing.assert_allclose(x, np.linalg.lstsq(a.T, y, rcond=None)[0], rtol=1e-9)


def test_aat_traced_and_derivatives():
    a = rectangular(7, 15, seed=10)
    A = jsparse.BCOO.fromdense(a)
    b = rhs((7,))

    def solve(values, t):
        return quorlan.cholesky_AAt(jsparse.BCOO((values, A.indices), shape=A.shape), beta=t).solve(b)

    m = a @ a.T + 0.3 * np.eye(7)
    np.testing.assert_allclose(jax.jit(solve)(A.data, 0.3), np.linalg.solve(m, b), rtol=1e-10)
    ld = jax.jit(lambda values, t: quorlan.cholesky_AAt(jsparse.BCOO((values, A.indices), shape=A.shape),
                                                        beta=t).logdet())(A.data, 0.3)
    np.testing.assert_allclose(ld, np.linalg.slogdet(m)[1], rtol=1e-12)
    xs = jax.vmap(lambda t: solve(A.data, t))(jnp.array([0.3, 2.0]))
    np.testing.assert_allclose(xs[1], np.linalg.solve(a @ a.T + 2.0 * np.eye(7), b), rtol=1e-10)
    check_grads(solve, (A.data, 0.3), order=1, modes=("fwd", "rev"))


def test_aat_and_symmetric_patterns_apart():
    # The same triplets, as a symmetric matrix (its upper triangle) and as A of A A'.
    a = random_spd(N, seed=11)
    A = sp.csr_matrix(a)
    b = rhs((N,))
    for _ in range(2):
        np.testing.assert_allclose(quorlan.cholesky(A).solve(b), np.linalg.solve(a, b), rtol=1e-10)
        np.testing.assert_allclose(quorlan.cholesky_AAt(A).solve(b), np.linalg.solve(a @ a.T, b), rtol=1e-9)


def test_aat_pattern_serves_wider_shapes():
    a = rectangular(5, 9, seed=12)
    r, c, v = coo(a)
    b = rhs((5,))
    for k in (9, 14, 9):  # trailing empty columns change nothing in A A'
        A = jsparse.BCOO((jnp.asarray(v), jnp.stack([r, c], 1)), shape=(5, k))
        np.testing.assert_allclose(quorlan.cholesky_AAt(A).solve(b), np.linalg.solve(a @ a.T, b), rtol=1e-10)


@pytest.mark.parametrize("make, code, message", [
    # Indices beyond the shape, after the same triplets were analysed with room for them.
    (lambda r, c, v: jsparse.BCOO((jnp.asarray(v), jnp.stack([r, c], 1)), shape=(5, 4)), INVALID,
     "quorlan: COO index out of range for A of shape (5, 4)"),
    (lambda r, c, v: jsparse.BCOO((jnp.asarray(v), jnp.stack([r, c], 1)), shape=(3, 9)), INVALID,
     "quorlan: COO index out of range for A of shape (3, 9)"),
    # An empty row of A: A A' is singular without a shift.
    (lambda r, c, v: sp.coo_matrix((v, (r, c)), shape=(6, 9)), INTERNAL,
     "quorlan: matrix is not positive definite (failure at column"),
], ids=["columns", "rows", "empty-row"])
def test_aat_failures(make, code, message):
    a = rectangular(5, 9, seed=13)
    r, c, v = coo(a)
    quorlan.cholesky_AAt(sp.csr_matrix(a)).logdet()
    with pytest.raises(jax.errors.JaxRuntimeError) as info:
        jax.block_until_ready(quorlan.cholesky_AAt(make(r, c, v)).logdet())
    assert str(info.value).startswith(f"{code}: {message}")


def test_aat_refuses_complex():
    with pytest.raises(TypeError, match="cholesky_AAt takes real values only"):
        quorlan.cholesky_AAt(sp.csr_matrix(rectangular(3, 5) * 1j))


# ----------------------------------------------------------------------------
# Updates of a held factor
# ----------------------------------------------------------------------------

BASES = {
    "cholesky": (lambda a: quorlan.cholesky(sp.csr_matrix(a)), lambda a: a),
    "shifted": (lambda a: quorlan.cholesky(upper_bcoo(a), beta=0.5), lambda a: shifted(a, 0.5)),
    "aat": (lambda a: quorlan.cholesky_AAt(sp.csr_matrix(a), beta=0.5), lambda a: a @ a.T + 0.5 * np.eye(N)),
}

# Steps (column block, downdate) applied in turn.
CHAINS = {
    "update": [(0, False)],
    "update-downdate": [(0, False), (0, True)],
    "three": [(0, False), (1, False), (0, True)],
    "rank-3-downdate": [(2, False), (2, True), (1, False)],
}


@pytest.mark.parametrize("chain", CHAINS)
@pytest.mark.parametrize("base", BASES)
def test_update_chain_matches_dense(factor_kind, base, chain):
    a = random_spd(N, seed=14)
    make, dense = BASES[base]
    rng = np.random.default_rng(15)
    blocks = [0.5 * rng.standard_normal((N, 1)), 0.5 * rng.standard_normal((N, 2)), rng.standard_normal((N, 3))]
    b = rhs((N, 2))
    f = make(a)
    m = dense(a)
    factors, matrices = [f], [m]
    for block, downdate in CHAINS[chain]:
        c = blocks[block]
        f = f.update(c, downdate=downdate)
        m = m - c @ c.T if downdate else m + c @ c.T
        factors.append(f)
        matrices.append(m)
    # Every factor of the chain, the first included, still solves its own matrix.
    for g, mat in zip(factors, matrices):
        np.testing.assert_allclose(g.solve(b), np.linalg.solve(mat, b), rtol=1e-9)
        np.testing.assert_allclose(g.logdet(), np.linalg.slogdet(mat)[1], rtol=1e-11)


def test_updated_factor_in_jit_and_derivatives():
    a = random_spd(N, seed=16)
    c = 0.5 * rhs((N, 2))
    g = quorlan.cholesky(sp.csr_matrix(a)).update(c)
    m = a + c @ c.T
    b = rhs((N,))
    np.testing.assert_allclose(jax.jit(lambda f, b: f.solve(b))(g, b), np.linalg.solve(m, b), rtol=1e-10)
    np.testing.assert_allclose(jax.jit(lambda f: f.logdet())(g), np.linalg.slogdet(m)[1], rtol=1e-12)
    np.testing.assert_allclose(jax.grad(lambda b: g.solve(b) @ b)(b), 2 * np.linalg.solve(m, b), rtol=1e-10)
    # Through a jitted function and back, the factor is still the updated one.
    back = jax.jit(lambda f: f)(g)
    np.testing.assert_allclose(back.solve(b), np.linalg.solve(m, b), rtol=1e-10)


def test_update_failures():
    a = random_spd(N, seed=17)
    f = quorlan.cholesky(sp.csr_matrix(a))
    big = 10.0 * np.ones((N, 1)) * np.sqrt(np.linalg.eigvalsh(a).max())
    expect_error(INTERNAL, "quorlan: downdate leaves the matrix not positive definite", f.update, big, downdate=True)
    expect_error(INTERNAL, "quorlan: C has a non-finite value (NaN or Inf) at row 0, column 0", f.update,
                 np.full((N, 1), np.nan))
    with pytest.raises(ValueError) as info:
        f.update(np.ones((N + 1, 2)))
    assert str(info.value) == f"C must have shape (n, k) with n = {N}, the factor's order; got ({N + 1}, 2)"
    with pytest.raises(ValueError, match="update needs a concrete factor and C"):
        jax.jit(lambda c: f.update(c).logdet())(np.ones((N, 1)))
    # The failed downdate left f as it was.
    np.testing.assert_allclose(f.logdet(), np.linalg.slogdet(a)[1], rtol=1e-12)
    f.release()
    with pytest.raises(RuntimeError, match="was released"):
        f.update(np.ones((N, 1)))


def test_updated_factors_are_released():
    a = random_spd(N, seed=18)
    f = quorlan.cholesky(sp.csr_matrix(a))
    gc.collect()  # factors of earlier tests go now, not between the counts
    held = quorlan.cache_info()["cholmod"]["held"]
    g = f.update(np.ones((N, 1)))
    assert quorlan.cache_info()["cholmod"]["held"] == held + 1
    np.testing.assert_allclose(g.logdet(), np.linalg.slogdet(a + 1.0)[1], rtol=1e-12)
    g.release()
    assert quorlan.cache_info()["cholmod"]["held"] == held


# ----------------------------------------------------------------------------
# The companion targets themselves
# ----------------------------------------------------------------------------

def _spd_triplets():
    return coo(random_spd(N, seed=19), upper=True)


def _aat_triplets():
    return coo(rectangular(5, 9, seed=20))


TARGET_ERRORS = {
    "beta-two-values": (lambda: ffi("shifted_logdet_f64", f64(()), *_spd_triplets(), np.ones(2), n=N),
                        INVALID, "quorlan: beta must hold one value (got 2)"),
    "beta-empty": (lambda: ffi("shifted_solve_f64", f64((N,)), *_spd_triplets(), np.ones(0), np.ones(N), mode=0),
                   INVALID, "quorlan: beta must hold one value (got 0)"),
    "mode": (lambda: ffi("shifted_solve_f64", f64((N,)), *_spd_triplets(), np.float64(1), np.ones(N), mode=9),
             INVALID, "quorlan: invalid solve mode"),
    "b-rank": (lambda: ffi("aat_solve_f64", f64((5, 1, 1)), *_aat_triplets(), np.float64(1), np.ones((5, 1, 1)),
                           mode=0, ncols=9), INVALID, "quorlan: b must be 1D or 2D"),
    "lengths": (lambda: ffi("aat_logdet_f64", f64(()), *_aat_triplets()[:2], np.ones(3), np.float64(1), n=5,
                            ncols=9), INVALID, "quorlan: Ai, Aj, Ax must have the same length"),
    "negative-ncols": (lambda: ffi("aat_factor_f64", i64((2,)), *_aat_triplets(), np.float64(1), n=5, ncols=-1),
                       INVALID, "quorlan: A's shape must not be negative, got (5, -1)"),
    "small-result": (lambda: ffi("shifted_selinv_f64", [f64((3,)), f64(())], *_spd_triplets(), np.float64(1), n=N),
                     INVALID, f"quorlan: result inv_entries must hold at least {len(_spd_triplets()[0])} elements "
                              "(got 3)"),
    "empty-token": (lambda: ffi("factor_update_f64", i64((2,)), np.zeros(2, np.int64), np.ones((N, 1)),
                                downdate=0), INVALID, "quorlan: invalid factor token (empty)"),
    "token-shape": (lambda: ffi("factor_update_f64", i64((2,)), np.ones(3, np.int64), np.ones((N, 1)),
                                downdate=0), INVALID, "quorlan: factor token must be int64[2]"),
    "batched-ax": (lambda: ffi("shifted_logdet_batched_f64", f64((2,)), *_spd_triplets()[:2], np.ones((3, 4)),
                               np.ones(2), n=N), INVALID,
                   "quorlan: batched Ax must have shape (nnz) or (batch, nnz) matching beta"),
    "batched-beta": (lambda: ffi("shifted_solve_batched_f64", f64((2, N)), *_spd_triplets(), np.ones(3),
                                 np.ones((2, N)), mode=0), INVALID,
                     "quorlan: batched beta must have shape (batch), got 3 values for 2 items"),
    "c-rows": (lambda: ffi("factor_update_f64", i64((2,)),
                           ffi("factor_f64", i64((2,)), *_spd_triplets(), n=N), np.ones((N + 1, 1)), downdate=0),
               INVALID, f"quorlan: C must have shape (n, k) with n = {N}, the factor's order"),
}


@pytest.mark.parametrize("case", TARGET_ERRORS)
def test_target_errors(case):
    fn, code, message = TARGET_ERRORS[case]
    expect_error(code, message, fn)


def test_target_results_match_dense():
    r, c, v = _spd_triplets()
    a = random_spd(N, seed=19)
    z, trace = ffi("shifted_selinv_f64", [f64(v.shape), f64(())], r, c, v, np.float64(0.25), n=N)
    inv = np.linalg.inv(shifted(a, 0.25))
    np.testing.assert_allclose(z, inv[r, c], rtol=1e-10)
    np.testing.assert_allclose(trace, np.trace(inv), rtol=1e-12)
    token = ffi("aat_factor_f64", i64((2,)), *_aat_triplets(), np.float64(0.25), n=5, ncols=9)
    up = ffi("factor_update_f64", i64((2,)), token, 0.05 * np.ones((5, 2)), downdate=7)  # non-zero: a downdate
    d = rectangular(5, 9, seed=20)
    want = d @ d.T + 0.25 * np.eye(5) - 0.005 * np.ones((5, 5))
    np.testing.assert_allclose(ffi("logdet_factor_f64", f64(()), up), np.linalg.slogdet(want)[1], rtol=1e-11)


def test_clear_cache_drops_aat_patterns_and_their_factors():
    a = rectangular(6, 11, seed=21)
    f = quorlan.cholesky_AAt(sp.csr_matrix(a), beta=0.5)
    g = f.update(np.ones((6, 1)))
    analyses = quorlan.cache_info()["cholmod"]["analyses"]
    assert analyses >= 1
    quorlan_cpp.clear_cache()
    assert quorlan.cache_info()["cholmod"]["analyses"] == 0
    for factor in (f, g):
        expect_error(INVALID, "quorlan: stale factor token (factor cleared)", factor.solve, np.ones(6))


def test_batches_of_option_factors():
    # A factor made under jax.vmap and returned by jax.jit holds one token per item.
    a = random_spd(N, seed=22)
    A = upper_bcoo(a)
    d = rectangular(5, 9, seed=23)
    D = jsparse.BCOO.fromdense(d)
    betas = jnp.array([0.1, 1.0, 3.0])
    b = rhs((N,))
    fs = jax.jit(jax.vmap(lambda t: quorlan.cholesky(A, beta=t)))(betas)
    gs = jax.jit(jax.vmap(lambda t: quorlan.cholesky_AAt(D, beta=t)))(betas)
    assert fs.token.shape == gs.token.shape == (3, 2)
    np.testing.assert_allclose(jax.vmap(lambda f: f.solve(b))(fs),
                               [np.linalg.solve(shifted(a, t), b) for t in betas], rtol=1e-10)
    np.testing.assert_allclose(jax.vmap(lambda g: g.logdet())(gs),
                               [np.linalg.slogdet(d @ d.T + t * np.eye(5))[1] for t in betas], rtol=1e-11)


def test_updates_of_one_factor_from_many_threads():
    a = random_spd(30, density=0.1, seed=24)
    f = quorlan.cholesky(sp.csr_matrix(a))
    b = rhs((30,))
    blocks = [0.3 * np.random.default_rng(s).standard_normal((30, 2)) for s in range(16)]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        got = list(pool.map(lambda c: np.asarray(f.update(c).solve(b)), blocks))
    for c, x in zip(blocks, got):
        np.testing.assert_allclose(x, np.linalg.solve(a + c @ c.T, b), rtol=1e-10)
    np.testing.assert_allclose(f.solve(b), np.linalg.solve(a, b), rtol=1e-10)


@pytest.mark.parametrize("shape, beta, logdet", [((4, 0), 2.0, 4 * np.log(2.0)), ((0, 5), 1.0, 0.0),
                                                 ((0, 0), 1.0, 0.0)], ids=["no-columns", "no-rows", "empty"])
def test_aat_without_entries(shape, beta, logdet):
    # A A' = 0: the factor is that of beta I.
    f = quorlan.cholesky_AAt(sp.csr_matrix(shape), beta=beta)
    np.testing.assert_allclose(f.logdet(), logdet, atol=1e-15)
    np.testing.assert_allclose(f.solve(np.ones(shape[0])), np.full(shape[0], 1.0 / beta))


def test_update_of_rank_zero_keeps_the_matrix():
    f = quorlan.cholesky(sp.diags([1.0, 2.0, 3.0]).tocsr())
    g = f.update(np.zeros((3, 0)))
    np.testing.assert_allclose(g.logdet(), np.log(6.0), rtol=1e-14)
    np.testing.assert_allclose(g.solve(np.ones(3)), [1.0, 0.5, 1.0 / 3.0], rtol=1e-14)


def test_cache_bounds_reach_aat_patterns():
    quorlan_cpp.clear_cache()  # this pattern alone, so that the figures are its own
    a = sp.csr_matrix(rectangular(7, 13, seed=25))
    for t in (0.1, 0.2, 0.3):
        quorlan.cholesky_AAt(a, beta=t).release()
    info = quorlan.cache_info()["cholmod"]
    assert (info["analyses"], info["cached"]) == (1, 3)
    try:
        quorlan_cpp.set_num_cache_size(1)
        assert quorlan.cache_info()["cholmod"]["cached"] == 1
        quorlan_cpp.set_num_cache_size(8)
        quorlan.cholesky_AAt(a, beta=0.4).release()
        assert quorlan.cache_info()["cholmod"]["cached"] == 2
        quorlan.set_cache_limit(1, solver="cholmod")  # 1 byte: at once, only the newest entry stays
        assert quorlan.cache_info()["cholmod"]["cached"] == 1
    finally:
        quorlan_cpp.set_num_cache_size(8)
        quorlan.set_cache_limit(None, solver="cholmod")


@pytest.mark.parametrize("mapped", ["values-and-beta", "b-only", "values-only"])
def test_vmap_goes_to_one_batched_call(mapped):
    a = random_spd(N, seed=26)
    r, c, v = coo(a, upper=True)
    b = rhs((N,))
    scales, betas, bs = np.array([1.0, 2.0, 3.0]), np.array([0.2, 0.7, 5.0]), rhs((3, N), seed=27)

    def solve(scale, t, rhs_):
        return quorlan.solve(quorlan.from_triplets(r, c, scale * v, N), rhs_, beta=t)

    if mapped == "values-and-beta":
        fn, args, want = jax.vmap(solve, (0, 0, None)), (scales, betas, b), [
            np.linalg.solve(s * a + t * np.eye(N), b) for s, t in zip(scales, betas)]
    elif mapped == "b-only":
        fn, args, want = jax.vmap(solve, (None, None, 0)), (1.0, 0.7, bs), [
            np.linalg.solve(shifted(a, 0.7), x) for x in bs]
    else:
        fn, args, want = jax.vmap(solve, (0, None, None)), (scales, 0.7, b), [
            np.linalg.solve(s * a + 0.7 * np.eye(N), b) for s in scales]
    text = jax.jit(fn).lower(*args).as_text()
    assert text.count("quorlan_shifted_solve_batched_f64") == 1 and "quorlan_shifted_solve_f64" not in text
    np.testing.assert_allclose(fn(*args), want, rtol=1e-10)


def test_batched_shift_reports_the_lowest_failing_item():
    A = upper_bcoo(random_spd(N, seed=28))
    fn = jax.jit(jax.vmap(lambda t: quorlan.logdet(A, beta=t)))
    with pytest.raises(jax.errors.JaxRuntimeError) as info:
        jax.block_until_ready(fn(np.array([1.0, -100.0, np.nan])))
    assert str(info.value).startswith(f"{INTERNAL}: quorlan: matrix is not positive definite")
    with pytest.raises(jax.errors.JaxRuntimeError) as info:
        jax.block_until_ready(fn(np.array([1.0, np.nan, -100.0])))
    assert str(info.value) == f"{INVALID}: quorlan: beta must be finite"
