"""Batched calls that XLA partitions along their batch axes.

A batched custom call takes shared operands (the index arrays of one pattern,
or one token) and batched operands whose leading axis is the batch; every
result has the same leading batch axis, and item i of the results depends only
on item i of the batched operands. XLA cannot see that through an opaque
custom call, so on its own it gathers the whole batch onto every device.
`batch_partitioned` says it with `custom_partitioning`: a Shardy sharding rule
(Shardy is JAX's default partitioner) and the GSPMD callbacks both let the
batch axes pass through and keep every other axis whole. The partition
callback then runs the same function on each device's items, with the shared
operands replicated and the results keeping the batch sharding. Under one
device, or inside a `shard_map` where every mesh axis is manual, the function
is called as it is.
"""

import functools
import math

import jax
import jax.numpy as jnp
import numpy as np
from jax.experimental.custom_partitioning import ArrayMapping, SdyShardingRule, custom_partitioning
from jax.sharding import NamedSharding, PartitionSpec


def batch_partitioned(fn, num_shared):
    """Wraps ``fn(*shared, *batched)`` so that XLA partitions it along the batch axis.

    ``fn`` takes ``num_shared`` shared operands, then batched operands (at
    least one, all with the same leading batch size), and returns a pytree of
    arrays that all carry the batch as their leading axis, item i depending on
    item i of the batched operands only. Each device calls ``fn`` on its own
    items, so it must work for any batch size and derive its result shapes from
    its operands. Wrappers are kept per ``fn``, so ``fn`` should be a
    long-lived function, not a closure made per call.

    The wrapped function can be vmapped again. When no shared operand is
    mapped, the new axis becomes a further batch axis of the same call, which
    may be sharded too. When one is, the new axis is the batch of every
    operand, and each device vmaps ``fn`` over its own elements.
    """
    return _batch_fn(fn, num_shared, 1)


@functools.lru_cache(maxsize=256)
def _batch_fn(fn, num_shared, batch_ndim):
    """`fn` with `batch_ndim` leading batch axes, vmappable and partitioned along all of them."""
    flat = _flattening(fn, num_shared, batch_ndim)
    call = jax.jit(_partitioned(flat, num_shared, batch_ndim))

    @jax.custom_batching.custom_vmap
    def batched(*operands):
        return call(*operands)

    @batched.def_vmap
    def rule(axis_size, in_batched, *operands):
        full = [x if b else jnp.broadcast_to(x, (axis_size,) + x.shape) for x, b in zip(operands, in_batched)]
        if any(in_batched[:num_shared]):
            out = _batch_fn(_mapped(flat), 0, 1)(*full)
        else:
            out = _batch_fn(fn, num_shared, batch_ndim + 1)(*operands[:num_shared], *full[num_shared:])
        return out, jax.tree.map(lambda _: True, out)

    return batched


@functools.lru_cache(maxsize=256)
def _mapped(fn):
    """`fn` vmapped over the leading axis of every operand."""
    return jax.vmap(fn)


def _flattening(fn, num_shared, batch_ndim):
    """`fn` of one batch axis applied to operands with `batch_ndim` leading batch axes."""
    if batch_ndim == 1:
        return fn

    def flat(*operands):
        shared, batched = operands[:num_shared], operands[num_shared:]
        lead = batched[0].shape[:batch_ndim]
        out = fn(*shared, *(x.reshape((-1,) + x.shape[batch_ndim:]) for x in batched))
        return jax.tree.map(lambda r: r.reshape(lead + r.shape[1:]), out)

    return flat


# ----------------------------------------------------------------------------
# Partitioning rules
# ----------------------------------------------------------------------------

