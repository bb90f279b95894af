"""Shared helpers: calling the custom-call targets through JAX, and test matrices."""

import itertools

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import quorlan  # noqa: E402  (registers the targets)
import quorlan_cpp  # noqa: E402
from quorlan._solvers import SOLVERS as SOLVER_INFO  # noqa: E402

INVALID = "INVALID_ARGUMENT"
INTERNAL = "INTERNAL"


def ffi(op, result_shapes, *operands, **attributes):
    """Runs target `op` once under jax.jit; integer attributes become int64."""
    attrs = {k: (np.asarray(v, np.int64) if isinstance(v, (list, tuple, np.ndarray)) else np.int64(v))
             for k, v in attributes.items()}
    call = jax.ffi.ffi_call(quorlan.target_name(op), result_shapes)
    out = jax.jit(lambda *xs: call(*xs, **attrs))(*operands)
    return jax.tree_util.tree_map(np.asarray, out)


def raw_call(op, result_shapes, *operands, effect=False, **attributes):
    """Runs target `op` under jax.jit with the attributes exactly as given (no int64 conversion).

    XLA drops a call whose results have no elements unless it has side effects:
    `effect=True` keeps such a call, so that it reaches the handler.
    """
    call = jax.ffi.ffi_call(quorlan.target_name(op), result_shapes, has_side_effect=effect)
    return np.asarray(jax.jit(lambda *xs: call(*xs, **attributes))(*operands))


def f64(shape):
    return jax.ShapeDtypeStruct(tuple(shape), jnp.float64)


def i64(shape):
    return jax.ShapeDtypeStruct(tuple(shape), jnp.int64)


def expect_error(code, message, fn, *args, **kwargs):
    """`fn` must fail with FFI error `code` and exactly `message`."""
    with pytest.raises(jax.errors.JaxRuntimeError) as info:
        jax.block_until_ready(fn(*args, **kwargs))
    assert str(info.value) == f"{code}: {message}"


def coo(matrix, upper=False):
    """(Ai int32, Aj int32, Ax float64) of a dense or sparse matrix's nonzeros."""
    m = sp.coo_matrix(matrix)
    keep = m.row <= m.col if upper else np.ones(m.nnz, bool)
    return (m.row[keep].astype(np.int32), m.col[keep].astype(np.int32), m.data[keep].astype(np.float64))


def random_spd(n, density=0.2, seed=0):
    """A dense symmetric positive definite matrix with a random sparse pattern."""
    rng = np.random.default_rng(seed)
    m = sp.random(n, n, density=density, random_state=rng).toarray()
    return m + m.T + n * np.eye(n)


def fresh_spd(n, density=0.3):
    """An SPD matrix whose values no other call has presented, so its first use must factor.

    The caches are process-wide; random seeds keep tests independent of each other.
    """
    rng = np.random.default_rng()
    return random_spd(n, density=density, seed=int(rng.integers(2**31))) + np.diag(rng.random(n))


def random_general(n, density=0.3, seed=0):
    """A dense nonsingular unsymmetric matrix with a random sparse pattern and weak diagonal."""
    rng = np.random.default_rng(seed)
    m = sp.random(n, n, density=density, random_state=rng).toarray()
    perm = rng.permutation(n)
    return m + np.eye(n)[perm] * (1.0 + rng.random(n))


def poisson_2d(k):
    """The 5-point Laplacian on a k x k grid (order k*k), symmetric positive definite."""
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    eye = sp.identity(k)
    return (sp.kron(t, eye) + sp.kron(eye, t)).tocsc()


@pytest.fixture(params=[0, 2], ids=["simplicial", "supernodal"])
def factor_kind(request):
    """Runs a test with simplicial and with supernodal CHOLMOD factors."""
    # The setting reaches only patterns analysed after it, hence the clears.
    quorlan_cpp.set_supernodal(request.param)
    quorlan_cpp.clear_cache()
    yield request.param
    quorlan_cpp.set_supernodal(1)
    quorlan_cpp.clear_cache()


