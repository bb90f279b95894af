"""Sparse solves, log-determinants and inverse entries for JAX programs.

The matrix ``A`` is a ``jax.experimental.sparse.BCOO`` or a ``scipy.sparse``
matrix or array (`quorlan.from_triplets` builds a BCOO from index/value
triplets); its order n is taken from its shape. With ``solver="cholmod"`` A
is symmetric positive definite and given by its upper triangle or in full
(entries below the diagonal are ignored), or with ``lower=True`` by its lower
triangle (entries above it are ignored). ``"klu"`` and ``"umfpack"`` take the
whole matrix as it is.

Every function works under ``jax.jit`` (the options are static Python
values; a BCOO's shape is static, a SciPy matrix is converted when traced),
``jax.vmap`` (mapped values and right-hand sides go to the batched custom
calls, which share one symbolic analysis) and both modes of differentiation.
Results take the floating dtype of the inputs; the work is done in float64.
Analyses are cached per sparsity pattern and factorizations per value array
inside the extension, so repeating a pattern, or a matrix, is cheap.
"""

import functools
from typing import Callable, NamedTuple, Optional

import jax
import jax.numpy as jnp
import numpy as np
from jax.typing import ArrayLike

from quorlan import _complex, _matrix, _ops, _options, _ordering, _repeats
from quorlan._calls import work_dtype, x64
from quorlan._derivatives import inverse_entries_nan_derivative, inverse_entries_of, linear_solve, logdet_weights, refined
from quorlan._matrix import Matrix, SparseMatrix, Triplets, with_result_dtype
from quorlan._solvers import CHOLMOD, SOLVERS, check_solver
from quorlan._errors import one_error_type

# jax is pinned; trace_state_clean and the global x64 value have no public names
from jax._src import config as _jax_config, core as _jax_core

# The array types an eager operand takes the remembered path with (never tracers).
_EAGER_ARRAYS = frozenset((np.ndarray, type(jnp.zeros(()))))
# x64 on, and not switched: every array goes to a compiled program as it is (see `_array`).
_X64_GLOBALLY_ON = (True, False)
_X64 = _jax_config.enable_x64


def _eager() -> bool:
    """Not inside a trace (jit, vmap, grad), where switching x64 on would mix modes in one program."""
    return _jax_core.trace_state_clean()


def _float64_when_eager(fn):
    """With ``jax_enable_x64`` off, an eager call on a float64 (or integer) SciPy matrix works in float64.

    JAX would round the values to float32 on the way in, so that the float64
    solve inside would be one of the rounded matrix. Instead, when nothing is
    traced, the call runs with x64 on (float64 values, float64 NumPy
    right-hand sides), and JAX array results are rounded once at the end to
    the dtype JAX arrays have in this mode (float32); SciPy results stay float64.
    """
    @functools.wraps(fn)
    def wrapper(A, *args, **kwargs):
        if (_jax_config.enable_x64.value or not _matrix.is_scipy(A) or not _eager()
                or not (jnp.issubdtype(A.dtype, jnp.integer) or A.dtype in (jnp.float64, jnp.complex128, jnp.bool_))
                or not all(_matrix.is_concrete(x) for x in jax.tree_util.tree_leaves((args, kwargs)))):
            return fn(A, *args, **kwargs)
        with jax.enable_x64(True):
            out = fn(A, *args, **kwargs)
        return jax.tree_util.tree_map(lambda x: jnp.asarray(np.asarray(x)) if isinstance(x, jax.Array) else x, out)

    return wrapper


def _x64_switched() -> bool:
    """Inside ``jax.enable_x64(...)`` with the other mode than the global one."""
    return x64() != bool(_jax_config.enable_x64.get_global())


