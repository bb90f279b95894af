"""Lifetimes of the factor objects: what the extension holds while a factor lives and after.

Held factorizations are read from `quorlan.cache_info()`, which first releases
what no factor object refers to any more; results are checked against dense
NumPy solves.
"""

import gc
import threading

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import quorlan
from conftest import ALL_SOLVERS, random_general, random_spd

N = 8
SALT = iter(range(1, 10**6))


def held(solver):
    gc.collect()
    return quorlan.cache_info()[solver.name]["held"]


def dense(solver, seed=0):
    if solver.info.symmetric:
        return random_spd(N, density=0.4, seed=seed)
    return random_general(N, density=0.4, seed=seed) + 2.0 * np.eye(N)


def triplets(solver, a):
    rows, cols = np.nonzero(np.triu(a) if solver.info.symmetric else a)
    return rows.astype(np.int32), cols.astype(np.int32), jnp.asarray(a[rows, cols])


def make(solver):
    """A function of the values that factors the matrix with `solver` (the triplets' pattern fixed)."""
    def factor(rows, cols, values):
        m = quorlan.from_triplets(rows, cols, values, N)
        return quorlan.cholesky(m) if solver.info.symmetric else quorlan.lu(m, solver=solver.name)

    return factor


def fresh_scale():
    """A scale no other case has used, so that its values are new to the numeric cache."""
    return 1.0 + next(SALT) * 1e-3


B = jnp.asarray(np.random.default_rng(1).standard_normal(N))


# Each form: (held factors it adds while its result lives, a function of (solver, a) giving the
# result and the dense matrices its solves must match, one per item).
def eager(solver, a):
    s = fresh_scale()
    f = make(solver)(*triplets(solver, s * a))
    return f, f.solve(B)[None], [s * a]


def jit_returned(solver, a):
    s = fresh_scale()
    f = jax.jit(make(solver))(*triplets(solver, s * a))
    return f, f.solve(B)[None], [s * a]


def jit_inside(solver, a):
    s = fresh_scale()
    x = jax.jit(lambda *t: make(solver)(*t).solve(B))(*triplets(solver, s * a))
    return None, x[None], [s * a]


def scan_inside(solver, a):
    rows, cols, values = triplets(solver, a)
    scales = jnp.array([fresh_scale() for _ in range(3)])

    def step(carry, s):
        f = make(solver)(rows, cols, s * values)
        return carry, f.solve(B) + 0.0 * f.logdet()

    _, xs = jax.jit(lambda ss: jax.lax.scan(step, 0.0, ss))(scales)
    return None, xs, [float(s) * a for s in scales]


def vmap_returned(solver, a):
    rows, cols, values = triplets(solver, a)
    scales = jnp.array([fresh_scale() for _ in range(3)])
    fs = jax.vmap(lambda s: make(solver)(rows, cols, s * values))(scales)
    assert fs.token.shape == (3, 2)  # registered on first use outside a program, one per item
    return fs, jax.vmap(lambda f: f.solve(B))(fs), [float(s) * a for s in scales]


def vmap_inside(solver, a):
    rows, cols, values = triplets(solver, a)
    scales = jnp.array([fresh_scale() for _ in range(3)])
    xs = jax.jit(jax.vmap(lambda s: make(solver)(rows, cols, s * values).solve(B)))(scales)
    return None, xs, [float(s) * a for s in scales]


FORMS = [(eager, 1), (jit_returned, 1), (jit_inside, 0), (scan_inside, 0), (vmap_returned, 3), (vmap_inside, 0)]


@pytest.mark.parametrize("form, alive", FORMS, ids=[f.__name__ for f, _ in FORMS])
def test_factors_hold_while_alive_and_nothing_after(solver, form, alive):
    start = held(solver)
    factor, xs, matrices = form(solver, dense(solver))
    for x, m in zip(xs, matrices):
        np.testing.assert_allclose(x, np.linalg.solve(m, B), rtol=1e-10, atol=1e-12)
    assert held(solver) - start == alive
    del factor
    assert held(solver) == start


COPIES = {
    "jit": lambda f: jax.jit(lambda f: f)(f),
    "scan": lambda f: jax.lax.scan(lambda c, _: (c, None), f, None, length=2)[0],
    "tree_map": lambda f: jax.tree_util.tree_map(jnp.copy, f),
    "item": lambda f: jax.tree_util.tree_map(lambda x: x[0], f),  # of a vmapped batch of two
}


