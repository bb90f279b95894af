"""The Python API (quorlan.solve, logdet, inverse_entries) against dense NumPy results.

Dense solves, slogdet and inv are the references for values, central differences
of the dense formulas for gradients. The vmap tests also look at the lowered HLO:
a rule that fell back to a loop over single calls would still give the right
numbers.
"""

import re

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import quorlan
from conftest import coo, random_general, random_spd
from quorlan._solvers import LU_NAMES, NAMES
from quorlan._solvers import SOLVERS as INFO

# The CHOLMOD fixtures keep junk in the triangle the solver ignores, on purpose.
pytestmark = pytest.mark.filterwarnings("ignore::quorlan.AsymmetryWarning")

N = 8
SOLVERS = list(NAMES)
LU = list(LU_NAMES)


def target(op):
    return quorlan.target_name(op)


def calls(hlo, name):
    """Whether lowered text `hlo` calls custom-call target `name`."""
    return re.search(rf"@{name}\b|\"{name}\"", hlo) is not None


def mat(rows, cols, values, n=N):
    return quorlan.from_triplets(rows, cols, values, n)


def dense(rows, cols, values, n, solver):
    """The matrix the triplets stand for: duplicates summed; CHOLMOD mirrors the upper triangle."""
    rows, cols, values = np.asarray(rows), np.asarray(cols), np.asarray(values)
    a = np.zeros((n, n))
    keep = rows <= cols if INFO[solver].symmetric else np.ones(rows.size, bool)
    np.add.at(a, (rows[keep], cols[keep]), values[keep])
    if INFO[solver].symmetric:
        a = a + np.triu(a, 1).T
    return a


def spd_triplets(seed=0):
    """Upper triplets of an SPD matrix, with duplicated positions and junk below the diagonal.

    The junk is large, so a solver that did not ignore it would be far off; one junk
    entry mirrors an upper entry, the other sits where the upper triangle is empty.
    """
    a = random_spd(N, density=0.3, seed=seed)
    r, c, v = coo(a, upper=True)
    off = np.flatnonzero(r < c)[0]
    empty = next((i, j) for i in range(N) for j in range(i) if a[j, i] == 0)
    r = np.concatenate([r, [0, r[off], c[off], empty[0]]]).astype(np.int32)
    c = np.concatenate([c, [0, c[off], r[off], empty[1]]]).astype(np.int32)
    v = np.concatenate([v, [0.75, -0.25, 100.0, -100.0]])
    return r, c, v


def general_triplets(seed=0):
    """Every nonzero of a nonsymmetric matrix, plus two duplicated positions."""
    r, c, v = coo(random_general(N, density=0.3, seed=seed))
    r = np.concatenate([r, r[:2]]).astype(np.int32)
    c = np.concatenate([c, c[:2]]).astype(np.int32)
    v = np.concatenate([v, [0.5, -0.3]])
    return r, c, v


def triplets(solver, seed=0):
    return spd_triplets(seed) if INFO[solver].symmetric else general_triplets(seed)


def perturbed(values, count, seed=1):
    """`count` value arrays on one pattern, each a mild relative perturbation of `values`."""
    rng = np.random.default_rng(seed)
    return values * (1.0 + 0.2 * rng.uniform(-1, 1, (count, values.size)))


def permuted(solver, seed):
    """The same matrix as `triplets(solver)` with rows/columns renumbered: a new pattern, same length."""
    r, c, v = triplets(solver)
    p = np.random.default_rng(seed).permutation(N).astype(np.int32)
    pr, pc = p[r], p[c]
    if INFO[solver].symmetric:  # each triplet stays on its side of the diagonal
        swap = (pr > pc) != (r > c)
        pr, pc = np.where(swap, pc, pr), np.where(swap, pr, pc)
    return pr, pc, v


def rhs(shape, seed=2):
    return np.random.default_rng(seed).standard_normal(shape)


def reference_solve(rows, cols, values, b, solver, transpose):
    a = dense(rows, cols, values, N, solver)
    return np.linalg.solve(a.T if transpose and not INFO[solver].symmetric else a, b)


