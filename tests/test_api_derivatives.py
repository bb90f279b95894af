"""Forward and reverse derivatives of solve and logdet, to second order for solve.

Two oracles: jax.test_util.check_grads (finite differences, orders 1 and 2,
both modes), and the same function written with dense jnp.linalg, which JAX
differentiates on its own.
"""

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from jax.test_util import check_grads

import quorlan
from conftest import coo, random_general, random_spd
from quorlan._solvers import SOLVERS as INFO

N = 5
# (solver, transpose)
KINDS = [("cholmod", False), ("klu", False), ("klu", True), ("umfpack", False), ("umfpack", True)]


def kind_id(kind):
    return kind[0] + ("-T" if kind[1] else "")


def triplets(solver, seed=0):
    if INFO[solver].symmetric:
        return coo(random_spd(N, density=0.4, seed=seed), upper=True)
    return coo(random_general(N, density=0.4, seed=seed))


def sparse_fn(solver, transpose, r, c):
    return lambda v, b: quorlan.solve(quorlan.from_triplets(r, c, v, N), b, solver=solver, transpose=transpose)


def dense_fn(solver, transpose, r, c):
    """The same map written densely (the CHOLMOD upper triangle mirrored)."""
    def solve(v, b):
        a = jnp.zeros((N, N), v.dtype).at[r, c].add(v)
        if INFO[solver].symmetric:
            a = a + jnp.triu(a, 1).T
        elif transpose:
            a = a.T
        return jnp.linalg.solve(a, b)
    return solve


def dense_logdet(r, c):
    def logdet(v):
        a = jnp.zeros((N, N), v.dtype).at[r, c].add(v)
        return jnp.linalg.slogdet(a + jnp.triu(a, 1).T)[1]
    return logdet


def rhs(shape, seed=2):
    return jnp.asarray(np.random.default_rng(seed).standard_normal(shape))


@pytest.fixture(params=KINDS, ids=kind_id)
def kind(request):
    return request.param


@pytest.mark.parametrize("solver, transpose, b_shape", [(*k, (N,)) for k in KINDS] + [("cholmod", False, (N, 2)),
                                                                                    ("klu", True, (N, 2))])
def test_solve_check_grads_to_second_order(solver, transpose, b_shape):
    r, c, v = triplets(solver)
    check_grads(sparse_fn(solver, transpose, r, c), (jnp.asarray(v), rhs(b_shape)), order=2, modes=("fwd", "rev"))


@pytest.mark.parametrize("kind, transform", [(k, "jvp") for k in KINDS]
                         + [(k, t) for k in (KINDS[0], KINDS[-1]) for t in ("jacfwd", "jacrev", "hessian")],
                         ids=lambda x: kind_id(x) if isinstance(x, tuple) else x)
def test_solve_derivatives_match_dense_jax(kind, transform):
    r, c, v = triplets(kind[0])
    v, b = jnp.asarray(v), rhs((N,))
    w = rhs((N,), seed=3)
    ours, theirs = sparse_fn(*kind, r, c), dense_fn(*kind, r, c)
    if transform == "jvp":
        tangents = (rhs(v.shape, seed=4), rhs((N,), seed=5))
        got, want = jax.jvp(ours, (v, b), tangents), jax.jvp(theirs, (v, b), tangents)
    elif transform in ("jacfwd", "jacrev"):
        jac = getattr(jax, transform)
        got, want = jac(ours, argnums=(0, 1))(v, b), jac(theirs, argnums=(0, 1))(v, b)
    else:
        def loss(fn):
            return lambda v, b: jnp.sum(w * fn(v, b) ** 2)
        hess = jax.hessian(loss(ours), argnums=(0, 1))
        got, want = jax.jit(hess)(v, b), jax.hessian(loss(theirs), argnums=(0, 1))(v, b)
    for g, e in zip(jax.tree_util.tree_leaves(got), jax.tree_util.tree_leaves(want)):
        np.testing.assert_allclose(g, e, rtol=1e-9, atol=1e-11)


def test_jacobian_in_b_is_the_inverse(kind):
    solver, transpose = kind
    r, c, v = triplets(solver)
    a = np.zeros((N, N))
    np.add.at(a, (r, c), v)
    a = a + np.triu(a, 1).T if INFO[solver].symmetric else a
    want = np.linalg.inv(a.T if transpose and not INFO[solver].symmetric else a)
    fn = sparse_fn(solver, transpose, r, c)
    for jac in (jax.jacfwd, jax.jacrev):
        np.testing.assert_allclose(jac(fn, argnums=1)(jnp.asarray(v), rhs((N,))), want, rtol=1e-10, atol=1e-12)


