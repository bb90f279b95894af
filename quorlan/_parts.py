"""The factors themselves: what a held factorization consists of, as SciPy or BCOO matrices.

A factor object with concrete arrays holds a token of a factorization in
the extension; quorlan_ext reads that factorization (never changing it)
into NumPy arrays, and this module turns them into matrices with the exact
relation each solver gives:

- CHOLMOD: ``A[p][:, p] = L @ L.T`` (``L @ L.conj().T`` when complex), or with
  the LDL' form ``A[p][:, p] = L @ diag(D) @ L.T`` with L unit lower triangular.
  Both are read from a simplicial copy of the held factor, whatever form that
  one has (see `held_form`).
- LU: ``Pr @ R @ A @ Pc = L @ U + F`` with SciPy's ``splu`` conventions for the
  permutations (``Pr[perm_r[i], i] = 1``, ``Pc[i, perm_c[i]] = 1``), R the
  diagonal row scaling the library applied, and F the entries of KLU's
  block triangular form above its diagonal blocks (KLU factors the diagonal
  blocks only; F is empty for UMFPACK and for a KLU matrix of one block).

Values come out in float64 (complex128), the precision of the factorization,
with ``jax_enable_x64`` on or off.
"""

from typing import NamedTuple, Optional

import jax.numpy as jnp
import numpy as np
import scipy.sparse as sp
from jax.experimental import sparse as jsparse

from quorlan import _lifetimes
from quorlan._calls import is_complex

FORMATS = ("scipy", "bcoo")


class CholeskyParts(NamedTuple):
    """``A[p][:, p] = L @ L^H``, or with D: ``L @ diag(D) @ L^H`` (L unit lower triangular)."""
    p: np.ndarray
    L: object
    D: Optional[np.ndarray]


class LUParts(NamedTuple):
    """``Pr @ R @ A @ Pc = L @ U + F`` (``Pr[perm_r[i], i] = 1``, ``Pc[i, perm_c[i]] = 1``, R = diag(scale))."""
    L: object
    U: object
    F: object
    perm_r: np.ndarray
    perm_c: np.ndarray
    R: object
    Rs: np.ndarray
    do_recip: bool


def _ext():
    import quorlan_ext
    return quorlan_ext


def _held_id(factor, what: str) -> int:
    """The factor id of `factor`'s token; refuses traced, batched and released factors."""
    token = factor.token
    name = f"{type(factor).__name__}.{what}"
    if token is None or not _lifetimes.is_concrete(token) or token.shape[-1:] != (2,):
        raise TypeError(f"quorlan: {name} reads a held factorization, so it needs a factor with concrete "
                        "arrays: make it outside jax.jit (or return it from the jitted function) and call "
                        f"{what} there")
    if token.ndim != 1:
        raise ValueError(f"quorlan: {name} reads one factorization; this factor holds a batch of "
                         f"{token.shape[:-1]}: make a factor of one matrix")
    return int(np.asarray(token)[0])


def _check_format(format: str) -> None:
    if format not in FORMATS:
        raise ValueError(f"format must be one of {', '.join(map(repr, FORMATS))}; got {format!r}")


def _csc(parts, n):
    data, indices, indptr = parts
    m = sp.csc_array((data, indices, indptr), shape=(n, n))
    m.sort_indices()
    return m


def _as(m, format):
    if format == "scipy":
        return m
    return jsparse.BCOO.from_scipy_sparse(m)


def _diagonal(values, format):
    return _as(sp.diags_array(values, format="csc"), format)


def cholesky_parts(factor, *, ldl: bool, format: str = "scipy") -> CholeskyParts:
    _check_format(format)
    with _lifetimes.using(factor):
        d = _ext().cholmod_factors(_held_id(factor, "factors()"), complex=is_complex(factor.values), ldl=ldl)
    L = _as(_csc(d["L"], d["n"]), format)
    return CholeskyParts(d["perm"], L, d["D"] if ldl else None)


def held_form(factor) -> str:
    """"supernodal LL'", "simplicial LL'" or "simplicial LDL'" of the factorization held."""
    with _lifetimes.using(factor):
        d = _ext().cholmod_factors(_held_id(factor, "held_form"), complex=is_complex(factor.values))
    return f"{'supernodal' if d['held_supernodal'] else 'simplicial'} {'LL' if d['held_ll'] else 'LDL'}'"


def _inverse(perm):
    inverse = np.empty_like(perm)
    inverse[perm] = np.arange(perm.size, dtype=perm.dtype)
    return inverse


def lu_parts(factor, *, format: str = "scipy") -> LUParts:
    _check_format(format)
    with _lifetimes.using(factor):
        d = getattr(_ext(), f"{factor.solver}_factors")(_held_id(factor, "factors()"),
                                                        complex=is_complex(factor.values))
    n, P, Q, Rs = d["n"], d["P"], d["Q"], d["Rs"]
    if factor.solver == "klu":
        # KLU divides row P[k] by Rs[k] (its scale factors come in pivot order).
        scale, do_recip = np.empty_like(Rs), False
        scale[P] = 1.0 / Rs
        F = _csc(d["F"], n)
    else:
        do_recip = bool(d["do_recip"])
        scale = Rs if do_recip else 1.0 / Rs
        F = sp.csc_array((n, n), dtype=d["L"][0].dtype)
    parts = (_csc(d["L"], n), _csc(d["U"], n), F)
    return LUParts(*(_as(m, format) for m in parts), _inverse(P), _inverse(Q), _diagonal(scale, format), Rs,
                   do_recip)
