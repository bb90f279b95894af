"""Factor objects: factor a matrix once, then solve and take log-determinants many times.

`cholesky` and `lu` give objects that carry the matrix's triplets and, when
their arrays are concrete, a token of a factorization held by the extension.
The objects are pytrees, so they pass in and out of ``jax.jit``, are mapped
by ``jax.vmap`` (a batch of factors is one object whose arrays carry a
leading batch axis) and can be carried through ``lax.scan``.

Lifetime (quorlan._lifetimes):

- Made inside a traced program (``jax.jit``, ``lax.scan``, ``jax.vmap``, a
  derivative), a factor holds no token: its solves and log-determinants are
  the from-triplets custom calls, which take the factorization of those
  values from the numeric cache (same values, no refactorization). Nothing
  is registered, so a factor made and used inside one program costs nothing
  once the program has run.
- A factor with concrete arrays (made eagerly, or returned by a program)
  holds a token; the package registers the factorization when the object
  appears and releases it once no factor object refers to that token any
  more (checked at the next factor creation, `quorlan.cache_info()` and
  `release`, after the computations in flight have finished).
- ``f.release()`` (or leaving ``with quorlan.cholesky(A) as f:``) releases at
  once; using ``f`` afterwards raises "quorlan: CholeskyFactor(n=..., solver=...)
  was released". Copies of ``f`` (other objects with the same token, e.g.
  passed through ``jax.jit``) lose the factorization too.
- ``quorlan_cpp.clear_cache()`` still drops every factorization; a factor
  used after it fails with "stale factor token".
"""

import functools
from typing import Optional

import jax
import jax.numpy as jnp
import numpy as np
import scipy.sparse as sp
from jax.typing import ArrayLike

from quorlan import _complex, _lifetimes, _matrix, _ops, _ordering, _parts
from quorlan._calls import is_complex, token_dtype, work_dtype
from quorlan._derivatives import inverse_entries_of, linear_solve, refined
from quorlan._errors import one_error_type
from quorlan._matrix import Matrix, SparseMatrix
from quorlan._solvers import CHOLMOD, CHOLMOD_SYSTEMS, LU_NAMES, SOLVERS, check_solver


@functools.lru_cache(maxsize=None)
def _token_maker(solver, n, given_lower=None, ordering=None):
    """A compiled function that factors concrete triplets with leading batch axes (..., nnz) into tokens (..., 2).

    With `given_lower` True/False the matrix is a BCOO's index array (..., nnz, 2) in `rows`
    (`cols` None) and its values, which the program hands to one custom call as they are.
    """
    def make(rows, cols, values):
        lead, nnz = values.shape[:-1], values.shape[-1]
        if given_lower is not None:
            factor, patterns = functools.partial(_ops.pairs_factor, solver, n, given_lower), (rows,)
        else:
            factor, patterns = functools.partial(_ops.factor, solver, n, ordering=ordering), (rows, cols)
        if not lead:
            return factor(*patterns, values)
        # An index array without the batch axes is the pattern every item shares.
        unbatched = 2 if given_lower is not None else 1
        axes = tuple(0 if a.ndim > unbatched else None for a in patterns)
        flat = [a.reshape((-1,) + a.shape[len(lead):]) if a.ndim > unbatched else a for a in patterns]
        token = jax.vmap(factor, axes + (0,))(*flat, values.reshape((-1, nnz)))
        return token.reshape(lead + (2,))

    return jax.jit(make)


def _new_token(solver, n, rows, cols, values, given_lower=None, ordering=None):
    """A held factorization of concrete triplets (usually a numeric-cache hit), watched for release.

    The token comes back as a NumPy array (the process's own items stay a
    jax.Array when the batch spans processes). A factor returned by a
    compiled program replaces its placeholder leaf by it, and jax.jit
    re-flattens its outputs to cache how to return them: a leaf that is not
    the program's own output must not be cached as one, and a NumPy leaf is
    not.
    """
    _lifetimes.collect()
    token = _token_maker(solver, n, given_lower, ordering)(rows, cols, values.astype(work_dtype(is_complex(values))))
    if token.is_fully_addressable:
        token = np.asarray(token)
    _lifetimes.watch(solver, token, made=True)
    return token


