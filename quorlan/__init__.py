"""quorlan: SuiteSparse sparse direct solvers inside compiled JAX programs on CPU."""

from quorlan._api import inverse_entries, logdet, solve
from quorlan._blas import apply_default_threads, blas_libraries, blas_threads, set_blas_threads
from quorlan._matrix import from_triplets
from quorlan._targets import register_targets, target_name

__all__ = [
    "blas_libraries",
    "blas_threads",
    "from_triplets",
    "inverse_entries",
    "logdet",
    "register_targets",
    "set_blas_threads",
    "solve",
    "target_name",
]

register_targets()  # imports quorlan_cpp, which loads SuiteSparse and the system BLAS
apply_default_threads()
