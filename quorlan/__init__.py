"""quorlan: SuiteSparse sparse direct solvers inside compiled JAX programs on CPU."""

from quorlan._targets import register_targets, target_name

__all__ = ["register_targets", "target_name"]

register_targets()
