"""What ``jax.export`` needs to serialize programs that call quorlan."""

import jax

from quorlan._targets import registered_targets


def export_disabled_checks() -> list[jax.export.DisabledSafetyCheck]:
    """The safety checks ``jax.export`` must skip for programs that use quorlan.

    ``jax.export`` refuses custom calls it does not know to be stable; the
    quorlan targets are stable for a given quorlan version, and the program
    that deserializes must have imported quorlan (which registers them).

    Returns:
      One ``jax.export.DisabledSafetyCheck.custom_call`` per registered target.

    Example:
      >>> exp = jax.export.export(jax.jit(quorlan.solve),
      ...                         disabled_checks=quorlan.export_disabled_checks())(A, b)
      >>> again = jax.export.deserialize(exp.serialize())
      >>> x = again.call(A, b)
    """
    return [jax.export.DisabledSafetyCheck.custom_call(name) for name in registered_targets()]
