"""The solvers the package offers and what sets them apart.

Every place that treats the solvers differently reads a field of their
`SolverInfo` here instead of comparing solver names, so that what sets a
solver apart is stated once (the tests read the same table).
"""

from dataclasses import dataclass


@dataclass(frozen=True)
class SolverInfo:
    name: str
    # prefix of its target names ("" for CHOLMOD's "solve", "lu_" for "lu_solve", ...)
    prefix: str
    # name of the solve attribute: CHOLMOD's system "mode", or the LU solvers' transpose flag "trans"
    solve_attribute: str
    # A symmetric positive definite, given by one triangle (so A' = A and the triplets are
    # made canonical upper); CHOLMOD. The LU solvers take a general matrix as it is.
    symmetric: bool
    # selected inversion is available (the entries of A^-1 that the gradient of ln det needs)
    inverse_entries: bool
    # its batched ln det goes through the chained factor-solve target with no right-hand side
    chained_logdet: bool
    # LU solves take a step of iterative refinement unless told otherwise (`refine=None`):
    # measured, it pays for UMFPACK (3-D convection-diffusion residuals 1e-10 -> 1e-16),
    # while KLU's bare solves are already within 2x of SciPy's splu
    refines: bool = False

    def solve_flag(self, value: int) -> dict:
        """The solve attribute with `value` (a CHOLMOD mode, or a transpose flag)."""
        return {self.solve_attribute: int(value)}


CHOLMOD = SolverInfo("cholmod", "", "mode", symmetric=True, inverse_entries=True, chained_logdet=True)
KLU = SolverInfo("klu", "lu_", "trans", symmetric=False, inverse_entries=False, chained_logdet=False)
UMFPACK = SolverInfo("umfpack", "umf_", "trans", symmetric=False, inverse_entries=False, chained_logdet=False,
                     refines=True)

SOLVERS = {s.name: s for s in (CHOLMOD, KLU, UMFPACK)}
NAMES = tuple(SOLVERS)
# the general-matrix solvers, which `quorlan.lu` factors
LU_NAMES = tuple(name for name, s in SOLVERS.items() if not s.symmetric)

# CHOLMOD's solve systems, by the name of the system solved; the number is its mode.
CHOLMOD_SYSTEMS = {"A": 0, "LDLt": 1, "LD": 2, "DLt": 3, "L": 4, "Lt": 5, "D": 6, "P": 7, "Pt": 8}


def check_solver(solver, allowed=NAMES) -> SolverInfo:
    """The entry of `solver`, which must be one of `allowed`."""
    if solver not in allowed:
        raise ValueError(f"solver must be one of {', '.join(map(repr, allowed))}; got {solver!r}")
    return SOLVERS[solver]