def _placeholder(*arrays):
    """The token of a factor that holds none: shape (..., 0), told apart from a real (..., 2) by its shape alone.

    A leaf (not None) so that a program returning such a factor returns as
    many arrays as the factor it unflattens has leaves, whether or not that
    one registers a factorization then. `arrays` are the factor's, its values last.
    """
    if _lifetimes.is_concrete(*(a for a in arrays if a is not None)):
        return None  # made into a real token at once
    return jnp.zeros(arrays[-1].shape[:-1] + (0,), token_dtype())


def _is_placeholder(token) -> bool:
    return token is None or (hasattr(token, "shape") and token.shape[-1:] == (0,))


def _working(values):
    # Nothing flows back through a factorization: the derivatives in the values
    # come from the triplets the object keeps.
    return jax.lax.stop_gradient(values).astype(work_dtype(is_complex(values)))


def _args_solve(solver, flag, args, rhs, given_lower, ordering=None):
    """The solve of a factor's `_factor_args`: with its token, a BCOO's index array and values, or triplets."""
    if len(args) == 1:
        return _ops.token_solve(solver, flag, args[0], rhs)
    if given_lower is not None:
        return _ops.pairs_solve(solver, flag, given_lower, *args, rhs)
    return _ops.solve(solver, flag, *args, rhs, ordering)


@functools.lru_cache(maxsize=None)
def _partial_solve_fn(system, given_lower=None, ordering=None):
    @jax.custom_jvp
    def partial(factor_args, b):
        mode, rhs = CHOLMOD_SYSTEMS[system], b.astype(work_dtype(is_complex(b)))
        return _args_solve(CHOLMOD.name, mode, factor_args, rhs, given_lower, ordering).astype(b.dtype)

    @partial.defjvp
    def partial_jvp(primals, tangents):
        raise NotImplementedError(f"quorlan: solve with system={system!r} has no derivative; only system='A' has")

    return partial