def numeric_grad(f, x, eps=1e-6):
    """Central differences of scalar NumPy function `f` at array `x`."""
    x = np.asarray(x, float)
    g = np.empty_like(x)
    for idx in np.ndindex(x.shape):
        e = np.zeros_like(x)
        e[idx] = eps
        g[idx] = (f(x + e) - f(x - e)) / (2 * eps)
    return g


def reference_loss_grads(r, c, v, b, w, solver, transpose):
    """Finite-difference gradients in (v, b) of sum(w * x) with x from the dense solve."""
    def loss(v, b):
        return np.sum(w * reference_solve(r, c, v, b, solver, transpose))
    return numeric_grad(lambda v: loss(v, b), v), numeric_grad(lambda b: loss(v, b), b)


def quorlan_loss(solver, transpose, w):
    return lambda r, c, v, b: jnp.sum(w * quorlan.solve(mat(r, c, v), b, solver=solver, transpose=transpose))


# (solver, transpose); CHOLMOD's transpose is ignored, so it appears once where values are checked.
KINDS = [("cholmod", False), ("klu", False), ("klu", True), ("umfpack", False), ("umfpack", True)]


def kind_id(kind):
    return kind[0] + ("-T" if kind[1] else "")


@pytest.fixture(params=SOLVERS)
def solver(request):
    return request.param


@pytest.fixture(params=KINDS, ids=kind_id)
def kind(request):
    return request.param


@pytest.fixture(params=[(N,), (N, 3)], ids=["vector", "matrix"])
def b_shape(request):
    return request.param


# ----------------------------------------------------------------------------
# Values
# ----------------------------------------------------------------------------

@pytest.mark.parametrize("kind", KINDS + [("cholmod", True)], ids=kind_id)
def test_solve_matches_dense(kind, b_shape):
    solver, transpose = kind
    r, c, v = triplets(solver)
    b = rhs(b_shape)
    x = quorlan.solve(mat(r, c, v), b, solver=solver, transpose=transpose)
    assert x.shape == b.shape and x.dtype == jnp.float64
    np.testing.assert_allclose(x, reference_solve(r, c, v, b, solver, transpose), rtol=1e-10, atol=1e-12)


def test_solve_under_jit(kind):
    solver, transpose = kind
    r, c, v = triplets(solver)
    b = rhs((N, 2))
    fn = jax.jit(lambda v, b: quorlan.solve(mat(r, c, v), b, solver=solver, transpose=transpose))
    for values in perturbed(v, 2):  # a second value array through the same compiled program
        np.testing.assert_allclose(fn(values, b), reference_solve(r, c, values, b, solver, transpose),
                                   rtol=1e-10, atol=1e-12)


def test_solve_accepts_other_integer_and_array_types():
    r, c, v = triplets("klu")
    b = rhs((N,))
    x = quorlan.solve(quorlan.from_triplets(r.astype(np.int64).tolist(), c.astype(np.int64), list(v), N), b.tolist(),
                      solver="klu")
    np.testing.assert_allclose(x, reference_solve(r, c, v, b, "klu", False), rtol=1e-10)


def test_logdet_matches_slogdet(solver):
    r, c, v = triplets(solver)
    expected = np.linalg.slogdet(dense(r, c, v, N, solver))[1]
    np.testing.assert_allclose(quorlan.logdet(mat(r, c, v), solver=solver), expected, rtol=1e-12)
    np.testing.assert_allclose(jax.jit(lambda v: quorlan.logdet(mat(r, c, v), solver=solver))(v),
                               expected, rtol=1e-12)


@pytest.mark.parametrize("solver", LU)
def test_lu_logdet_of_negative_determinant_is_log_abs(solver):
    r, c, v = triplets(solver)
    v = np.where(r == r[0], -v, v)  # negating one row flips the sign of det
    sign, expected = np.linalg.slogdet(dense(r, c, v, N, solver))
    assert sign == -np.linalg.slogdet(dense(*triplets(solver), N, solver))[0]
    np.testing.assert_allclose(quorlan.logdet(mat(r, c, v), solver=solver), expected, rtol=1e-12)


def test_inverse_entries_match_inv():
    r, c, v = triplets("cholmod")
    inv = np.linalg.inv(dense(r, c, v, N, "cholmod"))
    z = np.asarray(quorlan.inverse_entries(mat(r, c, v)).data)
    upper = r <= c
    np.testing.assert_allclose(z[upper], inv[r[upper], c[upper]], rtol=1e-10, atol=1e-14)


