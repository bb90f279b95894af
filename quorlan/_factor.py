"""Factor objects: factor a matrix once, then solve and take log-determinants many times.

`cholesky` and `lu` factor through the token targets: the extension keeps
the factorization in its registry and hands back a token, which the factor
object carries together with the matrix's triplets. The objects are pytrees,
so they pass in and out of ``jax.jit``, are mapped by ``jax.vmap`` (a batch of
factors is one object whose arrays carry a leading batch axis) and can be
carried through ``lax.scan``.

Lifetime: every factorization made this way stays in the extension's
registry until ``quorlan_cpp.clear_cache()``, which invalidates every token
issued before it; a factor object used after that fails with "stale factor
token". Each call of `cholesky` or `lu` (each execution of a compiled
program that calls it) registers one more factorization, so code that
factors a new matrix at every step should use `quorlan.solve` instead, or
clear the cache now and then.
"""

import functools
from typing import Optional

import jax
from jax.typing import ArrayLike

from quorlan import _matrix, _ops
from quorlan._calls import work_dtype
from quorlan._derivatives import inverse_entries_of, linear_solve, refined
from quorlan._errors import one_error_type
from quorlan._matrix import Matrix, SparseMatrix, prepared
from quorlan._solvers import CHOLMOD, CHOLMOD_SYSTEMS, LU_NAMES, SOLVERS, check_solver


def _factor_token(solver, m: Matrix):
    # A token is an integer: nothing flows back through it, the derivatives in
    # the values come from the triplets the object keeps.
    values = jax.lax.stop_gradient(m.values).astype(work_dtype())
    return _ops.factor(solver, m.n, m.rows, m.cols, values)


@functools.lru_cache(maxsize=None)
def _partial_solve_fn(system):
    @jax.custom_jvp
    def partial(token, b):
        return _ops.token_solve(CHOLMOD.name, CHOLMOD_SYSTEMS[system], token, b.astype(work_dtype())).astype(b.dtype)

    @partial.defjvp
    def partial_jvp(primals, tangents):
        raise NotImplementedError(f"quorlan: solve with system={system!r} has no derivative; only system='A' has")

    return partial


class _Factor:
    """What the two factor kinds share: the token, the triplets, the pytree protocol."""

    solver: str

    def __init__(self, token, rows, cols, values, n: int, pattern=None, kind=None):
        # pattern and kind: the positions and the kind (BCOO or SciPy) of the matrix the factor
        # was made from, so that results at those positions come back as that kind.
        self.token, self.rows, self.cols, self.values, self.n = token, rows, cols, values, n
        self.pattern, self.kind = pattern, kind

    @property
    def matrix(self) -> Matrix:
        return Matrix(self.rows, self.cols, self.values, self.n)

    def tree_flatten(self):
        return (self.token, self.rows, self.cols, self.values, self.pattern), (self.n, self.kind)

    @classmethod
    def tree_unflatten(cls, aux, children):
        token, rows, cols, values, pattern = children
        n, kind, *rest = aux
        return cls(token, rows, cols, values, n, pattern, kind, *rest)

    def _rhs(self, b):
        b = _matrix.rhs(b, self.n)
        return b.astype(_matrix.result_dtype(self.values, b))

    def _solve(self, b, transpose, refine=False):
        """A^-1 b (A'^-1 b) with the held factor, differentiable like `quorlan.solve`."""
        symmetric = SOLVERS[self.solver].symmetric

        def primal(t, rhs):  # A' = A: a symmetric solve is always mode 0
            return _ops.token_solve(self.solver, 0 if symmetric else t, self.token, rhs)

        m = self.matrix._replace(values=self.values.astype(b.dtype))
        if not symmetric:
            primal = refined(self.matrix, primal, SOLVERS[self.solver].refines if refine is None else bool(refine))
        return linear_solve(m, b, primal, symmetric=symmetric, transpose=transpose)

    @one_error_type
    def logdet(self) -> jax.Array:
        """ln det A (Cholesky) or ln |det A| (LU) from the held factor; not differentiable.

        Returns a scalar of the dtype of the matrix's values.

        Example:
          >>> quorlan.cholesky(A).logdet()       # quorlan.logdet(A) without refactoring
        """
        return _ops.token_logdet(self.solver, self.token).astype(self.values.dtype)

    def __repr__(self):
        return f"{type(self).__name__}(n={self.n}, solver={self.solver!r})"