class _Factor:
    """What the two factor kinds share: the token, the triplets, the pytree protocol, the lifetime."""

    solver: str

    def __init__(self, token, rows, cols, values, n: int, pattern=None, kind=None, *, given_lower=None,
                 ordering=None):
        # pattern and kind: the positions and the kind (BCOO or SciPy) of the matrix the factor
        # was made from, so that results at those positions come back as that kind.
        # given_lower None: rows, cols, values are canonical triplets. True/False: the matrix
        # as a BCOO gave it, its (..., nnz, 2) index array in rows (cols None), read by the
        # custom calls (`_matrix.Given`); the canonical triplets are made only for derivatives.
        # ordering: the analysis's (quorlan._ordering), for the factorization and any refactoring;
        # a factor with one keeps canonical triplets (the index-array targets take the default only).
        self.rows, self.cols, self.values, self.n = rows, cols, values, n
        self.given_lower, self.ordering = given_lower, ordering
        self.pattern, self.kind = pattern, kind
        self._released = False
        if _is_placeholder(token) and self._may_hold(rows, cols, values):
            # Out of a program (or made eagerly): register the factorization
            # now, usually a numeric-cache hit.
            token = self._hold(n, rows, cols, values)
        elif _lifetimes.is_concrete(token):
            if isinstance(token, np.ndarray) and token.base is not None:
                token = token.copy()  # a view (an item of a batch) would keep the whole batch's tokens alive
            _lifetimes.watch(self.solver, token, made=False)
        self.token = token

    def _may_hold(self, rows, cols, values) -> bool:
        """Whether what names the factorization is concrete, so that a token can be made now."""
        return _lifetimes.is_concrete(*(a for a in (rows, cols, values) if a is not None))

    def _hold(self, n, rows, cols, values):
        """A new token of the factorization, watched for release."""
        return _new_token(self.solver, n, rows, cols, values, self.given_lower, self.ordering)

    def release(self) -> None:
        """Gives the held factorization back now; using the factor afterwards raises. Twice is harmless.

        Waits for the computations already dispatched (they finish with the
        factor); other objects with the same token lose it too.

        Example:
          >>> f = quorlan.cholesky(A)
          >>> x = f.solve(b)
          >>> f.release()
        """
        if _lifetimes.mark_released(self) and not _is_placeholder(self.token) and _lifetimes.is_concrete(self.token):
            _lifetimes.release(self.solver, self.token)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.release()
        return False

    def _factor_args(self):
        """The operands that name the factorization: the token, or the triplets when there is none."""
        if not _is_placeholder(self.token):
            return (self.token,)
        if self.given_lower is not None:
            return (self.rows, _working(self.values))
        return (self.rows, self.cols, _working(self.values))

    def _solve_with(self, flag, args, rhs):
        return _args_solve(self.solver, flag, args, rhs, self.given_lower, self.ordering)

    @property
    def matrix(self) -> Matrix:
        if self.given_lower is not None:
            t = _matrix.Triplets(self.rows, self.values, self.n)
            return _matrix.canonical(t, solver=self.solver, lower=self.given_lower)
        return Matrix(self.rows, self.cols, self.values, self.n, ordering=self.ordering)

    def tree_flatten(self):
        if self._released:
            raise RuntimeError(f"quorlan: {self!r} was released")
        return ((self.token, self.rows, self.cols, self.values, self.pattern),
                (self.n, self.kind, self.given_lower, self.ordering))

    @classmethod
    def tree_unflatten(cls, aux, children):
        token, rows, cols, values, pattern = children
        n, kind, given_lower, ordering, *rest = aux
        return cls(token, rows, cols, values, n, pattern, kind, *rest, given_lower=given_lower, ordering=ordering)

    def _rhs(self, b):
        b = _matrix.rhs(b, self.n)
        return b.astype(_matrix.result_dtype(self.values, b))

    def _solve(self, b, transpose, refine=False):
        """A^-1 b (A'^-1 b, A^H^-1 b) with the held factor, differentiable like `quorlan.solve`."""
        system = _complex.system_of(transpose)
        if is_complex(self.values):
            with _lifetimes.using(self):
                return _complex.held_solve(self, b, system, refine)
        if is_complex(b):  # a real factor: the real and imaginary parts as real blocks
            return _complex.real_matrix_solve(lambda parts: self._solve(parts, system, refine), b)
        transpose = system != _complex.PLAIN
        symmetric = SOLVERS[self.solver].symmetric

        args = self._factor_args()

        def primal(t, rhs):  # A' = A: a symmetric solve is always mode 0
            return self._solve_with(0 if symmetric else t, args, rhs)

        matrix = self.matrix
        m = _matrix.with_values_dtype(matrix, b.dtype)
        if not symmetric:
            primal = refined(matrix, primal, SOLVERS[self.solver].refines if refine is None else bool(refine))
        with _lifetimes.using(self):
            return linear_solve(m, b, primal, symmetric=symmetric, transpose=transpose)

    @one_error_type
    def logdet(self) -> jax.Array:
        """ln det A (Cholesky) or ln |det A| (LU) from the held factor; not differentiable.

        Returns a scalar of the dtype of the matrix's values; for a complex
        matrix what `quorlan.logdet` returns (CHOLMOD: real ln det; LU:
        ``(sign, logabsdet)``).

        Example:
          >>> quorlan.cholesky(A).logdet()       # quorlan.logdet(A) without refactoring
        """
        with _lifetimes.using(self):
            args = self._factor_args()
            complex_ = is_complex(self.values)
            if len(args) == 1:
                ld = _ops.token_logdet(self.solver, *args, complex_=complex_)
            elif self.given_lower is not None:
                ld = _ops.pairs_logdet(self.solver, self.n, self.given_lower, *args)
            else:
                ld = _ops.logdet(self.solver, self.n, *args, ordering=self.ordering)
        if complex_:
            return _complex.slogdet_of(ld.astype(self.values.dtype), self.solver)
        return ld.astype(self.values.dtype)

    def __repr__(self):
        return f"{type(self).__name__}(n={self.n}, solver={self.solver!r})"


