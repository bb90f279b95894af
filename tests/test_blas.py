"""The system BLAS under CHOLMOD: OpenBLAS, one thread unless the user says otherwise."""

import os
import subprocess
import sys

import pytest

import quorlan

# OpenBLAS caps its thread count at the processors this process may run on.
READ_THREADS_AND_CAP = ("import quorlan; print(quorlan.blas_threads(), "
                        "quorlan._blas._system_openblas().openblas_get_num_procs())")


def run_python(code, **env):
    environment = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS")}
    environment.update(env)
    return subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True, text=True, check=True).stdout.strip()


def test_system_openblas_is_loaded_not_the_reference_blas():
    system = [p for p in quorlan.blas_libraries() if "site-packages" not in p]
    assert any(os.path.basename(p).startswith("libopenblas") for p in system), system


@pytest.mark.parametrize("env, asked", [({}, 1), ({"OPENBLAS_NUM_THREADS": "3"}, 3)])
def test_import_sets_one_thread_unless_the_user_chose(env, asked):
    threads, processors = map(int, run_python(READ_THREADS_AND_CAP, **env).split())
    assert threads == min(asked, processors)


def test_set_blas_threads_round_trip():
    before = quorlan.blas_threads()
    try:
        assert quorlan.set_blas_threads(2)
        assert quorlan.blas_threads() == 2
    finally:
        quorlan.set_blas_threads(before)


def test_set_blas_threads_rejects_zero():
    with pytest.raises(ValueError, match="threads must be at least 1, got 0"):
        quorlan.set_blas_threads(0)
