"""The extension's Python surface: docstring, functions in order, signatures, capsules."""

import ctypes
import sys

import pytest

import quorlan_cpp

# Registration order: thirty capsule functions, then the controls and NumPy entry points.
EXPECTED_ORDER = [
    "solve_f64_capsule",
    "solve_batched_f64_capsule",
    "logdet_f64_capsule",
    "selinv_f64_capsule",
    "updown_solve_f64_capsule",
    "factor_solve_f64_capsule",
    "factor_solve_batched_f64_capsule",
    "factor_f64_capsule",
    "solve_factor_f64_capsule",
    "solve_factor_batched_f64_capsule",
    "logdet_factor_f64_capsule",
    "logdet_factor_batched_f64_capsule",
    "lu_solve_f64_capsule",
    "lu_solve_batched_f64_capsule",
    "lu_factor_f64_capsule",
    "lu_solve_factor_f64_capsule",
    "lu_solve_factor_batched_f64_capsule",
    "lu_logdet_f64_capsule",
    "lu_logdet_batched_f64_capsule",
    "lu_logdet_factor_f64_capsule",
    "lu_logdet_factor_batched_f64_capsule",
    "umf_solve_f64_capsule",
    "umf_solve_batched_f64_capsule",
    "umf_factor_f64_capsule",
    "umf_solve_factor_f64_capsule",
    "umf_solve_factor_batched_f64_capsule",
    "umf_logdet_f64_capsule",
    "umf_logdet_batched_f64_capsule",
    "umf_logdet_factor_f64_capsule",
    "umf_logdet_factor_batched_f64_capsule",
    "set_lu_cache_size",
    "set_umf_cache_size",
    "set_num_cache_size",
    "solve_np",
    "logdet_np",
    "selinv_np",
    "factorization_count",
    "clear_cache",
    "cache_size",
    "set_supernodal",
]

# nanobind names the capsule type after the Python it compiles against.
CAPSULE_TYPE = "types.CapsuleType" if sys.version_info >= (3, 13) else "typing_extensions.CapsuleType"
_INDEX = "ndarray[dtype=int32, shape=(*), order='C', device='cpu', writable=False]"
_VALUES = "ndarray[dtype=float64, order='C', device='cpu', writable=False]"
_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]


def test_docstring():
    assert quorlan_cpp.__doc__ == (
        "SuiteSparse sparse direct solvers (CHOLMOD, KLU, UMFPACK) as XLA FFI custom calls"
    )


def test_functions_in_registration_order():
    functions = [name for name, value in vars(quorlan_cpp).items() if callable(value) and not name.startswith("_")]
    assert functions == EXPECTED_ORDER


@pytest.mark.parametrize(
    "name, signature",
    [
        ("solve_f64_capsule", "() -> " + CAPSULE_TYPE),
        ("set_lu_cache_size", "(arg: int, /) -> None"),
        ("set_umf_cache_size", "(arg: int, /) -> None"),
        ("set_num_cache_size", "(arg: int, /) -> None"),
        ("set_supernodal", "(arg: int, /) -> None"),
        ("factorization_count", "() -> int"),
        ("cache_size", "() -> int"),
        ("clear_cache", "() -> None"),
        ("solve_np", f"(arg0: {_INDEX}, arg1: {_INDEX}, arg2: {_VALUES}, arg3: {_VALUES}, arg4: int, /)"
                     " -> numpy.ndarray[dtype=float64]"),
        ("logdet_np", f"(arg0: {_INDEX}, arg1: {_INDEX}, arg2: {_VALUES}, arg3: int, /) -> float"),
        ("selinv_np", f"(arg0: {_INDEX}, arg1: {_INDEX}, arg2: {_VALUES}, arg3: int, /)"
                      " -> numpy.ndarray[dtype=float64]"),
    ],
)
def test_signatures_have_no_names_or_docstrings(name, signature):
    doc = getattr(quorlan_cpp, name).__doc__
    assert doc == name + signature


SIZE_SETTERS = ["set_lu_cache_size", "set_umf_cache_size", "set_num_cache_size"]


@pytest.mark.parametrize("name", SIZE_SETTERS)
def test_parameters_are_positional_only(name):
    with pytest.raises(TypeError):
        getattr(quorlan_cpp, name)(size=4)


@pytest.mark.parametrize("name", SIZE_SETTERS)
@pytest.mark.parametrize("value", [-1, 2**64, 1.5])
def test_cache_size_setters_reject_non_sizes(name, value):
    with pytest.raises(TypeError):
        getattr(quorlan_cpp, name)(value)


@pytest.mark.parametrize("name", [n for n in EXPECTED_ORDER if n.endswith("_capsule")])
def test_capsules_are_fresh_unnamed_and_share_one_handler(name):
    make = getattr(quorlan_cpp, name)
    first, second = make(), make()
    assert first is not second
    assert _get_name(first) is None
    assert _get_pointer(first, None) == _get_pointer(second, None) != 0
    del first  # dropping a capsule frees nothing: the handler stays usable
    assert _get_pointer(make(), None) == _get_pointer(second, None)


def test_module_init_returns_the_same_definition():
    lib = ctypes.PyDLL(quorlan_cpp.__file__)
    lib.PyInit_quorlan_cpp.restype = ctypes.c_void_p
    assert lib.PyInit_quorlan_cpp() == lib.PyInit_quorlan_cpp()
