"""Batched calls partitioned along the batch: one device here, several in child processes.

JAX fixes its device count when it starts, so the multi-device checks run in
children: tests/devices/four_devices.py under pytest with four host devices,
and two copies of tests/devices/two_processes.py joined by jax.distributed on
127.0.0.1. Each child is bounded by a timeout.
"""

import os
import socket
import subprocess
import sys
from pathlib import Path

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import quorlan
from conftest import coo, random_spd
from quorlan._sharding import batch_partitioned, batched_ffi_call

ROOT = Path(__file__).resolve().parent.parent
DEVICES = ROOT / "tests" / "devices"
TIMEOUT = 600  # seconds per child; they take a few seconds on an idle machine


def child_env(**extra):
    """The environment of a child: this source tree first on the path, no inherited XLA flags."""
    env = {k: v for k, v in os.environ.items() if k != "XLA_FLAGS"}
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT)] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    env["JAX_PLATFORMS"] = "cpu"
    env.update(extra)
    return env


def test_on_four_host_devices():
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(DEVICES / "four_devices.py")],
        cwd=ROOT, env=child_env(XLA_FLAGS="--xla_force_host_platform_device_count=4"),
        capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 0, done.stdout[-6000:] + done.stderr[-3000:]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def host_name_resolves():
    try:
        socket.gethostbyname(socket.gethostname())
        return True
    except OSError:
        return False


# JAX's CPU collectives (gloo) look up this host's own name when a process joins.
@pytest.mark.skipif(not host_name_resolves(), reason="this host's name does not resolve; jax.distributed on CPU needs it")
def test_two_processes_each_solve_their_own_shards():
    port = free_port()
    procs = [subprocess.Popen([sys.executable, str(DEVICES / "two_processes.py"), str(port), str(i)],
                              cwd=ROOT, env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for i in range(2)]
    outputs = []
    try:
        for p in procs:
            outputs.append(p.communicate(timeout=TIMEOUT))
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.communicate()
    for p, (out, err) in zip(procs, outputs):
        # 3 solvers x 3 programs x 2 addressable shards
        assert p.returncode == 0 and out.split() == ["ok", "18"], out + err[-3000:]


# ----------------------------------------------------------------------------
# One device
# ----------------------------------------------------------------------------

def scaled(shared, x):
    """A batched function for the tests: item i of x times the shared matrix."""
    return x @ shared


def test_one_device_calls_the_function_as_it_is():
    s, x = np.arange(6.0).reshape(2, 3), np.arange(8.0).reshape(4, 2)
    fn = jax.jit(batch_partitioned(scaled, 1))
    np.testing.assert_array_equal(fn(s, x), x @ s)
    hlo = fn.lower(s, x).as_text()
    assert "CustomSPMDPartitioning" not in hlo


@pytest.mark.parametrize("in_axes", [(None, 0), (None, 1), (0, 0), (0, None)])
def test_a_further_vmap(in_axes):
    rng = np.random.default_rng(0)
    s = rng.standard_normal((3, 2, 3) if in_axes[0] == 0 else (2, 3))
    x = rng.standard_normal({(None, 0): (3, 4, 2), (None, 1): (4, 3, 2), (0, 0): (3, 4, 2), (0, None): (4, 2)}[in_axes])
    sizes = []

    def recording(shared, x):
        sizes.append(x.shape[0])
        return scaled(shared, x)

    fn = jax.vmap(batch_partitioned(recording, 1), in_axes)
    got = fn(s, x)
    item = lambda a, ax, i: a if ax is None else np.take(a, i, axis=ax)  # noqa: E731
    want = np.stack([item(x, in_axes[1], i) @ item(s, in_axes[0], i) for i in range(3)])
    np.testing.assert_allclose(got, want, rtol=1e-14)
    # A new axis over the batched operand only joins the batch of one call; with the shared
    # operand mapped too, the function is vmapped over the new axis and sees one element's batch.
    assert sizes[-1] == (4 if in_axes[0] == 0 else 12)


def test_batched_ffi_call_keeps_array_attributes_apart():
    # Two chained calls that differ only in the contents of "mode_chain" must not share a cached call.
    a = random_spd(6, seed=3)
    r, c, v = coo(a, upper=True)
    vs, b = np.stack([v, 2 * v]), np.random.default_rng(1).standard_normal((2, 6))
    target = quorlan.target_name("factor_solve_batched_f64")
    shapes = [jax.ShapeDtypeStruct(b.shape, jnp.float64)]

    def chain(modes):
        return batched_ffi_call(target, shapes, [r, c], [vs, b], mode_chain=np.array(modes, np.int64),
                                chain_lens=np.array([len(modes)], np.int64), want_logdet=np.int64(0),
                                n=np.int64(6))[0]

    full = jax.jit(lambda: chain([0]))()
    # P' (L' \ (D \ (L \ (P b)))) is the full solve, step by step
    steps = jax.jit(lambda: chain([7, 4, 6, 5, 8]))()
    identity = jax.jit(lambda: chain([7, 8]))()
    want = np.stack([np.linalg.solve(a, b[0]), np.linalg.solve(2 * a, b[1])])
    np.testing.assert_allclose(full, want, rtol=1e-10)
    np.testing.assert_allclose(steps, want, rtol=1e-10)
    np.testing.assert_allclose(identity, b, rtol=1e-14)