@pytest.fixture
def factor_count():
    """Reads the process-wide factorization counter relative to the test's start."""
    start = quorlan_cpp.factorization_count()
    return lambda: quorlan_cpp.factorization_count() - start


_salt = itertools.count(1)


def fresh_triplets(ai, aj, ax):
    """The triplets with explicit zeros appended at (0, 0): a pattern this process has not seen.

    Caches are process-wide, so cache tests need patterns no other test has used.
    (0, 0) must already be a structural nonzero.
    """
    k = 3 + next(_salt)
    return (np.concatenate([ai, np.zeros(k, np.int32)]), np.concatenate([aj, np.zeros(k, np.int32)]),
            np.concatenate([ax, np.zeros(k)]))


class Solver:
    """A solver as the tests see it: the package's entry for it plus what only the tests need.

    `info` is the package's `SolverInfo`; `ops` prefixes the target names, `prefix` every
    message, `stale` names a token its registry does not hold. `factor_failed` is the message
    (after the prefix) of a singular matrix refused by the numeric factorization (for CHOLMOD,
    which names the failing column, that of diag(1, 0, 1)). `flags` are solve attribute values
    worth trying: every CHOLMOD mode, or transpose flags (any non-zero one means A').
    """

    def __init__(self, name, prefix, stale, set_cache_size, default_cache_size, factor_failed, flags):
        self.info = SOLVER_INFO[name]
        self.name, self.ops, self.prefix, self.stale = name, self.info.prefix, prefix, stale
        self.set_cache_size, self.default_cache_size = set_cache_size, default_cache_size
        self.factor_failed, self.flags = factor_failed, tuple(flags)

    def call(self, op, result_shapes, *operands, **attributes):
        return ffi(self.ops + op, result_shapes, *operands, **attributes)

    def flag(self, value=0):
        return {self.info.solve_attribute: value}

    def triplets(self, a):
        """The triplets of dense `a` the solver is given (the upper triangle for a symmetric one)."""
        return coo(a, upper=self.info.symmetric)

    def matrix(self, n, seed):
        """A well-conditioned test matrix of order n for this solver."""
        if self.info.symmetric:
            return random_spd(n, density=0.4, seed=seed)
        return random_general(n, seed=seed) + 2.0 * np.eye(n)

    def fresh(self, a):
        """The solver's triplets of `a` with a pattern no other test has used."""
        return fresh_triplets(*self.triplets(a))

    def system(self, a, flag):
        """The dense matrix a token solve with solve attribute `flag` inverts, or None (a CHOLMOD
        mode other than 0 solves with a factor, not with A)."""
        if self.info.symmetric:
            return a if flag == 0 else None
        return a.T if flag else a

    def __repr__(self):
        return self.name


CHOLMOD = Solver("cholmod", "quorlan: ", "stale factor token (factor cleared)", quorlan_cpp.set_num_cache_size, 8,
                 "matrix is not positive definite (failure at column 1)", range(9))
KLU = Solver("klu", "quorlan(klu): ", "stale factor token (slot cleared)", quorlan_cpp.set_lu_cache_size, 32,
             "klu_factor failed (status 1; matrix may be singular)", (0, 1, 7, -5))
UMFPACK = Solver("umfpack", "quorlan(umfpack): ", "stale factor token (slot cleared)", quorlan_cpp.set_umf_cache_size,
                 32, "umfpack_dl_numeric failed (status 1; matrix is singular)", (0, 1, 7, -5))
LU_SOLVERS = [KLU, UMFPACK]
ALL_SOLVERS = [CHOLMOD, KLU, UMFPACK]


@pytest.fixture(params=LU_SOLVERS, ids=repr)
def lu(request):
    """Each sparse LU solver in turn."""
    return request.param


@pytest.fixture(params=ALL_SOLVERS, ids=repr)
def solver(request):
    """Each of the three solvers in turn."""
    return request.param


@pytest.fixture
def cache_size(solver):
    """Sets the numeric-cache capacity of `solver` for one test and restores the default after."""
    yield solver.set_cache_size
    solver.set_cache_size(solver.default_cache_size)