# ----------------------------------------------------------------------------
# Gradients
# ----------------------------------------------------------------------------

def test_solve_gradients_match_finite_differences(kind, b_shape):
    solver, transpose = kind
    r, c, v = triplets(solver)
    b, w = rhs(b_shape), rhs(b_shape, seed=3)
    gv, gb = jax.jit(jax.grad(quorlan_loss(solver, transpose, w), argnums=(2, 3)))(r, c, v, b)
    want_v, want_b = reference_loss_grads(r, c, v, b, w, solver, transpose)
    np.testing.assert_allclose(gv, want_v, rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(gb, want_b, rtol=1e-6, atol=1e-9)


def test_cholmod_gradient_ignores_lower_triplets_and_is_equal_over_duplicates():
    r, c, v = triplets("cholmod")
    w = rhs((N,), seed=3)
    g = np.asarray(jax.grad(lambda v: w @ quorlan.solve(mat(r, c, v), rhs((N,))))(v))
    assert np.all(g[r > c] == 0.0)
    # The fixture repeats (0, 0) and an off-diagonal upper position at indices -4, -3.
    for extra in (-4, -3):
        same = np.flatnonzero((r == r[extra]) & (c == c[extra]))
        assert same.size == 2
        np.testing.assert_allclose(g[same[0]], g[same[1]], rtol=1e-13)


@pytest.mark.parametrize("solver", LU)
def test_lu_gradient_equal_over_duplicates(solver):
    r, c, v = triplets(solver)
    g = np.asarray(jax.grad(lambda v: jnp.sum(quorlan.solve(mat(r, c, v), rhs((N,)), solver=solver)))(v))
    for extra in (-2, -1):
        same = np.flatnonzero((r == r[extra]) & (c == c[extra]))
        np.testing.assert_allclose(g[same[0]], g[same[1]], rtol=1e-13)


def logdet_weights(r, c):
    """d ln det / d value divided by A^-1 at its position: an off-diagonal value enters A twice."""
    return np.where(r < c, 2.0, np.where(r == c, 1.0, 0.0))


def test_cholmod_logdet_gradient():
    r, c, v = triplets("cholmod")
    g = np.asarray(jax.grad(lambda v: quorlan.logdet(mat(r, c, v)))(v))
    numeric = numeric_grad(lambda v: np.linalg.slogdet(dense(r, c, v, N, "cholmod"))[1], v)
    np.testing.assert_allclose(g, numeric, rtol=1e-6, atol=1e-9)
    inv = np.linalg.inv(dense(r, c, v, N, "cholmod"))
    closed = logdet_weights(r, c) * inv[r, c]
    np.testing.assert_allclose(g, closed, rtol=1e-10, atol=1e-14)
    np.testing.assert_allclose(jax.jit(jax.grad(lambda v: 3.0 * quorlan.logdet(mat(r, c, v))))(v), 3.0 * closed,
                               rtol=1e-10, atol=1e-14)


def test_gaussian_process_negative_log_likelihood_gradient():
    r, c, v = triplets("cholmod")
    y = rhs((N,), seed=4)

    def nll(v, y):
        return 0.5 * y @ quorlan.solve(mat(r, c, v), y) + 0.5 * quorlan.logdet(mat(r, c, v))

    def dense_nll(v):
        a = dense(r, c, v, N, "cholmod")
        return 0.5 * y @ np.linalg.solve(a, y) + 0.5 * np.linalg.slogdet(a)[1]

    np.testing.assert_allclose(nll(v, y), dense_nll(v), rtol=1e-12)
    gv, gy = jax.jit(jax.grad(nll, argnums=(0, 1)))(v, y)
    np.testing.assert_allclose(gv, numeric_grad(dense_nll, v), rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(gy, np.linalg.solve(dense(r, c, v, N, "cholmod"), y), rtol=1e-10)


# ----------------------------------------------------------------------------
# vmap
# ----------------------------------------------------------------------------

B = 3

# name -> ((rows, cols, values, b) in_axes, per-element shape of b)
MAPPINGS = {
    "values_b": ((None, None, 0, 0), (N,)),
    "values_b_cols": ((None, None, 0, 0), (N, 3)),
    "values": ((None, None, 0, None), (N, 3)),
    "b": ((None, None, None, 0), (N,)),
    "b_cols": ((None, None, None, 0), (N, 3)),
    "pattern_values_b": ((0, 0, 0, 0), (N,)),
    # One index array mapped alone (LU only: renumbering just rows or columns keeps a general
    # matrix nonsingular, but moves CHOLMOD triplets across the diagonal).
    "rows_values_b": ((0, None, 0, 0), (N,)),
    "cols_b": ((None, 0, None, 0), (N,)),
}


def vmap_cases(plain, transposed, lu_only=()):
    """(solver, transpose, mapping): every solver over `plain`, the LU solvers over the rest."""
    cases = ([(s, False, m) for s in SOLVERS for m in plain if m not in lu_only]
             + [(s, False, m) for s in LU for m in lu_only]
             + [(s, True, m) for s in LU for m in transposed])
    return [pytest.param(*case, id=f"{kind_id(case[:2])}-{case[2]}") for case in cases]


def stacked_patterns(solver):
    pats = [permuted(solver, seed) for seed in range(B)]
    return np.stack([p[0] for p in pats]), np.stack([p[1] for p in pats])


def batch(solver, mapping):
    """in_axes and arguments for vmap: mapped ones carry a leading batch of B."""
    in_axes, b_shape = MAPPINGS[mapping]
    r, c, v = triplets(solver)
    if in_axes[0] == 0 and in_axes[1] == 0:
        r, c = stacked_patterns(solver)
    elif in_axes[0] == 0 or in_axes[1] == 0:
        renumber = [np.random.default_rng(seed).permutation(N).astype(np.int32) for seed in range(B)]
        if in_axes[0] == 0:
            r = np.stack([p[r] for p in renumber])
        else:
            c = np.stack([p[c] for p in renumber])
    if in_axes[2] == 0:
        v = perturbed(v, B)
    b = rhs((B,) + b_shape if in_axes[3] == 0 else b_shape)
    return in_axes, (r, c, v, b)


def element(args, in_axes, i):
    return [a[i] if ax == 0 else a for a, ax in zip(args, in_axes)]


@pytest.mark.parametrize("solver, transpose, mapping",
                         vmap_cases(MAPPINGS, ["values_b_cols", "b_cols", "pattern_values_b"],
                                    lu_only=["rows_values_b", "cols_b"]))
def test_vmapped_solve_matches_dense(solver, transpose, mapping):
    in_axes, args = batch(solver, mapping)
    fn = jax.vmap(lambda r, c, v, b: quorlan.solve(mat(r, c, v), b, solver=solver, transpose=transpose), in_axes)
    x = fn(*args)
    assert x.shape == (B,) + MAPPINGS[mapping][1]
    for i in range(B):
        np.testing.assert_allclose(x[i], reference_solve(*element(args, in_axes, i), solver, transpose),
                                   rtol=1e-10, atol=1e-12)


def test_vmap_over_inner_axis_of_b(solver):
    # vmap hands the rule b with the batch moved to the front; the columns must not get mixed up.
    r, c, v = triplets(solver)
    b = rhs((N, B, 2))
    x = jax.vmap(lambda b: quorlan.solve(mat(r, c, v), b, solver=solver), in_axes=1)(b)
    for i in range(B):
        np.testing.assert_allclose(x[i], reference_solve(r, c, v, b[:, i], solver, False), rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("mapping, batched", [("values_b", True), ("values", True),
                                              ("b_cols", False), ("pattern_values_b", False)])
def test_vmapped_solve_lowers_to_expected_target(solver, mapping, batched):
    in_axes, args = batch(solver, mapping)
    fn = jax.vmap(lambda r, c, v, b: quorlan.solve(mat(r, c, v), b, solver=solver), in_axes)
    hlo = jax.jit(fn).lower(*args).as_text()
    single, many = target(INFO[solver].prefix + "solve_pairs_f64"), target(INFO[solver].prefix + "solve_pairs_batched_f64")
    assert calls(hlo, many) == batched
    assert calls(hlo, single) != batched


def test_nested_vmap_is_one_batched_call(solver):
    r, c, v = triplets(solver)
    vs = perturbed(v, 2 * B).reshape(2, B, -1)
    fn = jax.vmap(jax.vmap(lambda v, b: quorlan.solve(mat(r, c, v), b, solver=solver), (0, None)), (0, 0))
    hlo = jax.jit(fn).lower(vs, rhs((2, N))).as_text()
    assert hlo.count("stablehlo.custom_call") == 1 and calls(hlo, target(INFO[solver].prefix + "solve_pairs_batched_f64"))
    logdets = jax.vmap(jax.vmap(lambda v: quorlan.logdet(mat(r, c, v), solver=solver)))
    assert jax.jit(logdets).lower(vs).as_text().count("stablehlo.custom_call") == 1


@pytest.mark.parametrize("mapping", ["values", "pattern_values", "pattern"])
def test_vmapped_logdet(solver, mapping):
    r, c, v = triplets(solver)
    if mapping != "values":
        r, c = stacked_patterns(solver)
    if mapping != "pattern":
        v = perturbed(v, B)
    in_axes = (None if mapping == "values" else 0,) * 2 + (None if mapping == "pattern" else 0,)
    fn = jax.vmap(lambda r, c, v: quorlan.logdet(mat(r, c, v), solver=solver), in_axes)
    out = fn(r, c, v)
    for i in range(B):
        a = dense(*element((r, c, v), in_axes, i), N, solver)
        np.testing.assert_allclose(out[i], np.linalg.slogdet(a)[1], rtol=1e-12)
    hlo = jax.jit(fn).lower(r, c, v).as_text()
    many = target(INFO[solver].prefix + "logdet_pairs_batched_f64")
    assert calls(hlo, many) == (mapping == "values")


def test_nested_vmap(solver):
    r, c, v = triplets(solver)
    vs = perturbed(v, 2 * B).reshape(2, B, -1)
    bs = rhs((2, B, N))
    solve = lambda v, b: quorlan.solve(mat(r, c, v), b, solver=solver)  # noqa: E731
    x = jax.jit(jax.vmap(jax.vmap(solve)))(vs, bs)
    # The inner map over b alone, inside an outer one over values.
    y = jax.vmap(jax.vmap(solve, (None, 0)), (0, None))(vs[:, 0], bs[0])
    # The inner map over values, inside an outer one over patterns.
    pr, pc = stacked_patterns(solver)
    z = jax.vmap(jax.vmap(lambda r, c, v: quorlan.solve(mat(r, c, v), bs[0, 0], solver=solver), (None, None, 0)),
                 (0, 0, None))(pr, pc, vs[0])
    for i in range(2):
        for j in range(B):
            np.testing.assert_allclose(x[i, j], reference_solve(r, c, vs[i, j], bs[i, j], solver, False),
                                       rtol=1e-10, atol=1e-12)
            np.testing.assert_allclose(y[i, j], reference_solve(r, c, vs[i, 0], bs[0, j], solver, False),
                                       rtol=1e-10, atol=1e-12)
    for i in range(B):
        for j in range(B):
            np.testing.assert_allclose(z[i, j], reference_solve(pr[i], pc[i], vs[0, j], bs[0, 0], solver, False),
                                       rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("solver, transpose, mapping",
                         vmap_cases(["values_b_cols", "b", "pattern_values_b"], ["values_b_cols"]))
def test_vmap_of_grad(solver, transpose, mapping):
    in_axes, args = batch(solver, mapping)
    w = rhs(MAPPINGS[mapping][1], seed=7)
    gv, gb = jax.jit(jax.vmap(jax.grad(quorlan_loss(solver, transpose, w), argnums=(2, 3)), in_axes))(*args)
    assert gv.shape == (B, args[2].shape[-1]) and gb.shape == (B,) + MAPPINGS[mapping][1]
    for i in range(B):
        want_v, want_b = reference_loss_grads(*element(args, in_axes, i), w, solver, transpose)
        np.testing.assert_allclose(gv[i], want_v, rtol=1e-6, atol=1e-9)
        np.testing.assert_allclose(gb[i], want_b, rtol=1e-6, atol=1e-9)


@pytest.mark.parametrize("solver, transpose, mapping",
                         vmap_cases(["values_b", "values", "b", "pattern_values_b"], ["values_b", "b"]))
def test_grad_of_vmapped_sum(solver, transpose, mapping):
    in_axes, (r, c, v, b) = batch(solver, mapping)
    w = rhs(MAPPINGS[mapping][1], seed=8)
    f = jax.vmap(quorlan_loss(solver, transpose, w), in_axes)
    gv, gb = jax.jit(jax.grad(lambda v, b: jnp.sum(f(r, c, v, b)), argnums=(0, 1)))(v, b)
    parts = [reference_loss_grads(*element((r, c, v, b), in_axes, i), w, solver, transpose) for i in range(B)]
    for got, k in ((gv, 0), (gb, 1)):
        want = np.stack([p[k] for p in parts])
        # An unmapped argument collects the gradient of every element.
        want = want if in_axes[2 + k] == 0 else want.sum(0)
        np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-9)


def test_vmap_of_logdet_gradient():
    r, c, v = triplets("cholmod")
    vs = perturbed(v, B)
    grads = jax.vmap(jax.grad(lambda v: quorlan.logdet(mat(r, c, v))))(vs)
    for i in range(B):
        inv = np.linalg.inv(dense(r, c, vs[i], N, "cholmod"))
        np.testing.assert_allclose(grads[i], logdet_weights(r, c) * inv[r, c], rtol=1e-10, atol=1e-14)


# ----------------------------------------------------------------------------
# Errors
# ----------------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda r, c, v: quorlan.solve(mat(r, c, v), np.ones(N), solver="lapack"),
    lambda r, c, v: quorlan.logdet(mat(r, c, v), solver="CHOLMOD"),
])
def test_unknown_solver(call):
    with pytest.raises(ValueError, match="solver must be one of"):
        call(*triplets("cholmod"))


@pytest.mark.parametrize("shape", [(), (N, 2, 2)])
def test_b_of_wrong_rank(shape):
    with pytest.raises(ValueError, match="shape"):
        quorlan.solve(mat(*triplets("cholmod")), np.ones(shape))


def not_spd():
    r, c, v = coo(np.array([[1.0, 2.0], [2.0, 1.0]]), upper=True)
    return r, c, v


@pytest.mark.parametrize("call", [
    lambda r, c, v: quorlan.solve(mat(r, c, v, 2), np.ones(2)),
    lambda r, c, v: quorlan.logdet(mat(r, c, v, 2)),
    lambda r, c, v: jax.jit(quorlan.solve)(mat(r, c, v, 2), np.ones(2)),
    lambda r, c, v: jax.vmap(lambda v: quorlan.solve(mat(r, c, v, 2), np.ones(2)))(np.stack([[2.0, 0.0, 2.0], v])),
    lambda r, c, v: jax.vmap(lambda v: quorlan.logdet(mat(r, c, v, 2)))(np.stack([[2.0, 0.0, 2.0], v])),
], ids=["solve", "logdet", "jit", "vmap_solve", "vmap_logdet"])
def test_not_positive_definite(call):
    with pytest.raises(jax.errors.JaxRuntimeError) as info:
        jax.block_until_ready(call(*not_spd()))
    assert str(info.value).startswith("INTERNAL: quorlan: matrix is not positive definite")


@pytest.mark.parametrize("solver", LU)
@pytest.mark.parametrize("op", ["solve", "logdet"])
def test_singular_lu(solver, op):
    r, c, v = coo(np.array([[1.0, 1.0], [1.0, 1.0]]))
    with pytest.raises(jax.errors.JaxRuntimeError, match=f"^INTERNAL: quorlan\\({solver}\\)"):
        if op == "solve":
            jax.block_until_ready(quorlan.solve(mat(r, c, v, 2), np.ones(2), solver=solver))
        else:
            jax.block_until_ready(quorlan.logdet(mat(r, c, v, 2), solver=solver))


@pytest.mark.parametrize("solver", LU)
def test_lu_logdet_gradient_is_refused_with_a_clear_message(solver):
    r, c, v = triplets(solver)
    message = f"quorlan: the gradient of logdet needs solver='cholmod', not '{solver}'"
    with pytest.raises(NotImplementedError, match=message):
        jax.grad(lambda values: quorlan.logdet(mat(r, c, values), solver=solver))(v)