def _array(x):
    """`x` as a JAX array of the current x64 mode, for the compiled call.

    A 64-bit array made with x64 on and passed in with it off would reach the
    program as it is, against a program traced for 32 bits. NumPy arrays go
    to the compiled call as they are: its own transfer of an argument costs
    a fraction of ``device_put``'s (``jnp.asarray`` dispatches a copy
    program); with the mode switched, a copy of them: JAX keeps the device
    arrays of NumPy constants it has traced, by identity and made in the
    mode of that time.
    """
    if isinstance(x, np.ndarray):
        return np.array(x) if _x64_switched() else x
    if isinstance(x, jax.Array):
        if _jax_config.enable_x64.value:  # every dtype is canonical
            return x
        dtype = jax.dtypes.canonicalize_dtype(x.dtype)
        return x if x.dtype == dtype else x.astype(dtype)
    return jnp.asarray(x)


class _Plan(NamedTuple):
    """What a call runs: `body` on checked matrix `t`, with the caller's operands and then `fixed` ones."""
    body: Callable
    t: Triplets
    solver: str
    lower: bool
    options: dict  # static keyword options of `body`
    fixed: tuple = ()  # operands made from the options (beta)
    quiet: bool = True  # the checks of `t` passed without a warning


def _concrete(xs) -> bool:
    return not any(isinstance(x, jax.core.Tracer) for x in jax.tree_util.tree_leaves(xs))


def _called(plan_of, A, operands: tuple, options: tuple):
    """``plan_of(A, *options)`` run on the caller's `operands` (b, C: arrays that change from call to call).

    An eager call of a plan that was seen before on the same matrix and
    options (quorlan._repeats) goes straight to its compiled program: the
    checks and the plan would come out as they did. With x64 on that is
    tried first, before the public functions' wrappers, which would pass
    such a call through unchanged; with it off the wrappers may switch it on
    (a float64 SciPy matrix), and the remembered program is looked up inside.
    """
    if _X64.value:
        _, program, modes = _remembered(plan_of, A, operands, options)
        if program is not None:
            try:
                return _program_call(program, modes, A, operands)
            except ValueError:  # once more through the wrappers, which give it the type of the other failures
                pass
    return _planned(A, plan_of, operands, options)


def _remembered(plan_of, A, operands: tuple, options: tuple):
    """``(place, program, modes)`` of an eager call in quorlan._repeats (`_repeats.lookup`), and the x64 modes
    (on, switched) the program and its device arrays were made in; all None inside a trace."""
    # `_eager()` and the modes written out: on a repeat every Python call before the compiled one shows.
    if _jax_core.trace_state_clean() and _EAGER_ARRAYS.issuperset(map(type, operands)):
        on = bool(_X64.value)
        modes = on, on != bool(_X64.get_global())
        return (*_repeats.lookup(plan_of, modes, options, A), modes)
    return None, None, None


def _program_call(program: _repeats.Program, modes, A, operands: tuple):
    """The remembered `program` on matrix `A` with the caller's `operands`."""
    if program.result is not None:
        return _repeats.kept_result(program)
    matrix = (A.indices, A.data) if program.matrix is None else program.matrix
    if modes != _X64_GLOBALLY_ON:
        operands = tuple(map(_array, operands))
    return program.fn(*matrix, *operands, *program.fixed)


@one_error_type
@_float64_when_eager
def _planned(A, plan_of, operands: tuple, options: tuple):
    """`_called` past the remembered program: the plan and its run, filed for the next repeat when it is quiet."""
    place, program, modes = _remembered(plan_of, A, operands, options)
    if program is not None:
        return _program_call(program, modes, A, operands)
    plan = plan_of(A, *options)
    return _run(plan, operands, place if plan.quiet else None, A)