def _partitioned(fn, num_shared, batch_ndim):
    wrapped = custom_partitioning(fn)

    def batch_axes(mesh, shapes):
        """Per batch axis, the mesh axes that split it in the first batch-sharded array of `shapes`.

        An axis that does not split evenly stays whole: the padding XLA would add
        to the last device's items is not a matrix the solvers could factor.
        """
        for shape in shapes:
            sharding = getattr(shape, "sharding", None)
            if not isinstance(sharding, NamedSharding):
                continue
            spec = tuple(sharding.spec) + (None,) * batch_ndim
            if all(s is None for s in spec[:batch_ndim]):
                continue
            return tuple(s if s is not None and size % _ways(mesh, s) == 0 else None
                         for s, size in zip(spec[:batch_ndim], shape.shape))
        return (None,) * batch_ndim

    def along(mesh, axes, ndim):
        return NamedSharding(mesh, PartitionSpec(*axes, *(None,) * (ndim - batch_ndim)))

    def infer(mesh, arg_shapes, result_shape):
        axes = batch_axes(mesh, arg_shapes[num_shared:])
        return jax.tree.map(lambda r: along(mesh, axes, len(r.shape)), result_shape)

    def propagate(mesh, result_shape):
        # Of what a user of the results would like, only the batch axes can be kept.
        axes = batch_axes(mesh, jax.tree.leaves(result_shape))
        return jax.tree.map(lambda r: along(mesh, axes, len(r.shape)), result_shape)

    def partition(mesh, arg_shapes, result_shape):
        # Propagation has chosen the results' sharding; the operands follow it.
        axes = batch_axes(mesh, jax.tree.leaves(result_shape))
        if all(a is None for a in axes):
            axes = batch_axes(mesh, arg_shapes[num_shared:])
        replicated = NamedSharding(mesh, PartitionSpec())
        arg_shardings = tuple(replicated if i < num_shared else along(mesh, axes, len(a.shape))
                              for i, a in enumerate(arg_shapes))
        result_shardings = jax.tree.map(lambda r: along(mesh, axes, len(r.shape)), result_shape)
        return mesh, fn, result_shardings, arg_shardings

    def rule(mesh, operand_types, result_types):
        # One factor per batch axis, shared by the batched operands and the results;
        # every other axis a factor of its own that must stay whole.
        whole = []

        def mapping(tag, ndim, batched):
            lead = [f"b{d}" for d in range(batch_ndim)] if batched else []
            rest = [f"{tag}_{d}" for d in range(len(lead), ndim)]
            whole.extend(rest)
            return ArrayMapping(*lead, *rest)

        operands = tuple(mapping(f"a{i}", len(t.shape), i >= num_shared) for i, t in enumerate(operand_types))
        results = tuple(mapping(f"r{i}", len(t.shape), True) for i, t in enumerate(result_types))
        return SdyShardingRule(operands, results, need_replication_factors=tuple(whole))

    wrapped.def_partition(partition, infer_sharding_from_operands=infer, propagate_user_sharding=propagate,
                          sharding_rule=rule)
    return wrapped


def _ways(mesh, axes):
    """Number of pieces mesh axes `axes` (a name or a tuple of names) split an axis into."""
    return math.prod(mesh.shape[a] for a in ((axes,) if isinstance(axes, str) else axes))


# ----------------------------------------------------------------------------
# Batched custom calls
# ----------------------------------------------------------------------------

def batched_ffi_call(target, result_shapes, shared, batched, **attributes):
    """Custom call `target` on shared and batched operands, partitioned along the batch.

    ``result_shapes`` are the global results (one ShapeDtypeStruct or a list of
    them), each with the batch as its leading axis; on a device the batch is
    that device's share. ``attributes`` go to ``jax.ffi.ffi_call`` unchanged.
    """
    many = isinstance(result_shapes, (list, tuple))
    results = list(result_shapes) if many else [result_shapes]
    tails = tuple((tuple(r.shape[1:]), np.dtype(r.dtype).str) for r in results)
    attrs = tuple((k, _Attribute(v)) for k, v in sorted(attributes.items(), key=lambda kv: kv[0]))
    return batch_partitioned(_per_device_call(target, tails, many, len(shared), attrs), len(shared))(
        *shared, *batched)


@functools.lru_cache(maxsize=None)
def _per_device_call(target, tails, many, num_shared, attrs):
    attributes = {k: a.value for k, a in attrs}

    def call(*operands):
        size = operands[num_shared].shape[0]
        shapes = [jax.ShapeDtypeStruct((size,) + tail, np.dtype(dtype)) for tail, dtype in tails]
        # Under vmap (a shared operand mapped), one call per element on each device.
        return jax.ffi.ffi_call(target, shapes if many else shapes[0], vmap_method="sequential")(
            *operands, **attributes)

    return call


class _Attribute:
    """An attribute value as a cache key: NumPy arrays compare by dtype and contents."""

    def __init__(self, value):
        self.value = value
        self._key = (value.dtype.str, value.shape, value.tobytes()) if isinstance(value, np.ndarray) else \
            (type(value).__name__, value)

    def __eq__(self, other):
        return isinstance(other, _Attribute) and self._key == other._key

    def __hash__(self):
        return hash(self._key)
