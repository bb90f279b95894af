"""Complex matrices: solves with A, A.', A^H, log-determinants and inverse entries.

CHOLMOD takes Hermitian positive definite matrices, given by one triangle as
real ones are (the other is ignored, and so is the imaginary part of the
diagonal); KLU and UMFPACK take general complex matrices. The work is done
in complex128 (complex64 with ``jax_enable_x64`` off) by the complex
companion targets, which share the real analyses of a pattern where the
library allows it (CHOLMOD's symbolic factor, KLU's analysis).

Derivatives follow JAX's conventions for complex numbers: a solve is linear
in b, its jvp is A^-1 (db - dA x), and its transpose (reverse mode) is the
solve with A.' (not A^H), so ``jax.grad`` of a real-valued loss gives the
conjugate of the Wirtinger derivative as JAX does for its own functions, and
``holomorphic=True`` works for a holomorphic one (the LU solvers; a Hermitian
matrix's mirrored entries are conjugates, which is not holomorphic).

A real matrix with a complex right-hand side solves the real and imaginary
parts as two real blocks with the real factorization.
"""

import functools

import jax
import jax.numpy as jnp

from quorlan import _matrix, _ops
from quorlan._calls import work_dtype, x64
from quorlan._matrix import Matrix
from quorlan._solvers import SOLVERS

# The systems a solve can take: A, its transpose A.', its conjugate transpose
# A^H, and its conjugate (only as the transpose of A^H, for reverse mode).
PLAIN, TRANSPOSE, ADJOINT, CONJUGATE = "N", "T", "H", "C"
_TRANSPOSED = {PLAIN: TRANSPOSE, TRANSPOSE: PLAIN, ADJOINT: CONJUGATE, CONJUGATE: ADJOINT}
# The LU targets' "trans": 0 A, 1 A.', 2 A^H.
_LU_TRANS = {PLAIN: 0, TRANSPOSE: 1, ADJOINT: 2}


def system_of(transpose) -> str:
    """``transpose=`` as a system: "N" -> A, "T" -> A.', "H" -> A^H (as SciPy's ``trans``); other values by truth."""
    if isinstance(transpose, str):
        if transpose in (PLAIN, TRANSPOSE, ADJOINT):
            return transpose
        raise ValueError(f"transpose must be False, True, 'N', 'T' or 'H', got {transpose!r}")
    return TRANSPOSE if transpose else PLAIN


def is_complex(x) -> bool:
    return jnp.issubdtype(jnp.result_type(x), jnp.complexfloating)


def refuse(what: str, m: Matrix, *others):
    """A clear refusal of complex inputs on a path that has real kernels only."""
    for x in (m.values,) + others:
        if is_complex(x):
            raise TypeError(f"quorlan: {what} takes real values only, got {jnp.result_type(x)}; complex "
                            "matrices have solve, logdet, inverse_entries, cholesky and lu")


def _working(values):
    return values.astype(work_dtype(True))


def _matvec(m: Matrix, system: str, symmetric: bool, x):
    """op(A) x for op of `system`, from the triplets (JAX operations, for the derivatives)."""
    if system == PLAIN:
        return _matrix.matvec(m, x, symmetric=symmetric)
    if system == TRANSPOSE:
        return _matrix.matvec(m, x, symmetric=symmetric, transpose=True)
    if system == CONJUGATE:
        return jnp.conj(_matrix.matvec(m, jnp.conj(x), symmetric=symmetric))
    return jnp.conj(_matrix.matvec(m, jnp.conj(x), symmetric=symmetric, transpose=True))


def _bare(solve_with, symmetric: bool, system: str, rhs):
    """op(A)^-1 rhs through the targets: `solve_with(code, rhs)` solves with CHOLMOD's mode or LU's trans."""
    if symmetric:  # Hermitian: A^H = A, A.' = conj(A)
        if system in (PLAIN, ADJOINT):
            return solve_with(0, rhs)
        return jnp.conj(solve_with(0, jnp.conj(rhs)))
    if system == CONJUGATE:
        return jnp.conj(solve_with(0, jnp.conj(rhs)))
    return solve_with(_LU_TRANS[system], rhs)


def linear_solve(m: Matrix, b, solve_with, *, solver: str, system: str, refine: bool, symmetric=None):
    """x = op(A)^-1 b for complex A or b, differentiable in A's values and b.

    `solve_with(code, rhs)` runs the target in the working complex dtype.
    With `refine`, one step of iterative refinement with the same factor.
    """
    symmetric = SOLVERS[solver].symmetric if symmetric is None else symmetric
    work = work_dtype(True)
    refine = refine and x64()  # as for real values: a complex64 residual cannot improve the solution

    def primal(op, rhs):
        x = _bare(solve_with, symmetric, op, rhs)
        if refine:
            mw = m._replace(values=m.values.astype(work))
            x = x + _bare(solve_with, symmetric, op, rhs - _matvec(mw, op, symmetric, x))
        return x

    def solver_for(op):
        return lambda _, rhs: primal(op, rhs.astype(work)).astype(rhs.dtype)

    matvec = functools.partial(_matvec, m, system, symmetric)
    return jax.lax.custom_linear_solve(matvec, b, solver_for(system), solver_for(_TRANSPOSED[system]))