def _run(plan: _Plan, operands: tuple, place=None, given=None):
    """The plan's body on the canonical triplets of its matrix, with `operands` and then the plan's fixed ones.

    An eager call (nothing traced) runs the body as one compiled program,
    made once per configuration, instead of dispatching its operations one
    by one (and files it at `place` in quorlan._repeats, as the call on
    matrix `given`, when that is set); inside a trace the body joins the
    caller's program.
    """
    t = plan.t
    config = (t.n, plan.solver, bool(plan.lower), tuple(sorted(plan.options.items())))
    if not (_eager() and _concrete((t, operands, plan.fixed))):
        return _on_triplets(plan.body, *config)(t.indices, t.values, *operands, *plan.fixed)
    # A program per x64 mode: jit's fast path would hand a program of one mode the arrays of the other.
    fn = _compiled(plan.body, *config, x64())
    indices, values = _on_device(t)
    fixed = tuple(map(_array, plan.fixed))
    if place is not None:
        if isinstance(values, np.ndarray):  # a host copy, inside a switch of x64 mode: on the device in this mode
            values = jax.device_put(values)
        filed = _repeats.remember(place, given, _repeats.Program(fn, (indices, values), fixed,
                                                                  None if operands else [None]))
        if filed is not None and filed.result is not None:  # the first result is the one kept
            return _repeats.kept_result(filed)
    return fn(indices, values, *map(_array, operands), *fixed)


def _on_device(t: Triplets):
    """`t`'s indices and values for the compiled call.

    SciPy's go over once per pattern (as a (nnz, 2) index array, which the
    custom calls take as it is) and once per values repeated: they stay on
    the device for the next calls.
    """
    if t.known is None:
        return t.indices, _array(t.values)
    # A device copy kept from one x64 mode is not reused inside a switch to the other.
    values = t.seen.on_device() if not _x64_switched() else t.values
    return t.known.device_pairs(t.indices), _array(values)


def _on_triplets(body, n, solver, lower, options):
    def run(indices, values, *operands):
        m = _matrix.canonical(Triplets(indices, values, n), solver=solver, lower=lower)
        return body(m, *map(jnp.asarray, operands), solver=solver, **dict(options))

    return run


@functools.lru_cache(maxsize=None)
def _compiled(body, n, solver, lower, options, x64_mode):
    """The jitted `_on_triplets` of one configuration (jit's own cache tells shapes and dtypes apart)."""
    return jax.jit(_on_triplets(body, n, solver, lower, options))


def _checked(A, solver, lower) -> Triplets:
    return _checked_quietly(A, solver, lower)[0]


def _checked_quietly(A, solver, lower) -> tuple[Triplets, bool]:
    """`A`'s triplets after the checks, and whether the checks passed without a warning."""
    t = _matrix.triplets(A)
    return t, not _matrix.check(t, solver=solver, lower=lower)


def _working(m: Matrix):
    return m.values.astype(work_dtype())


def _triplet_solve(m: Matrix, b, solver, transpose=False, refine=False):
    symmetric = SOLVERS[solver].symmetric

    def primal(t, rhs):  # A' = A: a symmetric solve is always mode 0
        return _ops.matrix_solve(solver, 0 if symmetric else t, m, rhs)

    if not symmetric:
        primal = refined(m, primal, SOLVERS[solver].refines if refine is None else bool(refine))
    return linear_solve(m, b, primal, symmetric=symmetric, transpose=transpose)