@pytest.mark.parametrize("copy", list(COPIES))
def test_a_copy_outliving_the_original_stays_valid(solver, copy):
    a = dense(solver, 2)
    s = fresh_scale()
    rows, cols, values = triplets(solver, s * a)
    start = held(solver)
    if copy == "item":
        factor = jax.vmap(make(solver), (None, None, 0))(rows, cols, jnp.stack([values, 2.0 * values]))
        factor.token  # noqa: B018  (registers both items)
    else:
        factor = make(solver)(rows, cols, values)
    survivor = COPIES[copy](factor)
    del factor
    assert held(solver) == start + 1
    np.testing.assert_allclose(survivor.solve(B), np.linalg.solve(s * a, B), rtol=1e-10, atol=1e-12)
    del survivor
    assert held(solver) == start


def test_a_solve_dispatched_before_the_factor_is_dropped_finishes(solver):
    a = dense(solver, 3)
    s = fresh_scale()
    start = held(solver)
    f = make(solver)(*triplets(solver, s * a))
    x = jax.jit(lambda f: f.solve(B))(f)
    del f
    g = make(solver)(*triplets(solver, fresh_scale() * a))  # releases f's factorization once x is done
    np.testing.assert_allclose(x, np.linalg.solve(s * a, B), rtol=1e-10, atol=1e-12)
    assert held(solver) == start + 1
    del g


def test_no_token_is_made_from_shapes_or_placeholders():
    solver = ALL_SOLVERS[0]
    rows, cols, values = triplets(solver, dense(solver, 4))
    start = held(solver)
    shapes = jax.eval_shape(make(solver), rows, cols, values)
    assert shapes.token.shape == (0,)  # a factor made in a trace holds no token
    jax.tree_util.tree_map(lambda _: object(), shapes)
    assert held(solver) == start


# ----------------------------------------------------------------------------
# release() and the context manager
# ----------------------------------------------------------------------------

USES = {
    "solve": lambda f: f.solve(B),
    "logdet": lambda f: f.logdet(),
    "jit": lambda f: jax.jit(lambda f: f.solve(B))(f),
    "flatten": lambda f: jax.tree_util.tree_leaves(f),
}


@pytest.mark.parametrize("use", list(USES))
@pytest.mark.parametrize("how", ["release", "with"])
def test_a_released_factor_is_refused_by_name(solver, use, how):
    start = held(solver)
    if how == "with":
        with make(solver)(*triplets(solver, fresh_scale() * dense(solver, 5))) as f:
            assert held(solver) == start + 1
    else:
        f = make(solver)(*triplets(solver, fresh_scale() * dense(solver, 5)))
        f.release()
    assert held(solver) == start
    with pytest.raises(RuntimeError) as info:
        USES[use](f)
    kind = "CholeskyFactor" if solver.info.symmetric else "LUFactor"
    assert str(info.value) == f"quorlan: {kind}(n={N}, solver={solver.name!r}) was released"
    f.release()  # twice: harmless
    assert held(solver) == start


@pytest.mark.parametrize("system", ["L", "P"])
def test_released_partial_solves_and_inverse_entries_are_refused(system):
    solver = ALL_SOLVERS[0]
    f = make(solver)(*triplets(solver, dense(solver, 6)))
    f.release()
    for use in (lambda: f.solve(B, system=system), f.inverse_entries):
        with pytest.raises(RuntimeError, match=r"^quorlan: CholeskyFactor\(n=8, solver='cholmod'\) was released$"):
            use()


def test_release_inside_a_trace_holds_nothing_and_refuses_later_use():
    solver = ALL_SOLVERS[0]

    def fn(*t):
        f = make(solver)(*t)
        x = f.solve(B)
        f.release()
        with pytest.raises(RuntimeError, match="was released"):
            f.logdet()
        return x

    a = dense(solver, 7)
    np.testing.assert_allclose(jax.jit(fn)(*triplets(solver, a)), np.linalg.solve(a, B), rtol=1e-10)


def test_release_on_one_thread_while_another_solves(solver):
    a = dense(solver, 8)
    s = fresh_scale()
    f = make(solver)(*triplets(solver, s * a))
    start = held(solver)
    expected = np.linalg.solve(s * a, B)
    solving, results, errors = threading.Event(), [], []

    def solve_many():
        try:
            for _ in range(200):
                results.append(np.asarray(f.solve(B)))
                solving.set()
        except RuntimeError as e:
            errors.append(str(e))
        solving.set()

    thread = threading.Thread(target=solve_many)
    thread.start()
    solving.wait()
    f.release()
    thread.join()
    assert results
    for x in results:
        np.testing.assert_allclose(x, expected, rtol=1e-10, atol=1e-12)
    assert set(errors) <= {f"quorlan: {f!r} was released"}
    assert held(solver) == start - 1


