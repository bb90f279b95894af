"""Batched calls on four host devices: each device solves its own items.

Run by test_sharding.py in a child process, since the device count is fixed
when JAX starts: XLA_FLAGS=--xla_force_host_platform_device_count=4. The
batch axis is sharded over a Mesh of the four devices; every case compares
the sharded results with dense NumPy solves and with the same program run on
one device, checks that the results keep the batch sharding, and reads the
compiled HLO: a program that gathered the batch onto every device would give
the same numbers.
"""

import re

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from jax.sharding import Mesh, NamedSharding, PartitionSpec as P

import quorlan
from conftest import coo, random_general, random_spd
from quorlan import _ops
from quorlan._sharding import batch_partitioned, batched_ffi_call
from quorlan._solvers import NAMES
from quorlan._solvers import SOLVERS as INFO

N, B = 8, 8
SOLVERS = list(NAMES)
COLLECTIVES = ["all-gather", "all-to-all", "collective-permute", "all-reduce", "reduce-scatter"]

assert jax.device_count() == 4, "run with XLA_FLAGS=--xla_force_host_platform_device_count=4"
MESH = Mesh(np.array(jax.devices()), ("batch",))
BATCH = NamedSharding(MESH, P("batch"))
REPLICATED = NamedSharding(MESH, P())


def solve(r, c, v, b, **options):
    return quorlan.solve(quorlan.from_triplets(r, c, v, N), b, **options)


def logdet(r, c, v, **options):
    return quorlan.logdet(quorlan.from_triplets(r, c, v, N), **options)


def matrix(solver, seed=0):
    a = random_spd(N, density=0.3, seed=seed) if INFO[solver].symmetric else random_general(N, density=0.3, seed=seed)
    return coo(a, upper=INFO[solver].symmetric)


def dense(rows, cols, values, solver):
    a = np.zeros((N, N))
    np.add.at(a, (rows, cols), values)
    return a + np.triu(a, 1).T if INFO[solver].symmetric else a


def solves_and_logdets(mats, bs):
    """Dense oracle of a batch: the solution of every item and its ln |det|."""
    return (np.stack([np.linalg.solve(a, b) for a, b in zip(mats, bs)]),
            np.array([np.linalg.slogdet(a)[1] for a in mats]))


def value_batch(values, seed=1):
    rng = np.random.default_rng(seed)
    return values * (1.0 + 0.2 * rng.uniform(-1, 1, (B, values.size)))


def rhs(shape, seed=2):
    return np.random.default_rng(seed).standard_normal(shape)


def collectives(fn, *args):
    """Counts of each collective instruction in the compiled program."""
    text = fn.lower(*args).compile().as_text()
    return {op: len(re.findall(rf"= \S+ {op}(-start)?\(", text)) for op in COLLECTIVES}


NONE = dict.fromkeys(COLLECTIVES, 0)


def sharded(*arrays, sharding=BATCH):
    return [jax.device_put(a, sharding) for a in arrays]


def assert_batch_sharded(out):
    for leaf in jax.tree.leaves(out):
        assert leaf.sharding.is_equivalent_to(NamedSharding(MESH, P("batch")), leaf.ndim), leaf.sharding


def check(fn, args, on_devices, expected):
    """`fn` under jit on `on_devices` (the args, placed) against `expected` and against one device."""
    fn = jax.jit(fn)
    out = fn(*on_devices)
    assert collectives(fn, *on_devices) == NONE
    assert_batch_sharded(out)
    alone = fn(*args)  # NumPy arguments: one device
    for got, one, want in zip(jax.tree.leaves(out), jax.tree.leaves(alone), jax.tree.leaves(expected)):
        np.testing.assert_allclose(np.asarray(got), np.asarray(one), rtol=1e-13, atol=1e-15)
        np.testing.assert_allclose(np.asarray(got), want, rtol=1e-9, atol=1e-12)
    return out


# ----------------------------------------------------------------------------
# The package's vmapped functions
# ----------------------------------------------------------------------------