def solve(A: SparseMatrix, b: ArrayLike, *, solver: str = "cholmod", transpose=False,
          lower: bool = False, refine: Optional[bool] = None, beta: ArrayLike = 0.0,
          ordering="default") -> jax.Array:
    """Solves A x = b, or A' x = b with ``transpose`` (A^H x = b with ``transpose="H"``).

    Args:
      A: sparse square matrix of order n: a ``jax.experimental.sparse.BCOO`` or
        a ``scipy.sparse`` matrix or array, with real or complex floating values.
      b: right-hand side(s), shape (n,) or (n, k), real or complex.
      solver: ``"cholmod"`` (A symmetric positive definite, or Hermitian
        positive definite when complex: one triangle is read, and the real part
        of the diagonal), ``"klu"`` or ``"umfpack"`` (A general, real or complex).
      transpose: ``False`` / ``"N"``: A; ``True`` / ``"T"``: A' (the transpose,
        not conjugated); ``"H"``: the conjugate transpose A^H, as SciPy's
        ``trans``. For real A, "T" and "H" are the same; for CHOLMOD A' = A (A^H
        = A for Hermitian A).
      lower: CHOLMOD only: A is given by its lower triangle instead of its
        upper one (or the full matrix). With the pattern known at the call (a
        SciPy matrix, a BCOO with untraced indices), entries below the
        diagonal only are refused unless ``lower=True``, and a full matrix whose
        triangles differ warns (`quorlan.AsymmetryWarning`). With traced
        indices (a BCOO argument of ``jax.jit``) nothing is checked: the upper
        triangle (the lower one with ``lower=True``) is read, the rest ignored.
        KLU and UMFPACK refuse ``lower=True``.
      refine: KLU and UMFPACK: one step of iterative refinement with the same
        (cached) factor, x += A^-1 (b - A x), when the work is float64 (as
        SciPy's ``splu`` option ``IterRefine``). ``None`` (the default) is the
        solver's choice, measured: on for UMFPACK, whose bare residuals can be
        10^5 times splu's, off for KLU, whose are not; ``True`` or ``False``
        decides. A step costs a second triangular solve and a sparse product
        (a held-factor solve takes 2-3 times as long). Ignored by CHOLMOD.
      beta: CHOLMOD only: solve with A + beta I, shifted while factoring (A + beta I
        is never formed); a real scalar, traced or not, differentiable. A traced
        beta, or a known one other than 0, takes the shifted path (quorlan._options).
      ordering: the fill-reducing ordering of the analysis, a static option:
        ``"default"`` (the library's own choice), ``"natural"``, ``"amd"``,
        ``"colamd"`` (KLU, UMFPACK), ``"metis"`` (CHOLMOD, UMFPACK),
        ``"nesdis"`` (CHOLMOD), or a permutation of 0 .. n-1 (n ints); see
        quorlan._ordering for what each solver does with it. Real matrices
        only, without beta. Each ordering is an analysis of its own in the pattern cache.

    Returns:
      x with the shape of b and the floating dtype of A's values and b
      (integer values are upcast as SciPy does). With ``jax_enable_x64`` off,
      an eager call on a float64 SciPy matrix works from its float64 values
      and returns float32, rounded once at the end.

    Differentiable in A's values and b, in forward and reverse mode and to
    any order; for complex inputs in JAX's conventions (the transpose of a
    solve is the solve with A', not A^H; see quorlan._complex).

    Example:
      >>> A = quorlan.from_triplets([0, 0, 1], [0, 1, 1], [4.0, 1.0, 3.0], 2)
      >>> quorlan.solve(A, jnp.array([1.0, 2.0]))                # [1/11, 7/11]
      >>> quorlan.solve(scipy_csr, b, solver="klu", transpose=True)
    """
    return _called(_solve_plan, A, (b,), (solver, transpose, lower, refine, beta, ordering))


def _solve_plan(A, solver, transpose, lower, refine, beta, ordering) -> _Plan:
    check_solver(solver)
    _options.check_beta_solver(solver, beta)
    t, quiet = _checked_quietly(A, solver, lower)
    ordering = _ordering.normalized(ordering, solver, t.n)
    if not _options.is_static_zero(beta):
        _ordering.refuse_with_beta(ordering)
        return _Plan(_options.shifted_solve_body, t, solver, lower, {}, (beta,), quiet)
    options = dict(transpose=_complex.system_of(transpose), refine=refine, ordering=ordering)
    return _Plan(_solve, t, solver, lower, options, (), quiet)


