"""The float32 computations of test_api_dtypes, importable without conftest (which turns x64 on)."""

import gc

import jax
import jax.numpy as jnp

import quorlan
import quorlan_cpp


def cases(upper, full, b, c):
    """name -> thunk computing one float32 result, the same in both x64 modes."""
    n = len(b)
    spd = lambda v: quorlan.from_triplets(upper[0], upper[1], v, n)  # noqa: E731
    gen = lambda v: quorlan.from_triplets(full[0], full[1], v, n)  # noqa: E731
    vu, vf = jnp.asarray(upper[2], jnp.float32), jnp.asarray(full[2], jnp.float32)
    b, c = jnp.asarray(b, jnp.float32), jnp.asarray(c, jnp.float32)
    stack = jnp.stack([vu, 2 * vu])

    def held_factor():
        # ln det of a factor returned by jit (uint32 token), with the held factors it adds alive and dropped
        held = lambda: quorlan.cache_info()["cholmod"]["held"]  # noqa: E731
        start = held()
        f = jax.jit(quorlan.cholesky)(spd(3 * vu))
        during, ld = held() - start, f.logdet()
        del f
        gc.collect()
        return jnp.array([ld, during, held() - start], jnp.float32)

    return {
        "solve-cholmod": lambda: quorlan.solve(spd(vu), b),
        "solve-klu-T": lambda: jax.jit(lambda v: quorlan.solve(gen(v), b, solver="klu", transpose=True))(vf),
        "solve-umfpack": lambda: quorlan.solve(gen(vf), b, solver="umfpack"),
        "logdet-cholmod": lambda: jax.jit(quorlan.logdet)(spd(vu)),
        "logdet-klu": lambda: quorlan.logdet(gen(vf), solver="klu"),
        "inverse_entries": lambda: quorlan.inverse_entries(spd(vu)).data,
        "grad-logdet": lambda: jax.grad(lambda v: quorlan.logdet(spd(v)))(vu),
        "grad-solve-b": lambda: jax.grad(lambda b: jnp.sum(quorlan.solve(gen(vf), b, solver="klu")))(b),
        "jvp-solve": lambda: jax.jvp(lambda v: quorlan.solve(spd(v), b), (vu,), (vu,))[1],
        "vmap-solve": lambda: jax.vmap(lambda v: quorlan.solve(spd(v), b))(stack),
        "vmap-logdet": lambda: jax.vmap(lambda v: quorlan.logdet(spd(v)))(stack),
        "factor-solve": lambda: jax.jit(lambda a, b: quorlan.cholesky(a).solve(b))(spd(vu), b),
        "factor-logdet": lambda: quorlan.cholesky(spd(vu)).logdet(),
        "factor-batch": lambda: jax.vmap(lambda f: f.logdet())(jax.vmap(lambda v: quorlan.cholesky(spd(v)))(stack)),
        "factor-held": held_factor,
        "lu-factor-solve": lambda: quorlan.lu(gen(vf), solver="umfpack").solve(b, transpose=True),
        "updown-x": lambda: quorlan.updown_solve(spd(vu), c, b)[0],
        "updown-logdet": lambda: quorlan.updown_solve(spd(vu), c, b, downdate=True)[1],
    }


def failures():
    """name -> thunk that must fail inside a custom call; the message must reach the caller unchanged."""
    bad = quorlan.from_triplets([0, 0, 1], [0, 1, 1], jnp.array([1.0, 2.0, 1.0], jnp.float32), 2)
    good = quorlan.from_triplets([0, 1], [0, 1], jnp.array([1.0, 2.0], jnp.float32), 2)
    ones = jnp.ones(2, jnp.float32)

    def stale():
        factor = quorlan.cholesky(good)
        quorlan_cpp.clear_cache()
        return jax.jit(lambda f: f.solve(ones))(factor)

    return {"not-positive-definite": lambda: jax.jit(quorlan.solve)(bad, ones), "stale-token": stale}


def message(fn):
    try:
        jax.block_until_ready(fn())
    except Exception as e:  # the runtime's error type differs between eager and jit
        return str(e)
    return None
