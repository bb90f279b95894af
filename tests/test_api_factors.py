"""Factor objects, the update/downdate solve, export and the package surface.

Dense NumPy results are the references; the partial CHOLMOD systems are checked
through identities that hold for any fill-reducing permutation and for both
LDL' and LL' factors (D = I then).
"""

import importlib.metadata
import pathlib

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from jax.test_util import check_grads

import quorlan
import quorlan_cpp
from conftest import coo, random_general, random_spd
from quorlan._solvers import SOLVERS as INFO

N = 6


def spd(seed=0):
    return random_spd(N, density=0.4, seed=seed)


def upper_matrix(a):
    r, c, v = coo(a, upper=True)
    return quorlan.from_triplets(r, c, v, N)


def full_matrix(a):
    r, c, v = coo(a)
    return quorlan.from_triplets(r, c, v, N)


def rhs(shape, seed=2):
    return jnp.asarray(np.random.default_rng(seed).standard_normal(shape))


# ----------------------------------------------------------------------------
# Cholesky factor
# ----------------------------------------------------------------------------

@pytest.mark.parametrize("b_shape", [(N,), (N, 3)], ids=["vector", "matrix"])
def test_cholesky_factor_matches_dense(factor_kind, b_shape):
    a = spd()
    f = quorlan.cholesky(upper_matrix(a))
    b = rhs(b_shape)
    np.testing.assert_allclose(f.solve(b), np.linalg.solve(a, b), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(f.logdet(), np.linalg.slogdet(a)[1], rtol=1e-12)
    r, c, _ = coo(a, upper=True)
    np.testing.assert_allclose(f.inverse_entries().data, np.linalg.inv(a)[r, c], rtol=1e-10, atol=1e-14)


# Each chain of systems, applied from the left, solves A x = b.
CHAINS = [["P", "L", "D", "Lt", "Pt"], ["P", "L", "DLt", "Pt"], ["P", "LD", "Lt", "Pt"], ["P", "LDLt", "Pt"], ["A"]]


@pytest.mark.parametrize("chain", CHAINS, ids="-".join)
def test_chains_of_partial_solves(factor_kind, chain):
    a = spd(1)
    f = jax.jit(quorlan.cholesky)(upper_matrix(a))
    b = rhs((N, 2))
    x = b
    for system in chain:
        x = f.solve(x, system=system)
    np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-10, atol=1e-12)


def test_partial_solves_one_by_one(factor_kind):
    a = spd(2)
    f = quorlan.cholesky(full_matrix(a))
    b = rhs((N,))
    pb = f.solve(b, system="P")
    np.testing.assert_allclose(np.sort(pb), np.sort(b), rtol=0)  # a permutation
    np.testing.assert_allclose(f.solve(pb, system="Pt"), b, rtol=0)
    y = f.solve(pb, system="L")
    # b' A^-1 b = y' D^-1 y with y = L^-1 P b
    np.testing.assert_allclose(y @ f.solve(y, system="D"), b @ np.linalg.solve(a, b), rtol=1e-10)


