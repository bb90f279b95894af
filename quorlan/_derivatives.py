"""The derivative rules the public functions and the factor objects share.

A solve is made differentiable once, here (`linear_solve`), whether its
primal comes from triplets or from a held factor; the inverse entries that
the gradient of ln det needs come from one selected-inversion rule.
"""

import functools

import jax
import jax.numpy as jnp

from quorlan import _matrix, _ops
from quorlan._calls import work_dtype
from quorlan._matrix import Matrix


def linear_solve(m: Matrix, b, primal, *, symmetric: bool, transpose: bool = False, matvec=None):
    """x = A^-1 b (A'^-1 b with `transpose`) with derivatives in A's values and b.

    `primal(transpose, rhs)` computes the solution with a custom call in the
    working dtype. ``lax.custom_linear_solve`` makes the solve linear in b for
    JAX, so jvp, vjp and higher orders come from solves again: the tangent is
    A^-1 (db - dA x) and the transpose of a solve is the transposed solve.
    `matvec` (A x from the triplets) is used only for the dA x term.
    """
    def solver_for(t):
        return lambda _, rhs: primal(t, rhs.astype(work_dtype())).astype(rhs.dtype)

    if matvec is None:
        matvec = functools.partial(_matrix.matvec, m, symmetric=symmetric, transpose=transpose)
    if symmetric:
        return jax.lax.custom_linear_solve(matvec, b, solver_for(False), symmetric=True)
    return jax.lax.custom_linear_solve(matvec, b, solver_for(transpose), solver_for(not transpose))


def logdet_weights(m: Matrix):
    """d ln det A / d A_ij = (A^-1)_ij per canonical triplet; an off-diagonal value enters A twice."""
    return jnp.where(m.rows == m.cols, 1.0, 2.0).astype(m.values.dtype)


def inverse_entries_of(m: Matrix):
    return _selinv(m.n, m.ordering, m.rows, m.cols, m.values)


@functools.partial(jax.custom_jvp, nondiff_argnums=(0, 1))
def _selinv(n, ordering, rows, cols, values):
    return _ops.selinv(n, rows, cols, values.astype(work_dtype()), ordering).astype(values.dtype)


@_selinv.defjvp
def _selinv_jvp(n, ordering, primals, tangents):
    raise NotImplementedError("quorlan: inverse entries have no derivative, so logdet has first derivatives only")


def inverse_entries_nan_derivative(m: Matrix):
    """`inverse_entries_of` whose derivative is NaN instead of an error."""
    return _selinv_nan_derivative(m.n, m.ordering, m.rows, m.cols, m.values)


@functools.partial(jax.custom_jvp, nondiff_argnums=(0, 1))
def _selinv_nan_derivative(n, ordering, rows, cols, values):
    return _selinv(n, ordering, rows, cols, values)


@_selinv_nan_derivative.defjvp
def _selinv_nan_derivative_jvp(n, ordering, primals, tangents):
    # Selected inversion has no derivative; NaN marks the second derivatives of
    # updown_solve's ln det as unavailable without failing those of x.
    z = _selinv_nan_derivative(n, ordering, *primals)
    return z, jnp.full_like(z, jnp.nan)


def refined(m: Matrix, solve_with, refine):
    """`solve_with(t, rhs)` followed by iterative refinement with the same factor (LU solvers).

    `refine` is True, False, or the solver's default (`SolverInfo.refines`) already resolved.

    One step x += A^-1 (rhs - A x), the residual formed from the triplets in
    the working dtype. It pays in float64: KLU's and UMFPACK's threshold
    pivoting can leave residuals far above SciPy's splu (UMFPACK's on 3-D
    convection-diffusion), and one step with the factor already held brings
    them to rounding level. With float32 working
    values (``jax_enable_x64`` off) the solution is already rounded to float32
    and a float32 residual cannot improve it, so there is no step.
    """
    if not refine or work_dtype() != jnp.float64:
        return solve_with

    def primal(t, rhs):
        mw = m._replace(values=m.values.astype(rhs.dtype))
        x = solve_with(t, rhs)
        r = rhs - _matrix.matvec(mw, x, symmetric=False, transpose=bool(t))
        return x + solve_with(t, r)

    return primal
