"""When the factorizations of the factor objects go back to the extension.

The token targets keep a factor until ``quorlan_cpp.clear_cache()``. The
factor objects release the factorizations the package made for them once no
factor object refers to them any more, or at once on ``release()``:

- Inside a trace a factor object makes no token: its solves and
  log-determinants go through the from-triplets targets, which find the
  factorization in the numeric cache, so nothing is registered.
- A factor object with concrete arrays (made eagerly, or coming out of
  ``jax.jit``, ``lax.scan`` or ``jax.vmap``) holds a token array. Every such
  array is watched by a weak reference; the ids of the factorizations the
  package made are "owned". A sweep releases each owned id that no watched
  array holds any more.
- JAX runs computations asynchronously, so a computation dispatched with a
  token that was dropped since may not have resolved it yet. A sweep first
  waits for every live array (the outputs of every computation in flight);
  it never runs inside the weak-reference callback (which may fire during
  garbage collection, inside JAX), only at the next factor creation, in
  `cache_info` and in `release`.
"""

import collections
import contextlib
import threading
import weakref

import jax
import numpy as np

# Sweeps, releases and the bookkeeping below; re-entrant for release() inside a sweep's caller.
_lock = threading.RLock()
# id(token array) -> [weak reference, solver, ids (read after a wait) or None]
_watched: dict = {}
# (key, reference) of watched arrays that died; appended by the callback, read by sweeps
_died: collections.deque = collections.deque()
# solver -> ids the package made and has not released
_owned: dict = collections.defaultdict(set)
# (solver, token array) the package made whose ids are not read yet: kept alive until then
_unread: list = []

# Factor objects in use by a dispatch (id(object) -> count), and those released.
_use = threading.Condition()
_busy: collections.Counter = collections.Counter()


def _ext():
    import quorlan_ext

    return quorlan_ext


def is_concrete(*arrays) -> bool:
    """True when every one is an array with values (no tracer, no placeholder, no shape only)."""
    return all(isinstance(a, (jax.Array, np.ndarray)) and not isinstance(a, jax.core.Tracer) for a in arrays)


def ids_of(token) -> set:
    """The factor ids in this process's part of a token array (2,) or (..., 2)."""
    if isinstance(token, np.ndarray):
        parts = [token]
    else:
        parts = [np.asarray(shard.data) for shard in token.addressable_shards]
    return {int(i) for part in parts for i in np.asarray(part).reshape(-1, 2)[:, 0] if i > 0}


def watch(solver: str, token, made: bool) -> None:
    """Watches a concrete token array of a factor object; `made`: the package has just made it."""
    key = id(token)
    with _lock:
        entry = _watched.get(key)
        if entry is not None and entry[0]() is token:
            return
        try:
            ref = weakref.ref(token, lambda r, key=key: _died.append((key, r)))
        except TypeError:  # a NumPy array holds no reference we can watch, nor anything in flight
            ref = lambda token=token: token  # noqa: E731  held as long as the entry
        _watched[key] = [ref, solver, None]
        if made:
            _unread.append((solver, token))


def _forget_dead() -> bool:
    died = False
    while _died:
        key, ref = _died.popleft()
        entry = _watched.get(key)
        if entry is not None and entry[0] is ref:
            del _watched[key]
            died = True
    return died


def _wait_for_computations() -> None:
    # Every computation in flight writes live arrays; once they are ready no
    # dispatched computation can still have a token to resolve.
    try:
        jax.block_until_ready(jax.live_arrays())
    except jax.errors.JaxRuntimeError:
        # A computation that failed is finished too; its error belongs to whoever
        # reads its result, not to this unrelated call.
        for array in jax.live_arrays():
            try:
                array.block_until_ready()
            except jax.errors.JaxRuntimeError:
                pass


def _read_unread() -> None:
    for solver, token in _unread:
        _owned[solver].update(ids_of(token))
    _unread.clear()


def collect() -> None:
    """Releases every owned factorization that no live factor object holds."""
    with _lock:
        died = _forget_dead()
        if not _unread and not (died and any(_owned.values())):
            return
        _wait_for_computations()
        _read_unread()
        live = collections.defaultdict(set)
        for entry in list(_watched.values()):
            if entry[0]() is None:
                continue
            if entry[2] is None:
                entry[2] = ids_of(entry[0]())
            live[entry[1]].update(entry[2])
        for solver, ids in _owned.items():
            for i in ids - live[solver]:
                _ext().release_factor(solver, i)
            ids &= live[solver]


def release(solver: str, token) -> None:
    """Releases the owned factorizations of `token` once computations in flight are done."""
    with _lock:
        _wait_for_computations()
        _read_unread()
        owned = _owned[solver]
        for i in ids_of(token) & owned:
            _ext().release_factor(solver, i)
            owned.discard(i)


@contextlib.contextmanager
def using(factor):
    """Marks `factor` in use while a computation with it is dispatched; refuses a released one."""
    with _use:
        if factor._released:
            raise RuntimeError(f"quorlan: {factor!r} was released")
        _busy[id(factor)] += 1
    try:
        yield
    finally:
        with _use:
            _busy[id(factor)] -= 1
            if not _busy[id(factor)]:
                del _busy[id(factor)]
                _use.notify_all()


def mark_released(factor) -> bool:
    """Marks `factor` released once no dispatch uses it; False when it already was."""
    with _use:
        if factor._released:
            return False
        factor._released = True
        _use.wait_for(lambda: not _busy[id(factor)])
        _busy.pop(id(factor), None)
        return True


def cache_info() -> dict:
    """What the extension holds, per solver, after releasing the factors no longer referred to.

    Returns:
      ``{solver: figures}`` for ``"cholmod"``, ``"klu"`` and ``"umfpack"``,
      each a dict of ints: ``analyses`` (symbolic analyses, one per sparsity
      pattern), ``cached`` and ``cached_bytes`` (factorizations in the
      numeric caches, over all patterns), ``held`` and ``held_bytes``
      (factorizations held for factor tokens), ``factorization_bytes`` (the
      distinct factorizations among both: a held one is often also cached),
      ``factorizations`` (made since the process started; cache hits do not
      count), ``reused_storage`` (of those, the ones CHOLMOD factored into
      the arrays of the factorization their cache entry replaced, instead of
      new ones: a full cache whose oldest entry nothing else holds) and ``max_bytes`` (the byte bound of each pattern's numeric
      cache, 0 for none). Bytes are the factors' arrays as the library sizes
      them.

    Example:
      >>> quorlan.cache_info()["cholmod"]["held"]
    """
    collect()
    return _ext().cache_info()


def set_cache_limit(bytes: int | None, *, solver: str | None = None) -> None:
    """Bounds each sparsity pattern's numeric cache by bytes as well as by count.

    Filing a factorization then drops the oldest ones of its pattern until
    the rest fit, always keeping the newest; the caches already over the bound
    are cut at once. Off by default. Held factors do not count and are not
    dropped.

    Args:
      bytes: the bound per pattern, or ``None`` (or 0) for none.
      solver: ``"cholmod"``, ``"klu"`` or ``"umfpack"``; ``None`` for all three.

    Example:
      >>> quorlan.set_cache_limit(2 * quorlan.cache_info()["cholmod"]["cached_bytes"], solver="cholmod")
    """
    from quorlan._solvers import NAMES, check_solver

    bound = 0 if bytes is None else int(bytes)
    if bound < 0:
        raise ValueError(f"bytes must be None or >= 0; got {bytes!r}")
    names = NAMES if solver is None else (check_solver(solver).name,)
    for name in names:
        _ext().set_cache_bytes(name, bound)
