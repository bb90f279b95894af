"""One failure, one exception type, for quorlan's own eager calls.

A custom call that fails (``INVALID_ARGUMENT: quorlan...``, ``INTERNAL:
quorlan...``) reaches Python through JAX's dispatch, which raises
``jax.errors.JaxRuntimeError`` on the first execution of a compiled program
but ``ValueError`` (same text) once the same program has run before: the
second time JAX's C++ fast path of ``jax.jit`` executes it, and that path maps
XLA's error status to ``ValueError``. Eager calls of quorlan's functions and
factor methods are such programs (JAX caches one per primitive and shape), so
they re-raise the ``ValueError`` as the ``JaxRuntimeError`` the first call
gives. A user's own ``jax.jit`` function is JAX's dispatch alone: there the
type depends on what ran before (see the README, "Errors").
"""

import functools

import jax

PREFIXES = tuple(f"{code}: quorlan" for code in ("INVALID_ARGUMENT", "INTERNAL"))


def one_error_type(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        try:
            return fn(*args, **kwargs)
        except ValueError as e:
            if str(e).startswith(PREFIXES):
                raise jax.errors.JaxRuntimeError(str(e)) from None
            raise

    return wrapper
