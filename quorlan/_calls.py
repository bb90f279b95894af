"""The one road from the package to the custom-call targets.

Every custom call the package makes goes through `call` (one matrix or one
system) or `batched_call` (a batch that shares its sparsity pattern or its
factor token), so that what must hold for all calls (the target for the
current dtype mode, the attribute types, the sharding of batched calls) is
written once. A batched call is partitioned along its batch axis
(quorlan._sharding): with the batch sharded over devices, each device runs
the target on its own items.

Working dtype: with ``jax_enable_x64`` on, the operands are float64 and
factor tokens int64, and the ``*_f64`` targets of quorlan_cpp are called.
With it off JAX has no 64-bit types, so the operands are float32 and tokens
uint32, and the ``*_f32`` twins from quorlan_ext are called; those widen the
operands, run the float64 target's own handler (same caches, same tokens) and
narrow the results.
"""

from collections.abc import Sequence

import jax
import jax.numpy as jnp
import numpy as np

from quorlan._ordering import ordered_op
from quorlan._sharding import batched_ffi_call
from quorlan._targets import target_name


def x64() -> bool:
    return bool(jax.config.jax_enable_x64)


def work_dtype(complex_: bool = False):
    """The floating (or with `complex_` the complex) dtype the custom calls take and return in the current mode."""
    if complex_:
        return jnp.complex128 if x64() else jnp.complex64
    return jnp.float64 if x64() else jnp.float32


def is_complex(x) -> bool:
    return jnp.issubdtype(x.dtype, jnp.complexfloating)


def token_dtype():
    """The dtype of factor tokens in the current mode."""
    return jnp.int64 if x64() else jnp.uint32


def floats(shape, complex_: bool = False) -> jax.ShapeDtypeStruct:
    return jax.ShapeDtypeStruct(tuple(shape), work_dtype(complex_))


def tokens(shape) -> jax.ShapeDtypeStruct:
    return jax.ShapeDtypeStruct(tuple(shape), token_dtype())


def target(op: str, complex_: bool = False) -> str:
    """The registered target of operation `op` ("solve", "lu_solve_batched", ...) in the current mode.

    With `complex_` the complex companion: ``_c128``, or its ``_c64`` twin with x64 off.
    """
    if complex_:
        return target_name(f"{op}_c128" if x64() else f"{op}_c64")
    return target_name(f"{op}_f64" if x64() else f"{op}_f32")


def _attributes(attrs):
    # The handlers decode int64 scalars and int64 arrays only (a Python list would
    # become another kind of attribute).
    return {k: np.asarray(v, np.int64) if isinstance(v, (list, tuple, np.ndarray)) else np.int64(v)
            for k, v in attrs.items()}


def call(op: str, result_shapes, *operands, complex_: bool = False, ordering=None, **attrs):
    """Calls the single (unbatched) target of `op` (its complex companion with `complex_`).

    With an `ordering` (quorlan._ordering, not the default) the ordered twin of
    the target, which analyses a new pattern with that ordering.

    Under ``jax.vmap`` the call runs once per batch element; the functions that
    have a batched target give themselves vmap rules that use `batched_call`.
    """
    op, attrs = ordered_op(op, ordering, attrs)
    fn = jax.ffi.ffi_call(target(op, complex_), result_shapes, vmap_method="sequential")
    return fn(*operands, **_attributes(attrs))


def batched_call(op: str, result_shapes, shared_operands: Sequence, batched_operands: Sequence, *,
                 complex_: bool = False, ordering=None, **attrs):
    """Calls the batched target of `op` (for example ``"solve_batched"``).

    Args:
      op: the operation without its dtype suffix, e.g. ``"solve_batched"``,
        ``"lu_logdet_batched"``, ``"solve_factor_batched"``,
        ``"factor_solve_batched"``.
      result_shapes: a ``jax.ShapeDtypeStruct`` or a list of them, each with the
        leading batch axis.
      shared_operands: operands that are the same for every batch element,
        passed first: the int32 index arrays ``Ai``, ``Aj`` (nnz,) of a shared
        pattern, or a single factor token of shape (2,).
      batched_operands: operands that carry a leading batch axis of one common
        size, passed after the shared ones: values (batch, nnz), right-hand
        sides (batch, n) or (batch, n, k), tokens (batch, 2).
      complex_: call the complex companion target.
      ordering: call the ordered twin with this ordering (None: the target itself).
      attrs: integer attributes of the target (ints, or sequences of ints for
        array attributes).

    Returns:
      The target's result(s), batched along axis 0. Batch elements are
      independent: element i of every result depends only on element i of the
      batched operands and on the shared operands.
    """
    op, attrs = ordered_op(op, ordering, attrs)
    return batched_ffi_call(target(op, complex_), result_shapes, shared_operands, batched_operands, **_attributes(attrs))