def _solve(m: Matrix, b, *, solver, transpose, refine, ordering=None):
    if ordering is not None:  # the index-array targets analyse with the default ordering only
        m = m._replace(ordering=ordering, given=None)
    if _complex.is_complex(m.values):
        _ordering.refuse_complex(ordering)
    if _complex.is_complex(m.values) or _complex.is_complex(b):
        return _complex_solve(m, b, solver, transpose, refine)
    m, dtype = with_result_dtype(m, b)
    return _triplet_solve(m, _matrix.rhs(b, m.n).astype(dtype), solver, transpose != _complex.PLAIN, refine)


def _complex_solve(m: Matrix, b, solver, system, refine):
    """Complex A or b (quorlan._complex); a real A keeps its real factorization."""
    dtype = _matrix.result_dtype(m.values, b)
    b = _matrix.rhs(b, m.n).astype(dtype)
    if _complex.is_complex(m.values):
        return _complex.solve(m._replace(values=m.values.astype(dtype)), b, solver=solver, system=system,
                              refine=refine)
    m = m._replace(values=m.values.astype(jnp.real(jnp.zeros((), dtype)).dtype))
    return _complex.real_matrix_solve(lambda parts: _triplet_solve(m, parts, solver, system != _complex.PLAIN,
                                                                    refine), b)


@functools.lru_cache(maxsize=None)
def _logdet_fn(solver, n, lower=None, ordering=None):
    """ln det of canonical triplets (rows, cols, values), differentiable in the values.

    With `lower` True/False the function also takes the matrix as given
    (pairs, values as given; `_matrix.Given`) and the primal reads that
    instead, so that the canonical triplets, used by the derivative only, are
    left out of a program that takes none.
    """
    @jax.custom_jvp
    def logdet_fn(rows, cols, values, *given):
        if given:
            pairs, as_given = given
            ld = _ops.pairs_logdet(solver, n, lower, pairs, as_given.astype(work_dtype()))
        else:
            ld = _ops.logdet(solver, n, rows, cols, values.astype(work_dtype()), ordering)
        return ld.astype(values.dtype)

    @logdet_fn.defjvp
    def logdet_jvp(primals, tangents):
        if not SOLVERS[solver].inverse_entries:
            # It would need entries of the inverse, which only the Cholesky path provides.
            raise NotImplementedError(f"quorlan: the gradient of logdet needs solver='cholmod', not {solver!r}")
        rows, cols, values = primals[:3]
        m = Matrix(rows, cols, values, n, ordering=ordering)
        # The canonical values' tangents carry the given ones' (zero for entries not read).
        return logdet_fn(*primals), jnp.sum(logdet_weights(m) * inverse_entries_of(m) * tangents[2])

    return logdet_fn


def logdet(A: SparseMatrix, *, solver: str = "cholmod", lower: bool = False, beta: ArrayLike = 0.0,
           ordering="default") -> jax.Array:
    """ln det A for CHOLMOD (A positive definite), ln |det A| for KLU and UMFPACK.

    Args:
      A: sparse square matrix (BCOO or scipy.sparse), as for `solve`.
      solver: ``"cholmod"``, ``"klu"`` or ``"umfpack"``.
      lower: CHOLMOD only: A is given by its lower triangle.
      beta: CHOLMOD only: ln det (A + beta I), shifted while factoring; a real
        scalar, traced or not. Its derivative, tr((A + beta I)^-1), comes with
        the entries of the inverse from one selected inversion.
      ordering: the fill-reducing ordering of the analysis, as for `solve`.

    Returns:
      A scalar of the floating dtype of A's values. For complex A: with
      CHOLMOD (A Hermitian positive definite) the real ln det A; with KLU and
      UMFPACK ``(sign, logabsdet)`` as ``jnp.linalg.slogdet`` returns them,
      sign = e^(i arg det A) complex and logabsdet = ln |det A| real.

    Differentiable (first order) in A's values with ``solver="cholmod"``; the
    LU solvers refuse the derivative.

    Example:
      >>> A = quorlan.from_triplets([0, 0, 1], [0, 1, 1], [4.0, 1.0, 3.0], 2)
      >>> quorlan.logdet(A)                                      # ln 11
      >>> jax.grad(lambda v: quorlan.logdet(quorlan.from_triplets([0, 0, 1], [0, 1, 1], v, 2)))(A.data)
    """
    return _called(_logdet_plan, A, (), (solver, lower, beta, ordering))