@jax.tree_util.register_pytree_node_class
class CholeskyFactor(_Factor):
    """A held CHOLMOD factorization P A P' = L L', P the fill-reducing permutation.

    Supernodal or simplicial as ``quorlan_cpp.set_supernodal`` and CHOLMOD's
    choice at analysis decide (`held_form` tells); LL' either way: supernodal
    factors always are, and the extension asks CHOLMOD for LL' at the end of
    every simplicial factorization. A factor made by `update` is held as the
    simplicial LDL' that CHOLMOD's update modifies. Whatever is held, `L`
    gives L of P A P' = L L' and `L_D` the
    unit lower triangular L and the D of P A P' = L D L', both read from a
    simplicial copy. As a vector P is ``p = f.P()``: ``A[p][:, p] = L @ L.T``
    (``L @ L.conj().T`` for Hermitian A).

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
        if is_complex(b) and not is_complex(self.values):
            return _complex.real_matrix_solve(lambda parts: self.solve(parts, system=system), b)
        with _lifetimes.using(self):
            return _partial_solve_fn(system, self.given_lower, self.ordering)(self._factor_args(), b)

    @one_error_type
    def update(self, C: ArrayLike, *, downdate: bool = False) -> "CholeskyFactor":
        """A new held factor of A + C C' (A - C C' with ``downdate``); this one stays as it is.

        CHOLMOD modifies a copy of this factor (rank k, ``cholmod_updown``)
        instead of factoring anew, so a loop of updates composes:
        ``f.update(C1).update(C2, downdate=True)`` factors A + C1 C1' - C2 C2'.
        The factor and C must be concrete (outside ``jax.jit``, or returned by
        it); the new factor's ``solve`` and ``logdet`` then work anywhere, its
        solves differentiable as this one's, and it has no ``inverse_entries``.

        Args:
          C: dense (n, k), real.
          downdate: subtract C C' (the result must stay positive definite, else
            "quorlan: downdate leaves the matrix not positive definite").

        Example:
          >>> g = quorlan.cholesky(A).update(C)      # factor of A + C C'
          >>> x = g.solve(b)
        """
        from quorlan import _options  # it builds on this module

        return _options.updated(self, C, downdate)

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
        with _lifetimes.using(self):
            entries = _complex.inverse_entries if is_complex(self.values) else inverse_entries_of
            return _matrix.like_kind(self.kind, self.pattern, entries(self.matrix))

    # The factors themselves (quorlan._parts), from a factor with concrete arrays.

    def factors(self, *, ldl: bool = False, format: str = "scipy") -> "_parts.CholeskyParts":
        """``(p, L, D)`` with ``A[p][:, p] = L @ L^H`` (D None), or with ``ldl`` ``L @ diag(D) @ L^H``.

        Args:
          ldl: the LDL' form: L unit lower triangular and D (a float64 vector).
          format: ``"scipy"`` (a ``scipy.sparse.csc_array``, rows sorted) or
            ``"bcoo"`` (a BCOO).

        Only outside ``jax.jit``, on a factor of one matrix; float64 (complex128) values.

        Example:
          >>> p, L, _ = quorlan.cholesky(A).factors()
          >>> np.allclose(A.toarray()[p][:, p], (L @ L.T).toarray())
        """
        return _parts.cholesky_parts(self, ldl=ldl, format=format)

    def P(self) -> np.ndarray:
        """The fill-reducing permutation as a vector p (int64): row i of P A P' is row p[i] of A."""
        return self.factors(ldl=True).p

    def L(self, *, format: str = "scipy"):
        """L of ``A[p][:, p] = L @ L^H`` (lower triangular, CSC)."""
        return self.factors(format=format).L

    def L_D(self, *, format: str = "scipy"):
        """``(L, D)`` of ``A[p][:, p] = L @ D @ L^H``: L unit lower triangular, D diagonal (both matrices)."""
        parts = self.factors(ldl=True, format=format)
        return parts.L, _parts._diagonal(parts.D, format)

    def D(self) -> np.ndarray:
        """The diagonal of D in ``A[p][:, p] = L @ diag(D) @ L^H`` (float64 vector)."""
        return self.factors(ldl=True).D

    def LD(self):
        """L and D of the LDL' form in one CSC matrix: D on the diagonal, L's entries below it."""
        parts = self.factors(ldl=True)
        return (parts.L - sp.eye_array(self.n, format="csc") + sp.diags_array(parts.D, format="csc")).tocsc()

    @property
    def held_form(self) -> str:
        """The form of the held factorization: ``"supernodal LL'"``, ``"simplicial LL'"`` or ``"simplicial LDL'"``."""
        return _parts.held_form(self)


