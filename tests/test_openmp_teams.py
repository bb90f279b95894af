"""CHOLMOD's OpenMP regions with a team of one run on the calling thread, with libgomp's results."""

import ctypes
import ctypes.util
import os
import subprocess
import sys
import threading

import numpy as np
import pytest
import scipy.sparse as sp

import quorlan
import quorlan_cpp
import quorlan_ext


def laplacian(k, dims):
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    eye = sp.identity(k)
    if dims == 2:
        return (sp.kron(t, eye) + sp.kron(eye, t)).tocsc()
    return (sp.kron(sp.kron(t, eye), eye) + sp.kron(sp.kron(eye, t), eye) + sp.kron(sp.kron(eye, eye), t)).tocsc()


def upper_triplets(a, scale=1.0):
    u = sp.triu(a).tocoo()
    return u.row.astype(np.int32), u.col.astype(np.int32), u.data * scale


@pytest.fixture
def one_thread_supernodal():
    """CHOLMOD's own supernodal factorization on one thread, every call a new factorization."""
    threads, blas = quorlan.threads(), quorlan.blas_threads()
    quorlan.set_threads(1)
    quorlan.set_blas_threads(1)
    quorlan_cpp.set_supernodal(2)
    quorlan_cpp.clear_cache()
    yield
    quorlan_ext.set_thread_rule(True)
    quorlan_ext.set_openmp_in_place(True)
    quorlan_cpp.set_supernodal(1)
    quorlan.set_threads(threads)
    quorlan.set_blas_threads(blas)
    quorlan_cpp.clear_cache()


def factor_and_solve(a, scale):
    ai, aj, ax = upper_triplets(a, scale)
    b = np.linspace(1.0, 2.0, a.shape[0])
    logdet = quorlan_cpp.logdet_np(ai, aj, ax, a.shape[0])
    x = quorlan_cpp.solve_np(ai, aj, ax, b, 0)
    return logdet, x


def cholmod_main_version():
    library = ctypes.CDLL(ctypes.util.find_library("cholmod"))
    version = (ctypes.c_int * 3)()
    library.cholmod_version(version)
    return version[0]


def counts():
    teams = quorlan_ext.openmp_teams()
    return teams["run_in_place"], teams["passed_on"]


MATRICES = {"2-D 40^2": (40, 2), "3-D 12^3": (12, 3)}


@pytest.mark.parametrize("name", MATRICES)
def test_in_place_teams_give_libgomps_results_bit_for_bit(one_thread_supernodal, name):
    a = laplacian(*MATRICES[name])
    results, seen = {}, {}
    for on in (False, True):
        quorlan_ext.set_openmp_in_place(on)
        quorlan_cpp.clear_cache()
        before = counts()
        results[on] = factor_and_solve(a, 1.25)
        after = counts()
        seen[on] = (after[0] - before[0], after[1] - before[1])
    if seen[False] == (0, 0):
        pytest.skip("this libcholmod opens no OpenMP region through quorlan's GOMP_parallel")
    # Every region of a one-thread call is a team of one: all libgomp's, or all in place.
    assert seen[False][0] == 0 and seen[False][1] > 0
    assert seen[True] == (seen[False][1], 0)
    assert results[True][0] == results[False][0]
    np.testing.assert_array_equal(results[True][1], results[False][1])
    dense = a.toarray() * 1.25
    np.testing.assert_allclose(results[True][1], np.linalg.solve(dense, np.linspace(1.0, 2.0, a.shape[0])),
                               rtol=1e-10)
    assert results[True][0] == pytest.approx(np.linalg.slogdet(dense)[1], rel=1e-12)


def test_calls_with_several_threads_go_to_libgomp(one_thread_supernodal):
    """A call allowed several threads keeps libgomp's teams (the regions may then have several)."""
    # The package's thread rule runs CHOLMOD's own calls on one thread whatever
    # the setting; off, as for quorlan_cpp alone, the call gets the setting.
    quorlan_ext.set_thread_rule(False)
    quorlan.set_blas_threads(4)
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("one CPU for this process: every call has one thread")
    a = laplacian(12, 3)
    before = counts()
    logdet, x = factor_and_solve(a, 2.0)
    if cholmod_main_version() == 3:  # CHOLMOD 3.0 asks for its teams' size; later ones may ask for one
        assert counts()[1] > before[1]
    np.testing.assert_allclose(a.toarray() * 2.0 @ x, np.linspace(1.0, 2.0, a.shape[0]), rtol=1e-10)


def test_concurrent_one_thread_factorizations_stay_right(one_thread_supernodal):
    """Eight threads factoring at once, each its own scale: each result equals the serial one."""
    a = laplacian(30, 2)
    scales = [1.0 + 0.25 * i for i in range(8)]
    serial = {s: factor_and_solve(a, s) for s in scales}
    quorlan_cpp.clear_cache()
    found, errors = {}, []

    def work(s):
        try:
            for _ in range(3):
                found[s] = factor_and_solve(a, s)
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(s,)) for s in scales]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for s in scales:
        assert found[s][0] == serial[s][0]
        np.testing.assert_array_equal(found[s][1], serial[s][1])


def test_on_at_load_and_whatever_extension_loads_first():
    """quorlan_cpp alone, first: its CHOLMOD calls already run their teams of one in place."""
    program = """
import numpy as np, scipy.sparse as sp
import quorlan_cpp
quorlan_cpp.set_supernodal(2)
k = 30
t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
u = sp.triu(sp.kron(t, sp.identity(k)) + sp.kron(sp.identity(k), t)).tocoo()
quorlan_cpp.logdet_np(u.row.astype(np.int32), u.col.astype(np.int32), u.data, k * k)
import quorlan_ext
teams = quorlan_ext.openmp_teams()
print(teams["in_place"], teams["run_in_place"] > 0, teams["passed_on"])
"""
    out = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, check=True)
    on, ran_in_place, passed_on = out.stdout.split()
    assert (on, passed_on) == ("True", "0")
    if cholmod_main_version() == 3:  # one region per supernode: some ran
        assert ran_in_place == "True"
