"""clear_cache gives the memory of the factorizations back at once.

Memory is observed as the process's resident set (/proc/self/statm): a large
factorization made on a thread that stays alive must leave it when the cache
is cleared on another thread, not when its own thread next calls CHOLMOD.
"""

import os
import threading

import numpy as np
import pytest
import scipy.sparse as sp

import quorlan_cpp
from conftest import coo


def _under_address_sanitizer():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


pytestmark = [
    pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm"),
    # ASan keeps freed memory in quarantine, so the resident set cannot show it.
    pytest.mark.skipif(os.path.exists("/proc/self/maps") and _under_address_sanitizer(),
                       reason="AddressSanitizer holds freed memory"),
]


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def laplacian_3d(k):
    """The 7-point Laplacian on a k x k x k grid: much fill, so a factor of tens of MB."""
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    eye = sp.identity(k)
    return (sp.kron(sp.kron(t, eye), eye) + sp.kron(sp.kron(eye, t), eye) + sp.kron(sp.kron(eye, eye), t)).tocsc()


def test_clear_cache_frees_a_factor_remembered_by_an_idle_thread():
    quorlan_cpp.clear_cache()
    a = laplacian_3d(30)
    ai, aj, ax = coo(a, upper=True)
    ax = ax * (1.0 + np.random.default_rng().random())  # values no other test has factored
    factored, release = threading.Event(), threading.Event()

    def worker():
        # The NumPy entry point runs on the calling thread, which then remembers the pattern.
        quorlan_cpp.logdet_np(ai, aj, ax, a.shape[0])
        factored.set()
        release.wait()

    thread = threading.Thread(target=worker)
    before = resident_bytes()
    thread.start()
    try:
        assert factored.wait(120)
        grown = resident_bytes() - before
        quorlan_cpp.clear_cache()
        freed = before + grown - resident_bytes()
    finally:
        release.set()
        thread.join()
    # Measured here: the call adds about 63 MB and clearing gives back about 48 MB.
    assert grown > 30e6
    assert freed > grown / 3, (grown, freed)