# ----------------------------------------------------------------------------
# cache_info and the byte bound
# ----------------------------------------------------------------------------

def fresh_pattern(solver, seed):
    """A matrix whose pattern no other case has used: its own diagonal shift pattern of order N + k."""
    a = dense(solver, seed)
    k = next(SALT) % 7 + 1
    big = np.zeros((N + k, N + k))
    big[:N, :N] = a
    big[N:, N:] = np.eye(k) * 3.0
    big[N - 1, N] = big[N, N - 1] = 0.5
    return big


def factor_of(solver, big, scale):
    rows, cols = np.nonzero(np.triu(big) if solver.info.symmetric else big)
    m = quorlan.from_triplets(rows.astype(np.int32), cols.astype(np.int32), jnp.asarray(scale * big[rows, cols]),
                              big.shape[0])
    return m


def figures(solver):
    gc.collect()
    return quorlan.cache_info()[solver.name]


def test_cache_info_counts_and_bytes(solver):
    before = figures(solver)
    big = fresh_pattern(solver, 9)
    m = factor_of(solver, big, 1.0)
    f = quorlan.cholesky(m) if solver.info.symmetric else quorlan.lu(m, solver=solver.name)
    after = figures(solver)
    assert after["analyses"] == before["analyses"] + 1
    assert after["factorizations"] == before["factorizations"] + 1
    assert after["cached"] == before["cached"] + 1
    assert after["held"] == before["held"] + 1
    one = after["held_bytes"] - before["held_bytes"]
    # At least a value and an index per stored entry of a triangle of the matrix (no ordering makes less fill).
    assert one >= 8 * np.count_nonzero(np.tril(big))
    assert after["cached_bytes"] - before["cached_bytes"] == one  # the same factorization, counted once more
    assert after["factorization_bytes"] - before["factorization_bytes"] == one  # and once only among both
    del f
    assert figures(solver)["held"] == before["held"]


@pytest.fixture
def byte_bound(solver):
    yield lambda bound: quorlan.set_cache_limit(bound, solver=solver.name)
    quorlan.set_cache_limit(None, solver=solver.name)


@pytest.mark.parametrize("bound_in_factorizations, kept", [(None, 4), (2.5, 2), (0.5, 1)])
def test_byte_bound_keeps_the_newest_factorizations(solver, byte_bound, bound_in_factorizations, kept):
    big = fresh_pattern(solver, 10)
    b = jnp.ones(big.shape[0])
    solve = lambda s: quorlan.solve(factor_of(solver, big, s), b, solver=solver.name)  # noqa: E731
    before = figures(solver)["cached_bytes"]
    solve(1.0)
    one = figures(solver)["cached_bytes"] - before
    bound = 0 if bound_in_factorizations is None else int(bound_in_factorizations * one)
    byte_bound(bound)  # cuts every pattern at once; this one keeps its newest (values 1.0)
    start = figures(solver)
    for s in (2.0, 3.0, 4.0):
        x = solve(s)
    np.testing.assert_allclose(x, np.linalg.solve(4.0 * big, b), rtol=1e-10)
    now = figures(solver)
    assert now["cached"] - start["cached"] == kept - 1
    assert now["cached_bytes"] - start["cached_bytes"] == (kept - 1) * one
    assert now["max_bytes"] == bound
    made = now["factorizations"]
    solve(4.0)  # the newest always stays
    assert figures(solver)["factorizations"] == made
    solve(5.0 - kept)  # the oldest kept one
    assert figures(solver)["factorizations"] == made
    if kept < 4:
        solve(4.0 - kept)  # the newest dropped one
        assert figures(solver)["factorizations"] == made + 1


def test_a_bound_set_later_cuts_the_caches_at_once(solver, byte_bound):
    big = fresh_pattern(solver, 11)
    b = jnp.ones(big.shape[0])
    start = figures(solver)
    for s in (1.0, 2.0, 3.0):
        quorlan.solve(factor_of(solver, big, s), b, solver=solver.name)
    one = (figures(solver)["cached_bytes"] - start["cached_bytes"]) // 3
    byte_bound(1)  # below any factorization: each pattern keeps its newest
    assert figures(solver)["cached_bytes"] <= start["cached_bytes"] + one


@pytest.mark.parametrize("args, kwargs, message", [
    ((-1,), {}, "bytes must be None or >= 0; got -1"),
    ((10,), {"solver": "lapack"}, "solver must be one of 'cholmod', 'klu', 'umfpack'; got 'lapack'"),
])
def test_set_cache_limit_refusals(args, kwargs, message):
    with pytest.raises(ValueError) as info:
        quorlan.set_cache_limit(*args, **kwargs)
    assert str(info.value) == message