# name -> (in_axes of (values, b), per-item shape of b)
MAPPINGS = {
    "values_b": ((0, 0), (N,)),
    "values_b_cols": ((0, 0), (N, 3)),
    "values": ((0, None), (N, 2)),
    "b": ((None, 0), (N,)),
    "b_cols": ((None, 0), (N, 3)),
}


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("mapping", MAPPINGS)
def test_vmapped_solve(solver, mapping):
    (va, ba), shape = MAPPINGS[mapping]
    r, c, v = matrix(solver)
    vs = value_batch(v) if va == 0 else v
    bs = rhs((B,) + shape if ba == 0 else shape)
    fn = jax.vmap(lambda v, b: solve(r, c, v, b, solver=solver), (va, ba))
    item = lambda i: (vs[i] if va == 0 else vs, bs[i] if ba == 0 else bs)  # noqa: E731
    expected = np.stack([np.linalg.solve(dense(r, c, item(i)[0], solver), item(i)[1]) for i in range(B)])
    on_devices = [jax.device_put(x, BATCH if ax == 0 else REPLICATED) for x, ax in ((vs, va), (bs, ba))]
    check(fn, (vs, bs), on_devices, expected)


@pytest.mark.parametrize("solver", SOLVERS)
def test_vmapped_logdet(solver):
    r, c, v = matrix(solver)
    vs = value_batch(v)
    fn = jax.vmap(lambda v: logdet(r, c, v, solver=solver))
    expected = [np.linalg.slogdet(dense(r, c, x, solver))[1] for x in vs]
    check(fn, (vs,), sharded(vs), np.array(expected))


def test_replicated_right_hand_sides_are_sliced_not_gathered():
    r, c, v = matrix("cholmod")
    vs, b = value_batch(v), rhs((B, N))
    fn = jax.jit(jax.vmap(lambda v, b: solve(r, c, v, b)))
    args = [jax.device_put(vs, BATCH), jax.device_put(b, REPLICATED)]
    assert collectives(fn, *args) == NONE
    x = fn(*args)
    assert_batch_sharded(x)
    np.testing.assert_allclose(x, [np.linalg.solve(dense(r, c, vs[i], "cholmod"), b[i]) for i in range(B)],
                               rtol=1e-10)


def test_gradients_of_a_sharded_batch():
    r, c, v = matrix("cholmod")
    vs, bs, w = value_batch(v), rhs((B, N)), rhs((N,), seed=3)

    def loss(v, b):
        return jnp.sum(jax.vmap(lambda v, b: w @ solve(r, c, v, b))(v, b))

    grad = jax.grad(loss, argnums=(0, 1))
    expected_b = np.stack([np.linalg.solve(dense(r, c, x, "cholmod"), w) for x in vs])
    x = np.stack([np.linalg.solve(dense(r, c, vs[i], "cholmod"), bs[i]) for i in range(B)])
    # d/dv of w' A^-1 b is -(lam_i x_j + lam_j x_i) off the diagonal, -lam_i x_i on it.
    off = r != c
    expected_v = -(expected_b[:, r] * x[:, c] + off * expected_b[:, c] * x[:, r])
    check(grad, (vs, bs), sharded(vs, bs), (expected_v, expected_b))


