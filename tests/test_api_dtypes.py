"""float32 in, float32 out: with jax_enable_x64 on, and with it off (JAX's default).

The work is float64 inside either way, so float32 results agree with float64
NumPy references to float32 rounding. x64 is process-wide and conftest turns
it on, so the x64-off cases run once in a fresh interpreter that gets the
matrices as JSON and hands back every result with its dtype.
"""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import quorlan
from conftest import coo, random_general, random_spd
from dtype_cases import cases

N = 5
SPD = random_spd(N, density=0.4, seed=1)
GENERAL = random_general(N, density=0.4, seed=2)
B = np.random.default_rng(3).standard_normal(N)
C = 0.3 * np.random.default_rng(4).standard_normal((N, 2))
UPPER, FULL = coo(SPD, upper=True), coo(GENERAL)


def references():
    a, g = SPD, GENERAL
    inv = np.linalg.inv(a)
    r, c, _ = UPPER
    return {
        "solve-cholmod": np.linalg.solve(a, B),
        "solve-klu-T": np.linalg.solve(g.T, B),
        "solve-umfpack": np.linalg.solve(g, B),
        "logdet-cholmod": np.linalg.slogdet(a)[1],
        "logdet-klu": np.linalg.slogdet(g)[1],
        "inverse_entries": inv[r, c],
        "grad-logdet": np.where(r == c, 1.0, 2.0) * inv[r, c],
        "grad-solve-b": np.linalg.solve(g.T, np.ones(N)),
        "jvp-solve": -np.linalg.solve(a, B),  # d/dt (t A)^-1 b at t = 1
        "vmap-solve": np.stack([np.linalg.solve(a, B), np.linalg.solve(2 * a, B)]),
        "vmap-logdet": np.array([np.linalg.slogdet(a)[1], np.linalg.slogdet(2 * a)[1]]),
        "factor-solve": np.linalg.solve(a, B),
        "factor-logdet": np.linalg.slogdet(a)[1],
        "factor-batch": np.array([np.linalg.slogdet(a)[1], np.linalg.slogdet(2 * a)[1]]),
        "factor-held": np.array([np.linalg.slogdet(3 * a)[1], 1.0, 0.0]),
        "lu-factor-solve": np.linalg.solve(g.T, B),
        "updown-x": np.linalg.solve(a + C @ C.T, B),
        "updown-logdet": np.linalg.slogdet(a - C @ C.T)[1],
    }


CHILD = textwrap.dedent("""
    import json, sys
    import numpy as np, jax, jax.numpy as jnp
    import quorlan
    from dtype_cases import cases, failures, message
    data = json.load(sys.stdin)
    assert not jax.config.jax_enable_x64
    def result(y):
        return str(y.dtype), np.asarray(y, float).tolist()
    out = {name: result(jnp.asarray(fn())) for name, fn in cases(data["upper"], data["full"], data["b"], data["c"]).items()}
    out["errors"] = {name: message(fn) for name, fn in failures().items()}
    print(json.dumps(out))
""")


@pytest.fixture(scope="module")
def without_x64():
    here = Path(__file__).resolve().parent
    data = {"upper": [x.tolist() for x in UPPER], "full": [x.tolist() for x in FULL], "b": B.tolist(),
            "c": C.tolist()}
    env = {**os.environ, "JAX_ENABLE_X64": "0", "PYTHONPATH": os.pathsep.join([str(here), str(here.parent)])}
    done = subprocess.run([sys.executable, "-c", CHILD], cwd=here, input=json.dumps(data), capture_output=True,
                          text=True, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


NAMES = list(references())


@pytest.mark.parametrize("name", NAMES)
def test_float32_with_x64_off(without_x64, name):
    dtype, values = without_x64[name]
    assert dtype == "float32"
    np.testing.assert_allclose(values, references()[name], rtol=2e-5, atol=2e-5)


def test_errors_pass_through_the_float32_targets(without_x64):
    errors = without_x64["errors"]
    assert errors["not-positive-definite"].startswith("INTERNAL: quorlan: matrix is not positive definite")
    assert errors["stale-token"] == "INVALID_ARGUMENT: quorlan: stale factor token (factor cleared)"


@pytest.mark.parametrize("name", NAMES)
def test_float32_in_float32_out_with_x64_on(name):
    out = cases(UPPER, FULL, B, C)[name]()
    assert out.dtype == jnp.float32
    np.testing.assert_allclose(out, references()[name], rtol=2e-5, atol=2e-5)


def test_mixed_dtypes_promote():
    a = quorlan.from_triplets(*UPPER[:2], jnp.asarray(UPPER[2], jnp.float32), N)
    assert quorlan.solve(a, jnp.asarray(B)).dtype == jnp.float64
    assert quorlan.solve(a, jnp.asarray(B, jnp.float32)).dtype == jnp.float32
    assert quorlan.solve(a, np.arange(N)).dtype == jnp.float32  # integer b takes A's dtype