def _logdet_plan(A, solver, lower, beta, ordering) -> _Plan:
    check_solver(solver)
    _options.check_beta_solver(solver, beta)
    t, quiet = _checked_quietly(A, solver, lower)
    ordering = _ordering.normalized(ordering, solver, t.n)
    if not _options.is_static_zero(beta):
        _ordering.refuse_with_beta(ordering)
        return _Plan(_options.shifted_logdet_body, t, solver, lower, {}, (beta,), quiet)
    return _Plan(_logdet, t, solver, lower, dict(ordering=ordering), (), quiet)


def _logdet(m: Matrix, *, solver, ordering=None):
    m, _ = with_result_dtype(m)
    if _complex.is_complex(m.values):
        _ordering.refuse_complex(ordering)
        return _complex.logdet(m, solver=solver)
    if m.given is not None and ordering is None:
        g = m.given
        return _logdet_fn(solver, m.n, g.lower)(m.rows, m.cols, m.values, g.pairs, g.values)
    return _logdet_fn(solver, m.n, ordering=ordering)(m.rows, m.cols, m.values)


@one_error_type
@_float64_when_eager
def inverse_entries(A: SparseMatrix, *, lower: bool = False, ordering="default") -> SparseMatrix:
    """The entries of A^-1 at A's stored positions, for symmetric positive definite A (CHOLMOD).

    Computed by selected inversion on the Cholesky factor, without forming
    the inverse. A position below the diagonal gets the entry of its mirror
    image (A^-1 is symmetric).

    Args:
      A: sparse symmetric positive definite matrix (BCOO or scipy.sparse),
        given as for `solve` with ``solver="cholmod"``.
      lower: A is given by its lower triangle.
      ordering: the fill-reducing ordering of the analysis, as for `solve`.

    Returns:
      For a BCOO, a BCOO with A's indices and the inverse entries as data
      (dtype of A's values); for a SciPy matrix, a SciPy matrix of the same
      kind and format with A's pattern (duplicates summed).

    Example:
      >>> A = quorlan.from_triplets([0, 0, 1], [0, 1, 1], [4.0, 1.0, 3.0], 2)
      >>> quorlan.inverse_entries(A).data                        # [3/11, -1/11, 4/11]
    """
    t = _checked(A, CHOLMOD.name, lower)
    kind = _matrix.kind(A)
    ordering = _ordering.normalized(ordering, CHOLMOD.name, t.n)
    if kind[0] == "bcoo":  # the BCOO comes out of the same program
        return _run(_Plan(_inverse_entries, t, CHOLMOD.name, lower, dict(kind=kind, ordering=ordering)), (t.indices,))
    values = _run(_Plan(_inverse_entries, t, CHOLMOD.name, lower, dict(ordering=ordering)), ())
    return _matrix.like_kind(kind, t.indices, values)


def _inverse_entries(m: Matrix, *pattern, solver, kind=None, ordering=None):
    """A^-1 at m's positions: values, or with `pattern` (A's indices) the result in `kind`."""
    m, _ = with_result_dtype(m._replace(ordering=ordering))
    if _complex.is_complex(m.values):
        _ordering.refuse_complex(ordering)
    z = _complex.inverse_entries(m) if _complex.is_complex(m.values) else inverse_entries_of(m)
    return _matrix.like_kind(kind, pattern[0], z) if pattern else z