def test_nested_vmap_with_the_inner_axis_sharded():
    r, c, v = matrix("cholmod")
    vs = value_batch(v).reshape(2, B // 2, -1).repeat(2, axis=1)
    bs = rhs((2, B, N))
    fn = jax.jit(jax.vmap(jax.vmap(lambda v, b: solve(r, c, v, b))))
    inner = NamedSharding(MESH, P(None, "batch"))
    args = sharded(vs, bs, sharding=inner)
    assert collectives(fn, *args) == NONE
    x = fn(*args)
    assert x.sharding.is_equivalent_to(inner, 3)
    for i in range(2):
        for j in range(B):
            np.testing.assert_allclose(x[i, j], np.linalg.solve(dense(r, c, vs[i, j], "cholmod"), bs[i, j]),
                                       rtol=1e-10)


@pytest.mark.parametrize("solver", ["cholmod", "klu"])
def test_a_pattern_per_item(solver):
    # No shared analysis: each device loops over its own items, one call each.
    r, c, v = matrix(solver)
    perms = [np.random.default_rng(seed).permutation(N).astype(np.int32) for seed in range(B)]
    rs, cs = np.stack([p[r] for p in perms]), np.stack([p[c] for p in perms])
    if INFO[solver].symmetric:  # keep each triplet on its side of the diagonal
        rs, cs = np.minimum(rs, cs), np.maximum(rs, cs)
    bs = rhs((B, N))
    fn = jax.vmap(lambda r, c, b: quorlan.solve(quorlan.from_triplets(r, c, v, N), b, solver=solver))
    expected = np.stack([np.linalg.solve(dense(rs[i], cs[i], v, solver), bs[i]) for i in range(B)])
    check(fn, (rs, cs, bs), sharded(rs, cs, bs), expected)


@pytest.mark.parametrize("spec", [P("x"), P("y"), P(("x", "y"))], ids=str)
def test_two_dimensional_mesh(spec):
    mesh = Mesh(np.array(jax.devices()).reshape(2, 2), ("x", "y"))
    sharding = NamedSharding(mesh, spec)
    r, c, v = matrix("klu")
    vs, bs = value_batch(v), rhs((B, N))
    fn = jax.jit(jax.vmap(lambda v, b: solve(r, c, v, b, solver="klu")))
    args = sharded(vs, bs, sharding=sharding)
    assert collectives(fn, *args) == NONE
    x = fn(*args)
    assert x.sharding.is_equivalent_to(sharding, 2)
    np.testing.assert_allclose(x, [np.linalg.solve(dense(r, c, vs[i], "klu"), bs[i]) for i in range(B)], rtol=1e-10)


def test_uneven_batch_is_solved_whole():
    # Six items over four devices would leave padding on the last one; the call takes the batch whole.
    r, c, v = matrix("cholmod")
    vs, bs = value_batch(v), rhs((B, N))
    fn = jax.jit(lambda v, b: jax.vmap(lambda v, b: solve(r, c, v, b))(v[:6], b[:6]))
    x = fn(*sharded(vs, bs))
    np.testing.assert_allclose(x, [np.linalg.solve(dense(r, c, vs[i], "cholmod"), bs[i]) for i in range(6)],
                               rtol=1e-10)


def test_gspmd_partitioner():
    r, c, v = matrix("umfpack")
    vs, bs = value_batch(v), rhs((B, N))
    fn = jax.vmap(lambda v, b: solve(r, c, v, b, solver="umfpack"))
    expected = np.stack([np.linalg.solve(dense(r, c, vs[i], "umfpack"), bs[i]) for i in range(B)])
    jax.config.update("jax_use_shardy_partitioner", False)
    try:
        check(fn, (vs, bs), sharded(vs, bs), expected)
    finally:
        jax.config.update("jax_use_shardy_partitioner", True)


def test_inside_shard_map():
    r, c, v = matrix("cholmod")
    vs, bs = value_batch(v), rhs((B, N))
    fn = jax.shard_map(jax.vmap(lambda v, b: solve(r, c, v, b)), mesh=MESH,
                       in_specs=(P("batch"), P("batch")), out_specs=P("batch"))
    expected = np.stack([np.linalg.solve(dense(r, c, vs[i], "cholmod"), bs[i]) for i in range(B)])
    check(fn, (vs, bs), sharded(vs, bs), expected)


def test_exported_shard_map_program():
    # jax.export cannot serialize the partitioning callbacks; under shard_map, with every mesh
    # axis manual, the batched call is lowered as it is and the program exports.
    r, c, v = matrix("cholmod")
    vs, bs = value_batch(v), rhs((B, N))
    fn = jax.jit(jax.shard_map(jax.vmap(lambda v, b: solve(r, c, v, b)), mesh=MESH,
                               in_specs=(P("batch"), P("batch")), out_specs=P("batch")))
    args = sharded(vs, bs)
    exported = jax.export.export(fn, disabled_checks=quorlan.export_disabled_checks())(*args)
    x = jax.export.deserialize(exported.serialize()).call(*args)
    assert_batch_sharded(x)
    np.testing.assert_allclose(x, [np.linalg.solve(dense(r, c, vs[i], "cholmod"), bs[i]) for i in range(B)],
                               rtol=1e-10)


def test_float32():
    r, c, v = matrix("klu")
    vs, bs = value_batch(v).astype(np.float32), rhs((B, N)).astype(np.float32)
    expected = np.stack([np.linalg.solve(dense(r, c, vs[i], "klu"), bs[i]) for i in range(B)])
    jax.config.update("jax_enable_x64", False)
    try:
        fn = jax.jit(jax.vmap(lambda v, b: solve(r, c, v, b, solver="klu")))
        args = sharded(vs, bs)
        assert collectives(fn, *args) == NONE
        x = fn(*args)
        assert x.dtype == np.float32
        assert_batch_sharded(x)
        np.testing.assert_allclose(x, expected, rtol=1e-4, atol=1e-5)
    finally:
        jax.config.update("jax_enable_x64", True)


def test_outside_jit():
    r, c, v = matrix("cholmod")
    vs, bs = value_batch(v), rhs((B, N))
    x = jax.vmap(lambda v, b: solve(r, c, v, b))(*sharded(vs, bs))
    assert_batch_sharded(x)
    np.testing.assert_allclose(x, [np.linalg.solve(dense(r, c, vs[i], "cholmod"), bs[i]) for i in range(B)],
                               rtol=1e-10)


def test_unbatched_solve_on_replicated_data_is_one_plain_call():
    r, c, v = matrix("cholmod")
    b = rhs((N,))
    fn = jax.jit(lambda v, b: solve(r, c, v, b))
    args = sharded(v, b, sharding=REPLICATED)
    hlo = fn.lower(*args).as_text()
    assert "CustomSPMDPartitioning" not in hlo and hlo.count(quorlan.target_name("solve_pairs_f64")) == 1
    assert collectives(fn, *args) == NONE
    np.testing.assert_allclose(fn(*args), np.linalg.solve(dense(r, c, v, "cholmod"), b), rtol=1e-10)


def test_failure_on_one_device_is_reported():
    r, c, v = matrix("cholmod")
    vs, bs = value_batch(v), rhs((B, N))
    vs[5] = -vs[5]  # item 5, on the third device, is negative definite
    fn = jax.jit(jax.vmap(lambda v, b: solve(r, c, v, b)))
    with pytest.raises(jax.errors.JaxRuntimeError, match="quorlan: matrix is not positive definite"):
        jax.block_until_ready(fn(*sharded(vs, bs)))


@pytest.mark.parametrize("solver", SOLVERS)
def test_vmapped_factor_objects(solver):
    r, c, v = matrix(solver)
    vs, bs = value_batch(v), rhs((B, N))

    def make(v):
        a = quorlan.from_triplets(r, c, v, N)
        return quorlan.cholesky(a) if INFO[solver].symmetric else quorlan.lu(a, solver=solver)

    def fn(vs, bs):
        factors = jax.vmap(make)(vs)
        return jax.vmap(lambda f, b: f.solve(b))(factors, bs), jax.vmap(lambda f: f.logdet())(factors)

    expected = solves_and_logdets([dense(r, c, x, solver) for x in vs], bs)
    check(fn, (vs, bs), sharded(vs, bs), expected)


@pytest.mark.parametrize("solver", SOLVERS)
def test_vmapped_factor_then_token_solves(solver):
    # The package's token forms: a vmapped factor leaves each item's factor in the process
    # of the device that holds the item, and the token solves sharded the same way use it there.
    r, c, v = matrix(solver)
    vs, bs = value_batch(v), rhs((B, N))

    def fn(vs, bs):
        tokens = jax.vmap(lambda v: _ops.factor(solver, N, r, c, v))(vs)
        x = jax.vmap(lambda t, b: _ops.token_solve(solver, 0, t, b))(tokens, bs)
        return x, jax.vmap(lambda t: _ops.token_logdet(solver, t))(tokens)

    expected = solves_and_logdets([dense(r, c, x, solver) for x in vs], bs)
    check(fn, (vs, bs), sharded(vs, bs), expected)


def test_one_token_many_sharded_right_hand_sides():
    r, c, v = matrix("umfpack")
    bs = rhs((B, N, 2))

    def fn(v, bs):
        token = _ops.factor("umfpack", N, r, c, v)
        return jax.vmap(lambda b: _ops.token_solve("umfpack", 1, token, b))(bs)

    a = dense(r, c, v, "umfpack")
    check(fn, (v, bs), [jax.device_put(v, REPLICATED), jax.device_put(bs, BATCH)],
          np.stack([np.linalg.solve(a.T, b) for b in bs]))


# ----------------------------------------------------------------------------
# The batched targets, called directly
# ----------------------------------------------------------------------------

def f64(shape):
    return jax.ShapeDtypeStruct(shape, jnp.float64)


def factor(solver, r, c, v):
    call = jax.ffi.ffi_call(quorlan.target_name(INFO[solver].prefix + "factor_f64"), jax.ShapeDtypeStruct((2,), jnp.int64))
    return call(r, c, v, n=np.int64(N))


def per_item_tokens(solver, r, c, vs):
    """One held factor per item, made on the device that holds the item."""
    return batch_partitioned(lambda r, c, vs: jax.lax.map(lambda v: factor(solver, r, c, v), vs), 2)(r, c, vs)


@pytest.mark.parametrize("solver", SOLVERS)
def test_tokens_made_and_used_on_the_same_devices(solver):
    r, c, v = matrix(solver)
    vs, bs = value_batch(v), rhs((B, N, 2))
    flag = {INFO[solver].solve_attribute: np.int64(0)}
    target = lambda op: quorlan.target_name(INFO[solver].prefix + op)  # noqa: E731

    def fn(vs, bs):
        tokens = per_item_tokens(solver, r, c, vs)
        x = batched_ffi_call(target("solve_factor_batched_f64"), f64(bs.shape), [], [tokens, bs], **flag)
        ld = batched_ffi_call(target("logdet_factor_batched_f64"), f64((B,)), [], [tokens])
        return x, ld

    expected = solves_and_logdets([dense(r, c, x, solver) for x in vs], bs)
    check(fn, (vs, bs), sharded(vs, bs), expected)


@pytest.mark.parametrize("solver", SOLVERS)
def test_one_token_shared_by_a_sharded_batch(solver):
    r, c, v = matrix(solver)
    bs = rhs((B, N))
    flag = {"mode": np.int64(0)} if INFO[solver].symmetric else {"trans": np.int64(1)}
    target = quorlan.target_name(INFO[solver].prefix + "solve_factor_batched_f64")

    def fn(v, bs):
        return batched_ffi_call(target, f64(bs.shape), [factor(solver, r, c, v)], [bs], **flag)

    a = dense(r, c, v, solver)
    a = a if INFO[solver].symmetric else a.T
    on_devices = [jax.device_put(v, REPLICATED), jax.device_put(bs, BATCH)]
    check(fn, (v, bs), on_devices, np.stack([np.linalg.solve(a, b) for b in bs]))


def test_chained_factor_solve():
    r, c, v = matrix("cholmod")
    vs, b1, b2 = value_batch(v), rhs((B, N)), rhs((B, N, 3), seed=4)
    target = quorlan.target_name("factor_solve_batched_f64")

    def fn(vs, b1, b2):
        # rhs 1: the full solve (mode 0); rhs 2: unchanged (an empty chain); then ln det
        return batched_ffi_call(target, [f64(b1.shape), f64(b2.shape), f64((B,))], [r, c], [vs, b1, b2],
                                mode_chain=np.array([0], np.int64), chain_lens=np.array([1, 0], np.int64),
                                want_logdet=np.int64(1), n=np.int64(N))

    mats = [dense(r, c, x, "cholmod") for x in vs]
    expected = [np.stack([np.linalg.solve(a, b) for a, b in zip(mats, b1)]), b2,
                np.array([np.linalg.slogdet(a)[1] for a in mats])]
    check(fn, (vs, b1, b2), sharded(vs, b1, b2), expected)


@pytest.mark.parametrize("solver", ["klu", "umfpack"])
def test_lu_logdet_batched(solver):
    r, c, v = matrix(solver)
    vs = value_batch(v)
    target = quorlan.target_name(INFO[solver].prefix + "logdet_batched_f64")
    fn = lambda vs: batched_ffi_call(target, f64((B,)), [r, c], [vs], n=np.int64(N))  # noqa: E731
    check(fn, (vs,), sharded(vs), np.array([np.linalg.slogdet(dense(r, c, x, solver))[1] for x in vs]))
