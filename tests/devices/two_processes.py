"""One of two processes that share a batch through jax.distributed, two host devices each.

Usage: two_processes.py PORT PROCESS_ID. test_sharding.py starts both with a
coordinator on 127.0.0.1:PORT. Each process makes only the items of its own
devices (an item is a function of its index alone), runs the same jitted
vmapped solves and log-determinants over the four global devices, and checks
its addressable shards against dense solves; the compiled program must hold
no collective, so no item crossed a process boundary. Prints "ok" and the
number of shards checked.
"""

import os
import re
import sys

os.environ["XLA_FLAGS"] = "--xla_force_host_platform_device_count=2"

import jax  # noqa: E402

jax.config.update("jax_enable_x64", True)
port, process_id = sys.argv[1], int(sys.argv[2])
jax.distributed.initialize(coordinator_address=f"127.0.0.1:{port}", num_processes=2, process_id=process_id,
                           initialization_timeout=60)

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from jax.sharding import Mesh, NamedSharding, PartitionSpec as P  # noqa: E402

import quorlan  # noqa: E402
from quorlan._solvers import NAMES  # noqa: E402
from quorlan._solvers import SOLVERS as INFO  # noqa: E402

K, B = 4, 8  # 4 x 4 grid, 8 items: two per device
N = K * K
COLLECTIVES = ["all-gather", "all-to-all", "collective-permute", "all-reduce", "reduce-scatter"]

assert jax.process_count() == 2 and jax.device_count() == 4 and jax.local_device_count() == 2
MESH = Mesh(np.array(jax.devices()), ("batch",))
BATCH = NamedSharding(MESH, P("batch"))


def laplacian():
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(K, K))
    return sp.coo_matrix(sp.kron(t, sp.identity(K)) + sp.kron(sp.identity(K), t))


LAP = laplacian()
UPPER = LAP.row <= LAP.col
PATTERNS = {name: (LAP.row[UPPER], LAP.col[UPPER]) if info.symmetric else (LAP.row, LAP.col)
            for name, info in INFO.items()}


def item_values(solver, i):
    """Values of item i: the Laplacian's, the diagonal grown and the rest shrunk entry by entry.

    That keeps it diagonally dominant (so positive definite for CHOLMOD); for the
    LU solvers the two triangles are scaled apart, so the matrix is unsymmetric.
    """
    r, c = PATTERNS[solver]
    u = 0.3 * np.random.default_rng(100 + i).random(r.size)
    base = LAP.data[UPPER] if INFO[solver].symmetric else LAP.data
    return base * np.where(r == c, 1.0 + u, 1.0 - u)


def item_rhs(i):
    return np.random.default_rng(200 + i).standard_normal(N)


def dense(solver, values):
    r, c = PATTERNS[solver]
    a = np.zeros((N, N))
    np.add.at(a, (r, c), values)
    return a + np.triu(a, 1).T if INFO[solver].symmetric else a


def global_batch(make, width):
    """The (B, width) array whose item i is make(i), built from this process's items only."""
    def local(index):
        return np.stack([make(i) for i in range(B)[index[0]]])
    return jax.make_array_from_callback((B, width), BATCH, local)


def assert_no_collectives(fn, *args):
    text = fn.lower(*args).compile().as_text()
    found = {op: len(re.findall(rf"= \S+ {op}(-start)?\(", text)) for op in COLLECTIVES}
    assert not any(found.values()), found


def check_shards(out, expected_item):
    checked = 0
    for shard in out.addressable_shards:
        assert shard.device.process_index == jax.process_index()
        items = range(B)[shard.index[0]]
        assert len(items) == B // 4, shard.index
        want = np.stack([expected_item(i) for i in items])
        np.testing.assert_allclose(np.asarray(shard.data), want, rtol=1e-10, atol=1e-12)
        checked += 1
    return checked


def main():
    checked = 0
    bs = global_batch(item_rhs, N)
    for solver in NAMES:
        r, c = (x.astype(np.int32) for x in PATTERNS[solver])
        vs = global_batch(lambda i: item_values(solver, i), r.size)

        solve = jax.jit(jax.vmap(lambda v, b: quorlan.solve(quorlan.from_triplets(r, c, v, N), b, solver=solver)))
        assert_no_collectives(solve, vs, bs)
        checked += check_shards(solve(vs, bs),
                                lambda i: np.linalg.solve(dense(solver, item_values(solver, i)), item_rhs(i)))

        logdet = jax.jit(jax.vmap(lambda v: quorlan.logdet(quorlan.from_triplets(r, c, v, N), solver=solver)))
        assert_no_collectives(logdet, vs)
        checked += check_shards(logdet(vs),
                                lambda i: np.linalg.slogdet(dense(solver, item_values(solver, i)))[1])

        # Factor objects made per item on the device (and so in the process) that solves with them.
        def by_tokens(vs, bs):
            def make(v):
                a = quorlan.from_triplets(r, c, v, N)
                return quorlan.cholesky(a) if INFO[solver].symmetric else quorlan.lu(a, solver=solver)
            return jax.vmap(lambda f, b: f.solve(b))(jax.vmap(make)(vs), bs)

        by_tokens = jax.jit(by_tokens)
        assert_no_collectives(by_tokens, vs, bs)
        checked += check_shards(by_tokens(vs, bs),
                                lambda i: np.linalg.solve(dense(solver, item_values(solver, i)), item_rhs(i)))
    print("ok", checked, flush=True)


if __name__ == "__main__":
    main()
    jax.distributed.shutdown()