@functools.lru_cache(maxsize=None)
def _updown_logdet_fn(n, downdate):
    sign = -1.0 if downdate else 1.0

    @jax.custom_jvp
    def updown_logdet(rows, cols, values, c, b):
        work = work_dtype()
        return _ops.updown_solve(rows, cols, values.astype(work), c.astype(work), b.astype(work),
                                 downdate)[1].astype(values.dtype)

    @updown_logdet.defjvp
    def updown_logdet_jvp(primals, tangents):
        # d ln det M = tr(M^-1 dM) for M = A ± C C'. With W = A^-1 C and S = I ± C' W,
        # M^-1 = A^-1 ∓ W S^-1 W' (Woodbury) and M^-1 C = W S^-1: the entries of
        # M^-1 at A's positions come from those of A^-1 and k columns.
        # Everything here is differentiable again, so that second derivatives of x (which
        # trace this rule even when ln det is not used) work; the inverse entries have none.
        rows, cols, values, c, _ = primals
        m = Matrix(rows, cols, values, n)
        w = _triplet_solve(m, c, CHOLMOD.name)
        s = jnp.eye(c.shape[1], dtype=values.dtype) + sign * c.T @ w
        g = jnp.linalg.solve(s, w.T).T  # M^-1 C; S is symmetric
        z = inverse_entries_nan_derivative(m) - sign * jnp.sum(g[rows] * w[cols], axis=1)
        tangent = jnp.sum(logdet_weights(m) * z * tangents[2]) + 2.0 * sign * jnp.sum(g * tangents[3])
        return updown_logdet(*primals), tangent

    return updown_logdet


def updown_solve(A: SparseMatrix, C: ArrayLike, b: ArrayLike, *, downdate: bool = False, lower: bool = False) -> tuple[jax.Array, jax.Array]:
    """Solves with A + C C' (A - C C' with ``downdate``) from A's factor, and its ln det.

    CHOLMOD applies a rank-k update or downdate to a copy of A's cached
    factorization instead of factoring the modified matrix; A's own factor
    stays as it was.

    Args:
      A: sparse symmetric positive definite matrix of order n, given as for
        `solve` with ``solver="cholmod"``.
      C: dense (n, k).
      b: shape (n,) or (n, k2).
      downdate: use A - C C' (which must stay positive definite).
      lower: A is given by its lower triangle.

    Returns:
      ``(x, logdet)``: x with the shape of b, and ln det (A ± C C'), in the
      floating dtype of the inputs. x is differentiable in A's values, C and
      b to any order, logdet to first order in A's values and C (its second
      derivatives come out NaN).

    Example:
      >>> x, ld = quorlan.updown_solve(A, jnp.ones((2, 1)), b)    # A + 1 1'
    """
    return _called(_updown_plan, A, (C, b), (downdate, lower))


def _updown_plan(A, downdate, lower) -> _Plan:
    t, quiet = _checked_quietly(A, CHOLMOD.name, lower)
    return _Plan(_updown_solve, t, CHOLMOD.name, lower, dict(downdate=bool(downdate)), (), quiet)


def _updown_solve(m: Matrix, C, b, *, solver, downdate):
    _complex.refuse("updown_solve", m, C, b)
    m, dtype = with_result_dtype(m, C, b)
    if C.ndim != 2:
        raise ValueError(f"C must have shape (n, k), got {C.shape}")
    if C.shape[0] != m.n:
        raise ValueError(f"C has {C.shape[0]} rows but A has order {m.n}")
    C, b = C.astype(dtype), _matrix.rhs(b, m.n).astype(dtype)
    sign = -1.0 if downdate else 1.0

    def primal(_, rhs):
        return _ops.updown_solve(m.rows, m.cols, _working(m), C.astype(work_dtype()), rhs, downdate)[0]

    def matvec(x):
        return _matrix.matvec(m, x, symmetric=True) + sign * (C @ (C.T @ x))

    x = linear_solve(m, b, primal, symmetric=True, matvec=matvec)
    # The same operands as x's call, so that XLA computes both results in one call.
    ld = _updown_logdet_fn(m.n, bool(downdate))(m.rows, m.cols, m.values, C, jax.lax.stop_gradient(b))
    return x, ld
