"""quorlan: SuiteSparse sparse direct solvers inside compiled JAX programs on CPU.

The matrix functions take a ``jax.experimental.sparse.BCOO`` or a
``scipy.sparse`` matrix (`from_triplets` builds a BCOO from triplets):
`solve`, `logdet`, `inverse_entries`, `updown_solve`, and the factor objects
of `cholesky`, `cholesky_AAt` (A A' from a rectangular A) and `lu`;
`cache_info` and `set_cache_limit` show and bound
what the extension holds. `export_disabled_checks` lists what ``jax.export``
needs to serialize programs that use them.
"""

__version__ = "0.1.0"

from quorlan._api import inverse_entries, logdet, solve, updown_solve
from quorlan._blas import blas_libraries, blas_threads, blas_vendor, set_blas_threads, set_threads, threads
from quorlan._export import export_disabled_checks
from quorlan._factor import CholeskyFactor, LUFactor, cholesky, lu
from quorlan._lifetimes import cache_info, set_cache_limit
from quorlan._options import cholesky_AAt
from quorlan._matrix import AsymmetryWarning, from_triplets
from quorlan._targets import register_targets, target_name

__all__ = [
    "AsymmetryWarning",
    "CholeskyFactor",
    "LUFactor",
    "blas_libraries",
    "blas_threads",
    "blas_vendor",
    "cache_info",
    "cholesky",
    "cholesky_AAt",
    "export_disabled_checks",
    "from_triplets",
    "inverse_entries",
    "logdet",
    "lu",
    "register_targets",
    "set_blas_threads",
    "set_cache_limit",
    "set_threads",
    "solve",
    "target_name",
    "threads",
    "updown_solve",
]

register_targets()  # imports quorlan_cpp, which loads SuiteSparse