def solve(m: Matrix, b, *, solver: str, system: str, refine):
    """x = op(A)^-1 b, with m and b in one complex result dtype already."""
    info = SOLVERS[solver]
    refine = info.refines if refine is None else bool(refine)
    refine = refine and not info.symmetric

    def solve_with(code, rhs):
        return _ops.matrix_solve(solver, code, m, rhs)

    return linear_solve(m, b, solve_with, solver=solver, system=system, refine=refine)


def real_matrix_solve(real_solve, b):
    """A real matrix's solve of a complex b: its real and imaginary parts as two real blocks."""
    parts = jnp.concatenate([jnp.real(b), jnp.imag(b)], axis=-1) if b.ndim == 2 else jnp.stack(
        [jnp.real(b), jnp.imag(b)], axis=-1)
    x = real_solve(parts)
    k = x.shape[-1] // 2
    return (x[..., :k] + 1j * x[..., k:]).reshape(b.shape).astype(b.dtype)


# ----------------------------------------------------------------------------
# Log-determinants
# ----------------------------------------------------------------------------

@functools.lru_cache(maxsize=None)
def _logdet_fn(solver, n, lower=None):
    """As the real one (quorlan._api): with `lower` True/False the primal reads the matrix as given."""
    symmetric = SOLVERS[solver].symmetric

    @jax.custom_jvp
    def complex_logdet(rows, cols, values, *given):
        if given:
            pairs, as_given = given
            return _ops.pairs_logdet(solver, n, lower, pairs, _working(as_given)).astype(values.dtype)
        return _ops.logdet(solver, n, rows, cols, _working(values)).astype(values.dtype)

    @complex_logdet.defjvp
    def complex_logdet_jvp(primals, tangents):
        if not symmetric:
            raise NotImplementedError(f"quorlan: the gradient of logdet needs solver='cholmod', not {solver!r}")
        rows, cols, values = primals[:3]
        z = inverse_entries(Matrix(rows, cols, values, n))
        dv = tangents[2]
        # d ln det A = tr(A^-1 dA): a diagonal entry counts its real part once, an
        # entry above the diagonal enters as dv at (i, j) and conj(dv) at (j, i).
        diagonal = rows == cols
        t = jnp.where(diagonal, jnp.real(z) * jnp.real(dv), 2.0 * jnp.real(jnp.conj(z) * dv))
        return complex_logdet(*primals), jnp.sum(t).astype(values.dtype)

    return complex_logdet


def logdet(m: Matrix, *, solver: str):
    """CHOLMOD: ln det A (real). LU: (sign, ln |det A|), sign = e^(i arg det A), as jnp.linalg.slogdet."""
    if m.given is not None:
        g = m.given
        ld = _logdet_fn(solver, m.n, g.lower)(m.rows, m.cols, m.values, g.pairs, g.values)
    else:
        ld = _logdet_fn(solver, m.n)(m.rows, m.cols, m.values)
    return slogdet_of(ld, solver)


def slogdet_of(ld, solver: str):
    """The complex ln det `ld` as the solver's result: real for CHOLMOD, (sign, logabsdet) for LU."""
    if SOLVERS[solver].symmetric:
        return jnp.real(ld)
    return jnp.exp(1j * jnp.imag(ld)).astype(ld.dtype), jnp.real(ld)


# ----------------------------------------------------------------------------
# Held factors
# ----------------------------------------------------------------------------

def held_solve(factor, b, system: str, refine):
    """op(A)^-1 b with a complex factor object (quorlan._factor): its token, or its triplets inside a trace."""
    info = SOLVERS[factor.solver]
    args = factor._factor_args()

    def solve_with(code, rhs):
        return factor._solve_with(code, args, rhs)

    refine = (info.refines if refine is None else bool(refine)) and not info.symmetric
    m = _matrix.with_values_dtype(factor.matrix, b.dtype)
    return linear_solve(m, b, solve_with, solver=factor.solver, system=system, refine=refine)


# ----------------------------------------------------------------------------
# Inverse entries
# ----------------------------------------------------------------------------

def inverse_entries(m: Matrix):
    """(A^-1) at m's triplets, Hermitian positive definite A, through complex solves.

    Selected inversion is a real kernel; for complex matrices the columns of
    A^-1 come from one solve with the identity, so this costs n^2 memory and
    suits moderate orders. No derivative.
    """
    values = jax.lax.stop_gradient(_working(m.values))
    eye = jnp.eye(m.n, dtype=values.dtype)
    inverse = _ops.solve("cholmod", 0, m.rows, m.cols, values, eye)
    return inverse[m.rows, m.cols].astype(m.values.dtype)