def test_logdet_derivatives():
    r, c, v = triplets("cholmod")
    v = jnp.asarray(v)
    fn = lambda v: quorlan.logdet(quorlan.from_triplets(r, c, v, N))  # noqa: E731
    check_grads(fn, (v,), order=1, modes=("fwd", "rev"))
    t = rhs(v.shape, seed=6)
    for got, want in ((jax.jvp(fn, (v,), (t,)), jax.jvp(dense_logdet(r, c), (v,), (t,))),
                      (jax.jacfwd(fn)(v), jax.grad(dense_logdet(r, c))(v)),
                      (jax.jit(jax.grad(fn))(v), jax.grad(dense_logdet(r, c))(v))):
        np.testing.assert_allclose(jnp.stack(jax.tree_util.tree_leaves(got)) if isinstance(got, tuple) else got,
                                   jnp.stack(jax.tree_util.tree_leaves(want)) if isinstance(want, tuple) else want,
                                   rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("fn", [
    lambda m: jax.hessian(lambda v: quorlan.logdet(m(v))),
    lambda m: jax.jacfwd(lambda v: quorlan.inverse_entries(m(v)).data),
    lambda m: jax.grad(lambda v: quorlan.cholesky(m(v)).inverse_entries().data.sum()),
], ids=["hessian-logdet", "jacfwd-inverse_entries", "grad-factor-inverse_entries"])
def test_inverse_entries_refuse_derivatives(fn):
    r, c, v = triplets("cholmod")
    with pytest.raises(NotImplementedError) as info:
        fn(lambda v: quorlan.from_triplets(r, c, v, N))(jnp.asarray(v))
    assert str(info.value) == "quorlan: inverse entries have no derivative, so logdet has first derivatives only"


@pytest.mark.parametrize("solver", ["klu", "umfpack"])
@pytest.mark.parametrize("transform", ["grad", "jvp", "jacfwd"])
def test_lu_logdet_derivative_is_refused(solver, transform):
    r, c, v = triplets(solver)
    fn = lambda v: quorlan.logdet(quorlan.from_triplets(r, c, v, N), solver=solver)  # noqa: E731
    with pytest.raises(NotImplementedError) as info:
        if transform == "jvp":
            jax.jvp(fn, (jnp.asarray(v),), (jnp.ones(v.shape),))
        else:
            getattr(jax, transform)(fn)(jnp.asarray(v))
    assert str(info.value) == f"quorlan: the gradient of logdet needs solver='cholmod', not '{solver}'"


@pytest.mark.parametrize("kind", [KINDS[0], KINDS[2]], ids=kind_id)
def test_solves_differentiated_through_scan(kind):
    # A sum over steps of solves with changing values, differentiated both ways through lax.scan.
    solver, transpose = kind
    r, c, v = triplets(solver)
    v, b = jnp.asarray(v), rhs((N,))

    def total(fn):
        def f(v, b):
            def step(carry, scale):
                return carry + jnp.sum(fn(v * scale, b) ** 2), None
            return jax.lax.scan(step, 0.0, jnp.array([1.0, 1.5, 2.0]))[0]
        return f

    ours, theirs = total(sparse_fn(solver, transpose, r, c)), total(dense_fn(solver, transpose, r, c))
    for transform in (lambda f: jax.jit(jax.grad(f, argnums=(0, 1))),
                      lambda f: jax.jacfwd(f, argnums=(0, 1))):
        for g, e in zip(transform(ours)(v, b), transform(theirs)(v, b)):
            np.testing.assert_allclose(g, e, rtol=1e-9, atol=1e-11)


@pytest.mark.parametrize("solver, transpose, order",
                         [(*k, o) for k in KINDS for o in ("vmap_of_jvp", "jvp_of_vmap")]
                         + [("cholmod", False, "vmap_of_hessian"), ("umfpack", True, "vmap_of_hessian")])
def test_batched_derivatives_use_the_batched_target(solver, transpose, order):
    r, c, v = triplets(solver)
    vs = jnp.asarray(v) * jnp.array([[1.0], [1.2], [0.9]])
    bs = rhs((3, N))
    ours, theirs = sparse_fn(solver, transpose, r, c), dense_fn(solver, transpose, r, c)

    def build(fn):
        if order == "vmap_of_jvp":
            return jax.vmap(lambda v, b: jax.jvp(fn, (v, b), (v, b))[1])
        if order == "jvp_of_vmap":
            return lambda vs, bs: jax.jvp(jax.vmap(fn), (vs, bs), (vs, bs))[1]
        return jax.vmap(jax.hessian(lambda v, b: jnp.sum(fn(v, b) ** 2)))

    fn = jax.jit(build(ours))
    np.testing.assert_allclose(fn(vs, bs), build(theirs)(vs, bs), rtol=1e-9, atol=1e-11)
    hlo = fn.lower(vs, bs).as_text()
    prefix = INFO[solver].prefix
    assert quorlan.target_name(prefix + "solve_pairs_batched_f64") in hlo