@jax.tree_util.register_pytree_node_class
class CholeskyFactor(_Factor):
    """A held CHOLMOD factorization P A P' = L D L' (D = I for a supernodal LL' factor).

    Made by `quorlan.cholesky`; see there for its lifetime.
    """

    solver = CHOLMOD.name

    @one_error_type
    def solve(self, b: ArrayLike, *, system: str = "A") -> jax.Array:
        """Solves one of CHOLMOD's systems with the held factor.

        Args:
          b: shape (n,) or (n, k).
          system: ``"A"`` (A x = b), ``"LDLt"``, ``"LD"``, ``"DLt"``, ``"L"``,
            ``"Lt"``, ``"D"`` (the systems of the factors L and D of P A P'),
            ``"P"`` (x = P b) or ``"Pt"`` (x = P' b). For example
            ``Pt(Lt(D(L(P b))))`` (each a ``solve`` with that system) is A^-1 b.

        Returns:
          x with the shape of b and the floating dtype of b and the matrix.
          Differentiable in b and the matrix's values for ``system="A"``;
          the other systems refuse derivatives.

        Example:
          >>> f = quorlan.cholesky(A)
          >>> x = f.solve(b)
          >>> y = f.solve(f.solve(b, system="P"), system="L")
        """
        if system not in CHOLMOD_SYSTEMS:
            raise ValueError(f"system must be one of {', '.join(map(repr, CHOLMOD_SYSTEMS))}; got {system!r}")
        b = self._rhs(b)
        if system == "A":
            return self._solve(b, False)
        return _partial_solve_fn(system)(self.token, b)

    @one_error_type
    def inverse_entries(self) -> SparseMatrix:
        """The entries of A^-1 at the matrix's stored positions (selected inversion).

        Returns:
          What `quorlan.inverse_entries` returns for the matrix the factor was
          made from: for a BCOO, a BCOO with its indices (the entries in
          ``.data``, in the order of ``A.data``); for a SciPy matrix, a SciPy
          matrix of the same kind and format with its pattern (duplicates
          summed; outside ``jax.jit`` only, as SciPy holds no traced values).
          A position below the diagonal gets the entry of its mirror image.

        Example:
          >>> quorlan.cholesky(A).inverse_entries().data
        """
        return _matrix.like_kind(self.kind, self.pattern, inverse_entries_of(self.matrix))


@jax.tree_util.register_pytree_node_class
class LUFactor(_Factor):
    """A held sparse LU factorization (KLU or UMFPACK). Made by `quorlan.lu`."""

    def __init__(self, token, rows, cols, values, n: int, pattern=None, kind=None, solver: str = "umfpack"):
        super().__init__(token, rows, cols, values, n, pattern, kind)
        self.solver = solver

    def tree_flatten(self):
        children, aux = super().tree_flatten()
        return children, aux + (self.solver,)

    @one_error_type
    def solve(self, b: ArrayLike, *, transpose: bool = False, refine: Optional[bool] = None) -> jax.Array:
        """Solves A x = b (A' x = b with ``transpose``) with the held factor.

        Args:
          b: shape (n,) or (n, k).
          transpose: solve with A'.
          refine: one step of iterative refinement with the held factor when
            the work is float64, as for `quorlan.solve`: ``None`` (default) is
            the solver's choice (UMFPACK on, KLU off), ``True``/``False`` decide.

        Returns:
          x with the shape of b and the floating dtype of b and the matrix;
          differentiable in b and the matrix's values.

        Example:
          >>> quorlan.lu(A, solver="umfpack").solve(b, transpose=True)
        """
        return self._solve(self._rhs(b), bool(transpose), refine)


@one_error_type
def cholesky(A: SparseMatrix, *, lower: bool = False) -> CholeskyFactor:
    """Factors a symmetric positive definite matrix with CHOLMOD and holds the factor.

    Like ``scipy``'s ``splu(A)`` or scikit-sparse's ``cholesky(A)``: factor
    once, then ``.solve(b, system=...)``, ``.logdet()`` and
    ``.inverse_entries()`` use the held factor. The factor stays in the
    extension's registry until ``quorlan_cpp.clear_cache()``; every call
    registers one more (see the module notes).

    Args:
      A: sparse matrix (BCOO or scipy.sparse) given by its upper triangle or
        in full, or with ``lower=True`` by its lower triangle.
      lower: A is given by its lower triangle.

    Returns:
      A `CholeskyFactor` (a pytree).

    Example:
      >>> f = jax.jit(quorlan.cholesky)(A)
      >>> x, ld = f.solve(b), f.logdet()
    """
    m, _ = prepared(A, CHOLMOD.name, lower)
    kind, pattern = _matrix.kind_of(A)
    return CholeskyFactor(_factor_token(CHOLMOD.name, m), m.rows, m.cols, m.values, m.n, pattern, kind)


@one_error_type
def lu(A: SparseMatrix, *, solver: str = "umfpack") -> LUFactor:
    """Factors a general square matrix with UMFPACK (default) or KLU and holds the factor.

    Args:
      A: sparse matrix (BCOO or scipy.sparse), taken as it is.
      solver: ``"umfpack"`` (the default: multifrontal, without a cliff on
        any family measured, 2-D and 3-D meshes included) or ``"klu"``
        (left-looking, for circuit-like matrices with little fill; on 3-D
        meshes its time grows fastest, 4x UMFPACK's at 40^3; see the README's
        table).

    Returns:
      An `LUFactor` (a pytree) with ``.solve(b, transpose=...)`` and
      ``.logdet()`` (ln |det A|). It stays valid until
      ``quorlan_cpp.clear_cache()``.

    Example:
      >>> f = quorlan.lu(scipy_csr_matrix, solver="umfpack")
      >>> x = f.solve(b); y = f.solve(b, transpose=True)
    """
    check_solver(solver, LU_NAMES)
    m, _ = prepared(A, solver, False)
    kind, pattern = _matrix.kind_of(A)
    return LUFactor(_factor_token(solver, m), m.rows, m.cols, m.values, m.n, pattern, kind, solver)
