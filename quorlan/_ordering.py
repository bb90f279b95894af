"""The fill-reducing ordering of an analysis, chosen per call (``ordering=``).

The option is static: a name, or a user permutation (n ints, a permutation
of 0 .. n-1). ``"default"`` keeps each library's own choice and the plain
custom-call targets (the pattern cache key of today). Any other choice
goes to the "ordered" twin of the target, which takes the choice as two
attributes and keys the pattern cache on it, so the same pattern analysed
with two orderings is two analyses.

What each name does, per solver (an ordering a solver does not have is
refused while tracing; one the installed SuiteSparse was built without is
refused by the custom call):

- ``"natural"``: no permutation. CHOLMOD and KLU take the identity exactly
  (no postordering, KLU without its block triangular form); UMFPACK with no
  fill-reducing ordering, no singletons split off and the column order kept
  by the factorization (its analysis may in principle still refine it: the
  exported ``perm_c`` shows the order used).
- ``"amd"``: AMD (UMFPACK: its symmetric strategy, AMD on A + A').
- ``"colamd"``: KLU and UMFPACK (UMFPACK: its unsymmetric strategy, COLAMD on A).
- ``"metis"``: CHOLMOD and UMFPACK, where SuiteSparse was built with METIS.
- ``"nesdis"``: CHOLMOD's nested dissection (with METIS).
- a permutation p: CHOLMOD factors A[p][:, p] as given (not postordered);
  KLU takes p as its row and column order (BTF off, rows pivoted); UMFPACK
  takes p as its column order, as for ``"natural"``. Rows are pivoted by
  the LU factorizations either way.
"""

import operator
from typing import Optional, Union

import numpy as np

NAMES = ("default", "natural", "amd", "colamd", "metis", "nesdis")
_CODES = {"natural": 1, "amd": 2, "colamd": 3, "metis": 4, "nesdis": 5}
_GIVEN = 6

# The orderings each solver's library has (before asking whether the build has METIS).
AVAILABLE = {
    "cholmod": ("default", "natural", "amd", "metis", "nesdis"),
    "klu": ("default", "natural", "amd", "colamd"),
    "umfpack": ("default", "natural", "amd", "colamd", "metis"),
}

Ordering = Optional[Union[str, tuple]]


def _alternatives(solver: str) -> str:
    names = [n for n in AVAILABLE[solver] if n != "default"] + ["default"]
    return ", ".join(repr(n) for n in names) + " or a permutation"


def _permutation(ordering, n: int) -> tuple:
    try:
        p = tuple(operator.index(v) for v in np.asarray(ordering).reshape(-1).tolist())
    except TypeError:
        p = None
    if p is None or np.ndim(ordering) != 1 or sorted(p) != list(range(n)):
        raise ValueError(f"quorlan: ordering must be one of {', '.join(map(repr, NAMES))} or a permutation "
                         f"of 0..{n - 1} (n={n} ints, each once); got {_shown(ordering)}")
    return p


def _shown(ordering) -> str:
    text = repr(ordering if isinstance(ordering, str) else np.asarray(ordering).tolist())
    return text if len(text) <= 60 else text[:57] + "..."


def normalized(ordering, solver: str, n: int) -> Ordering:
    """None for the default, else the name or the permutation as a tuple (static, hashable)."""
    if ordering is None or (isinstance(ordering, str) and ordering == "default"):
        return None
    if isinstance(ordering, str):
        if ordering not in NAMES:
            raise ValueError(f"quorlan: ordering must be one of {', '.join(map(repr, NAMES))} or a permutation "
                             f"of 0..{n - 1}; got {ordering!r}")
        if ordering not in AVAILABLE[solver]:
            raise ValueError(f"quorlan: ordering={ordering!r} is not one of {_library(solver)}'s orderings; "
                             f"use {_alternatives(solver)}")
        return ordering
    return _permutation(ordering, n)


def _library(solver: str) -> str:
    return {"cholmod": "CHOLMOD", "klu": "KLU", "umfpack": "UMFPACK"}[solver]


def ordered_op(op: str, ordering: Ordering, attrs: dict):
    """The target operation and attributes for `ordering`: the op itself without one."""
    if ordering is None:
        return op, attrs
    code = _CODES[ordering] if isinstance(ordering, str) else _GIVEN
    perm = np.asarray(ordering if not isinstance(ordering, str) else (), np.int64)
    return op + "_ordered", dict(attrs, ordering=code, perm=perm)


def refuse_complex(ordering: Ordering) -> None:
    if ordering is not None:
        raise ValueError("quorlan: ordering= is offered for real matrices; complex ones take ordering='default'")


def refuse_with_beta(ordering: Ordering) -> None:
    if ordering is not None:
        raise ValueError("quorlan: ordering= is not offered with beta= (the shifted factorization takes "
                         "CHOLMOD's default ordering); use ordering='default' or beta=0")
