"""Registration of the quorlan_cpp custom-call targets with XLA.

Every capsule function of the extension (``<op>_capsule``) hands out the
entry function of one FFI handler; each is registered once per process under
``quorlan_<op>`` for the CPU platform.
"""

import jax
import quorlan_cpp

_PREFIX = "quorlan_"
_SUFFIX = "_capsule"
_registered = False
_names: list[str] = []


def target_name(op: str) -> str:
    """The custom-call target name of operation ``op`` (for example ``"solve_f64"``).

    Example:
      >>> quorlan.target_name("solve_f64")    # "quorlan_solve_f64"
    """
    return _PREFIX + op


def capsule_ops() -> list[str]:
    """Operations the extension offers, in its registration order."""
    return [name[: -len(_SUFFIX)] for name in quorlan_cpp.__dict__ if name.endswith("_f64" + _SUFFIX)]


def register_targets() -> None:
    """Registers every custom-call target of the extension with XLA (once).

    Each ``<op>_f64`` target also gets an ``<op>_f32`` twin from quorlan_f32,
    for programs traced with jax_enable_x64 off. Importing quorlan calls it.

    Example:
      >>> quorlan.register_targets()          # again: does nothing
    """
    global _registered
    if _registered:
        return
    import quorlan_f32

    for op in capsule_ops():
        capsule = getattr(quorlan_cpp, op + _SUFFIX)()
        twin = op[: -len("_f64")] + "_f32"
        for name, target in ((op, capsule), (twin, quorlan_f32.widened(capsule))):
            jax.ffi.register_ffi_target(target_name(name), target, platform="cpu")
            _names.append(target_name(name))
    _registered = True


def registered_targets() -> list[str]:
    """Names of the custom-call targets registered so far."""
    return list(_names)