def test_factor_passes_through_jit_and_scan():
    a = spd(3)
    f = jax.jit(quorlan.cholesky)(upper_matrix(a))
    bs = rhs((4, N))
    xs = jax.jit(lambda f, bs: jax.lax.scan(lambda f, b: (f, f.solve(b)), f, bs)[1])(f, bs)
    np.testing.assert_allclose(xs, np.linalg.solve(a, bs.T).T, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("solver", ["klu", "umfpack"])
def test_lu_factor_matches_dense(solver):
    a = random_general(N, density=0.4, seed=4)
    r, c, v = coo(a)
    f = jax.jit(quorlan.lu, static_argnames="solver")(quorlan.from_triplets(r, c, v, N), solver=solver)
    b = rhs((N, 2))
    np.testing.assert_allclose(f.solve(b), np.linalg.solve(a, b), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(f.solve(b, transpose=True), np.linalg.solve(a.T, b), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(f.logdet(), np.linalg.slogdet(a)[1], rtol=1e-12)


@pytest.mark.parametrize("solver", ["cholmod", "klu"])
def test_batch_of_factors(solver):
    a = spd(5) if INFO[solver].symmetric else random_general(N, density=0.4, seed=5)
    r, c, v = coo(a, upper=INFO[solver].symmetric)
    scales = jnp.array([1.0, 2.0, 0.5])
    make = (lambda v: quorlan.cholesky(quorlan.from_triplets(r, c, v, N))) if INFO[solver].symmetric else \
        (lambda v: quorlan.lu(quorlan.from_triplets(r, c, v, N), solver=solver))
    factors = jax.vmap(make)(scales[:, None] * v)
    bs = rhs((3, N))
    solve, logdet = jax.jit(jax.vmap(lambda f, b: f.solve(b))), jax.jit(jax.vmap(lambda f: f.logdet()))
    for i, s in enumerate(scales):
        np.testing.assert_allclose(solve(factors, bs)[i], np.linalg.solve(s * a, bs[i]), rtol=1e-10, atol=1e-12)
        np.testing.assert_allclose(logdet(factors)[i], np.linalg.slogdet(s * a)[1], rtol=1e-12)
    prefix = INFO[solver].prefix
    assert quorlan.target_name(prefix + "solve_factor_batched_f64") in solve.lower(factors, bs).as_text()
    assert quorlan.target_name(prefix + "logdet_factor_batched_f64") in logdet.lower(factors).as_text()


@pytest.mark.parametrize("mapping", ["factors_b", "factors_outer", "factors_inner"])
def test_nested_maps_over_factors_are_one_batched_call(mapping):
    a = spd(14)
    r, c, v = coo(a, upper=True)
    scales = jnp.arange(1.0, 7.0).reshape(2, 3)
    make = jax.vmap(lambda v: quorlan.cholesky(quorlan.from_triplets(r, c, v, N)))
    bs = rhs((2, 3, N))
    solve = lambda f, b: f.solve(b)  # noqa: E731
    if mapping == "factors_b":   # a (2, 3) batch of factors, one b each
        factors, fn, scale = jax.vmap(make)(scales[..., None] * v), jax.vmap(jax.vmap(solve)), scales
    elif mapping == "factors_outer":  # one factor per outer element, shared by the inner b
        factors, fn = make(scales[:, :1] * v), jax.vmap(jax.vmap(solve, (None, 0)))
        scale = jnp.broadcast_to(scales[:, :1], (2, 3))
    else:  # the factors mapped inside, an outer map over b alone
        factors, fn = make(scales[0][:, None] * v), jax.vmap(jax.vmap(solve), (None, 0))
        scale = jnp.broadcast_to(scales[0], (2, 3))
    x = jax.jit(fn)(factors, bs)
    for i in range(2):
        for j in range(3):
            np.testing.assert_allclose(x[i, j], np.linalg.solve(scale[i, j] * a, bs[i, j]), rtol=1e-10, atol=1e-12)
    assert jax.jit(fn).lower(factors, bs).as_text().count("stablehlo.custom_call") == 1


@pytest.mark.parametrize("solver", ["cholmod", "umfpack"])
def test_factor_solve_derivatives(solver):
    a = spd(6) if INFO[solver].symmetric else random_general(N, density=0.4, seed=6)
    r, c, v = coo(a, upper=INFO[solver].symmetric)

    def fn(v, b):
        m = quorlan.from_triplets(r, c, v, N)
        f = quorlan.cholesky(m) if INFO[solver].symmetric else quorlan.lu(m, solver=solver)
        return f.solve(b) if INFO[solver].symmetric else f.solve(b, transpose=True)

    check_grads(fn, (jnp.asarray(v), rhs((N,))), order=2, modes=("fwd", "rev"))


def test_factor_refusals():
    f = quorlan.cholesky(upper_matrix(spd()))
    with pytest.raises(ValueError) as info:
        f.solve(rhs((N,)), system="U")
    assert str(info.value) == ("system must be one of 'A', 'LDLt', 'LD', 'DLt', 'L', 'Lt', 'D', 'P', 'Pt'; "
                               "got 'U'")
    with pytest.raises(NotImplementedError) as info:
        jax.grad(lambda b: jnp.sum(f.solve(b, system="L")))(rhs((N,)))
    assert str(info.value) == "quorlan: solve with system='L' has no derivative; only system='A' has"
    with pytest.raises(ValueError) as info:
        f.solve(rhs((N + 1,)))
    assert str(info.value) == f"b has {N + 1} rows but A has order {N}"
    with pytest.raises(ValueError) as info:
        quorlan.lu(upper_matrix(spd()), solver="cholmod")
    assert str(info.value) == "solver must be one of 'klu', 'umfpack'; got 'cholmod'"


def test_factor_is_stale_after_clear_cache():
    f = quorlan.cholesky(upper_matrix(spd(7)))
    quorlan_cpp.clear_cache()
    with pytest.raises(jax.errors.JaxRuntimeError) as info:
        jax.block_until_ready(jax.jit(lambda f, b: f.solve(b))(f, rhs((N,))))
    assert str(info.value) == "INVALID_ARGUMENT: quorlan: stale factor token (factor cleared)"


# ----------------------------------------------------------------------------
# Update / downdate
# ----------------------------------------------------------------------------

@pytest.mark.parametrize("downdate", [False, True], ids=["update", "downdate"])
@pytest.mark.parametrize("b_shape", [(N,), (N, 2)], ids=["vector", "matrix"])
def test_updown_solve_matches_dense(downdate, b_shape):
    a = spd(8)
    c = 0.3 * rhs((N, 2), seed=9)
    m = a - c @ c.T if downdate else a + c @ c.T
    b = rhs(b_shape)
    x, ld = quorlan.updown_solve(full_matrix(a), c, b, downdate=downdate)
    np.testing.assert_allclose(x, np.linalg.solve(m, b), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(ld, np.linalg.slogdet(m)[1], rtol=1e-12)
    # A's own factor is untouched.
    np.testing.assert_allclose(quorlan.logdet(full_matrix(a)), np.linalg.slogdet(a)[1], rtol=1e-12)


@pytest.mark.parametrize("downdate", [False, True], ids=["update", "downdate"])
def test_updown_solve_derivatives(downdate):
    a = spd(10)
    r, c, v = coo(a, upper=True)

    def fn(v, cc, b):
        return quorlan.updown_solve(quorlan.from_triplets(r, c, v, N), cc, b, downdate=downdate)

    args = (jnp.asarray(v), 0.3 * rhs((N, 2), seed=11), rhs((N,)))
    check_grads(lambda *xs: fn(*xs)[0], args, order=2, modes=("fwd", "rev"))
    check_grads(lambda *xs: fn(*xs)[1], args, order=1, modes=("fwd", "rev"))


def test_updown_solve_is_one_custom_call():
    a = spd(12)
    fn = jax.jit(lambda v, cc, b: quorlan.updown_solve(quorlan.from_triplets(*coo(a)[:2], v, N), cc, b))
    compiled = fn.lower(jnp.asarray(coo(a)[2]), rhs((N, 1)), rhs((N,))).compile().as_text()
    assert compiled.count(quorlan.target_name("updown_solve_f64")) == 1


@pytest.mark.parametrize("c_shape, message", [((N + 1, 2), f"C has {N + 1} rows but A has order {N}"),
                                              ((N,), f"C must have shape (n, k), got ({N},)")])
def test_updown_solve_refuses_wrong_c(c_shape, message):
    with pytest.raises(ValueError) as info:
        quorlan.updown_solve(full_matrix(spd()), jnp.ones(c_shape), rhs((N,)))
    assert str(info.value) == message


# ----------------------------------------------------------------------------
# Export and package surface
# ----------------------------------------------------------------------------

def test_export_round_trip():
    a = spd(13)
    r, c, v = coo(a, upper=True)

    def fn(v, b):
        m = quorlan.from_triplets(r, c, v, N)
        return quorlan.solve(m, b), jax.grad(lambda v: quorlan.logdet(quorlan.from_triplets(r, c, v, N)))(v)

    args = (jnp.asarray(v), rhs((N,)))
    with pytest.raises(ValueError, match="^Cannot serialize code with custom calls whose targets have no"):
        jax.export.export(jax.jit(fn))(*args)
    exported = jax.export.export(jax.jit(fn), disabled_checks=quorlan.export_disabled_checks())(*args)
    x, g = jax.export.deserialize(exported.serialize()).call(*args)
    np.testing.assert_allclose(x, np.linalg.solve(a, args[1]), rtol=1e-10)
    np.testing.assert_allclose(g, np.where(r == c, 1.0, 2.0) * np.linalg.inv(a)[r, c], rtol=1e-10, atol=1e-14)


def test_version_and_typing_marker():
    assert quorlan.__version__ == importlib.metadata.version("quorlan")
    installed = importlib.metadata.distribution("quorlan")
    assert any(str(p).endswith("quorlan/py.typed") for p in installed.files)
    assert (pathlib.Path(quorlan.__file__).parent / "py.typed").exists()