@jax.tree_util.register_pytree_node_class
class LUFactor(_Factor):
    """A held sparse LU factorization (KLU or UMFPACK). Made by `quorlan.lu`."""

    def __init__(self, token, rows, cols, values, n: int, pattern=None, kind=None, solver: str = "umfpack", *,
                 given_lower=None, ordering=None):
        self.solver = solver  # before the token is made
        super().__init__(token, rows, cols, values, n, pattern, kind, given_lower=given_lower, ordering=ordering)

    def tree_flatten(self):
        children, aux = super().tree_flatten()
        return children, aux + (self.solver,)

    @one_error_type
    def solve(self, b: ArrayLike, *, transpose=False, refine: Optional[bool] = None) -> jax.Array:
        """Solves A x = b (A' x = b with ``transpose``, A^H x = b with ``"H"``) with the held factor.

        Args:
          b: shape (n,) or (n, k).
          transpose: ``False`` / ``"N"``, ``True`` / ``"T"`` (A') or ``"H"``
            (A^H), as for `quorlan.solve`.
          refine: one step of iterative refinement with the held factor when
            the work is float64, as for `quorlan.solve`: ``None`` (default) is
            the solver's choice (UMFPACK on, KLU off), ``True``/``False`` decide.

        Returns:
          x with the shape of b and the floating dtype of b and the matrix;
          differentiable in b and the matrix's values.

        Example:
          >>> quorlan.lu(A, solver="umfpack").solve(b, transpose=True)
        """
        return self._solve(self._rhs(b), _complex.system_of(transpose), refine)

    # The factors themselves (quorlan._parts), as SciPy's splu gives them.

    def factors(self, *, format: str = "scipy") -> "_parts.LUParts":
        """L, U, F, perm_r, perm_c, R, Rs, do_recip with ``Pr @ R @ A @ Pc = L @ U + F``.

        ``Pr[perm_r[i], i] = 1`` and ``Pc[i, perm_c[i]] = 1`` as for SciPy's
        ``splu``; R is the diagonal row scaling (KLU divides by its Rs,
        UMFPACK multiplies by its Rs when ``do_recip`` and divides otherwise;
        ``Rs`` is the library's own vector, KLU's in pivot order). L is unit
        lower triangular and U upper triangular. KLU factors only the diagonal
        blocks of its block triangular form: F holds the entries above them
        (empty for UMFPACK).

        Args:
          format: ``"scipy"`` (``scipy.sparse.csc_array``) or ``"bcoo"``.

        Only outside ``jax.jit``, on a factor of one matrix; float64 (complex128) values.

        Example:
          >>> f = quorlan.lu(A, solver="klu"); t = f.factors()
          >>> Pr = sp.csc_array((np.ones(n), (t.perm_r, np.arange(n))))
          >>> Pc = sp.csc_array((np.ones(n), (np.arange(n), t.perm_c)))
          >>> np.allclose((Pr @ t.R @ A @ Pc).toarray(), (t.L @ t.U + t.F).toarray())
        """
        return _parts.lu_parts(self, format=format)

    @property
    def L(self):
        """L of `factors` (SciPy CSC, unit lower triangular)."""
        return self.factors().L

    @property
    def U(self):
        """U of `factors` (SciPy CSC, upper triangular)."""
        return self.factors().U

    @property
    def perm_r(self) -> np.ndarray:
        """The row permutation, SciPy's convention: ``Pr[perm_r[i], i] = 1``."""
        return self.factors().perm_r

    @property
    def perm_c(self) -> np.ndarray:
        """The column permutation, SciPy's convention: ``Pc[i, perm_c[i]] = 1``."""
        return self.factors().perm_c

    @property
    def R(self):
        """The row scaling as a diagonal SciPy matrix (multiplying A from the left)."""
        return self.factors().R


def _factored_form(A, solver, lower, ordering):
    """What a factor of `A` keeps: (rows, cols, values, n, given_lower, ordering), after the checks.

    A BCOO is kept as given (its index array in rows, cols None, `given_lower`
    = lower), so that neither making the factor nor its primal computes the
    canonical triplets; a SciPy matrix, or any matrix with an ordering other
    than the default (the index-array targets take the default only), as
    canonical triplets (`given_lower` None).
    """
    t = _matrix.triplets(A)
    _matrix.check(t, solver=solver, lower=lower)
    ordering = _ordering.normalized(ordering, solver, t.n)
    if isinstance(t.indices, tuple) or ordering is not None:
        m, _ = _matrix.with_result_dtype(_matrix.canonical(t, solver=solver, lower=lower))
        if is_complex(m.values):
            _ordering.refuse_complex(ordering)
        return m.rows, m.cols, m.values, m.n, None, ordering
    values = _matrix.real_values(jnp.asarray(t.values))
    return (_matrix.narrowed(jnp.asarray(t.indices)), None, values.astype(_matrix.result_dtype(values)), t.n,
            bool(lower), None)


