"""Registration of the quorlan custom-call targets with XLA.

quorlan_ext's ``registrations()`` maps every operation (``"solve_f64"``, and
its float32 twin ``"solve_f32"``) to the capsule of its entry function; each
is registered once per process under ``quorlan_<op>`` for the CPU platform.
"""

import jax
import quorlan_cpp  # noqa: F401  (loads the solver libraries with the core)

_PREFIX = "quorlan_"
_registered = False
_names: list[str] = []


def target_name(op: str) -> str:
    """The custom-call target name of operation ``op`` (for example ``"solve_f64"``).

    Example:
      >>> quorlan.target_name("solve_f64")    # "quorlan_solve_f64"
    """
    return _PREFIX + op


def register_targets() -> None:
    """Registers every custom-call target with XLA (once).

    Each ``<op>_f64`` target comes with an ``<op>_f32`` twin, for programs
    traced with jax_enable_x64 off. Importing quorlan calls it.

    Example:
      >>> quorlan.register_targets()          # again: does nothing
    """
    global _registered
    if _registered:
        return
    import quorlan_ext

    # The package's own calls take KLU's refactorization with remembered pivots,
    # UMFPACK's strategy from the pattern (README, "LU settings"), the parallel
    # supernodal factorization of large SPD matrices and the measured rule for
    # the BLAS threads of the libraries' own calls, under one thread setting
    # (README, "BLAS threads"); quorlan_cpp alone keeps the libraries' defaults.
    quorlan_ext.set_klu_refactor(True)
    quorlan_ext.set_umfpack_strategy("pattern")
    quorlan_ext.set_thread_rule(True)
    quorlan_ext.set_parallel_factor(True)
    quorlan_ext.set_threads(quorlan_ext.default_threads())
    for op, capsule in quorlan_ext.registrations().items():
        jax.ffi.register_ffi_target(target_name(op), capsule, platform="cpu")
        _names.append(target_name(op))
    _registered = True


def registered_targets() -> list[str]:
    """Names of the custom-call targets registered so far."""
    return list(_names)