@one_error_type
def cholesky(A: SparseMatrix, *, lower: bool = False, beta: ArrayLike = 0.0,
             ordering="default") -> CholeskyFactor:
    """Factors a symmetric positive definite matrix with CHOLMOD and holds the factor.

    Like ``scipy``'s ``splu(A)`` or scikit-sparse's ``cholesky(A)``: factor
    once, then ``.solve(b, system=...)``, ``.logdet()`` and
    ``.inverse_entries()`` use the held factor. Inside a traced program the
    factor holds no token and its solves take the factorization from the
    numeric cache; a factor with concrete arrays holds one until no factor
    object refers to it, or until ``release()`` (see the module notes).

    Args:
      A: sparse matrix (BCOO or scipy.sparse) given by its upper triangle or
        in full, or with ``lower=True`` by its lower triangle.
      lower: A is given by its lower triangle.
      beta: factor A + beta I instead (scikit-sparse's ``beta``), without
        forming it: a real scalar that may be traced. A traced beta, or a
        known one other than 0, goes through CHOLMOD's shifted factorization,
        whose cache entries are its own (quorlan._options); real A only.
      ordering: the fill-reducing ordering of the analysis, as for
        `quorlan.solve` (``"natural"`` gives ``f.P()`` the identity, a
        permutation gives itself); the factor keeps it for its solves.

    Returns:
      A `CholeskyFactor` (a pytree).

    Example:
      >>> f = jax.jit(quorlan.cholesky)(A)
      >>> x, ld = f.solve(b), f.logdet()
      >>> g = quorlan.cholesky(A, beta=0.5)         # A + 0.5 I
    """
    rows, cols, values, n, given_lower, ordering = _factored_form(A, CHOLMOD.name, lower, ordering)
    kind, pattern = _matrix.kind_of(A)
    from quorlan import _options  # it builds on this module

    if not _options.is_static_zero(beta):
        _ordering.refuse_with_beta(ordering)
        m, _ = _matrix.with_result_dtype(_matrix.canonical(_matrix.triplets(A), solver=CHOLMOD.name, lower=lower))
        return _options.shifted_cholesky(m, pattern, kind, beta)
    return CholeskyFactor(_placeholder(rows, cols, values), rows, cols, values, n, pattern, kind,
                          given_lower=given_lower, ordering=ordering)


@one_error_type
def lu(A: SparseMatrix, *, solver: str = "umfpack", ordering="default") -> LUFactor:
    """Factors a general square matrix with UMFPACK (default) or KLU and holds the factor.

    Args:
      A: sparse matrix (BCOO or scipy.sparse), taken as it is.
      solver: ``"umfpack"`` (the default: multifrontal, without a cliff on
        any family measured, 2-D and 3-D meshes included) or ``"klu"``
        (left-looking, for circuit-like matrices with little fill; on 3-D
        meshes its time grows fastest, 4x UMFPACK's at 40^3; see the README's
        table).
      ordering: the fill-reducing ordering of the analysis, as for
        `quorlan.solve`; ``f.factors()`` shows the permutations used.

    Returns:
      An `LUFactor` (a pytree) with ``.solve(b, transpose=...)`` and
      ``.logdet()`` (ln |det A|), and ``release()``; its lifetime is that
      of `cholesky`'s factor.

    Example:
      >>> f = quorlan.lu(scipy_csr_matrix, solver="umfpack")
      >>> x = f.solve(b); y = f.solve(b, transpose=True)
    """
    check_solver(solver, LU_NAMES)
    rows, cols, values, n, given_lower, ordering = _factored_form(A, solver, False, ordering)
    kind, pattern = _matrix.kind_of(A)
    return LUFactor(_placeholder(rows, cols, values), rows, cols, values, n, pattern, kind, solver,
                    given_lower=given_lower, ordering=ordering)
