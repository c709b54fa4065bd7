"""Batches in a process forked after the parent ran batches of its own.

libgomp's worker pool does not survive fork(): a child that opened a
parallel region after its parent had used one would wait forever for
threads that no longer exist.  Parent and children here run batches of more
than 64 rows, the parent first, and every child must finish in time with the
parent's results.
"""

import multiprocessing
import os
import signal
import time

import numpy as np
import pytest

import vantorel
from _vantorel import VantorelSpace
from reliability_support import edit_waiting_behind_a_read

ROWS = 100
DIM = 64
TIMEOUT = 60

# Forking with libgomp's workers alive is the very situation under test.
pytestmark = pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")

SPACE = VantorelSpace(DIM, num_threads=2)


def batches(seed):
    X = np.random.default_rng(seed).standard_normal((ROWS, DIM)).astype(np.float32)
    codes = SPACE.encode_batch(X)
    out = np.empty_like(codes)
    SPACE.encode_batch_into(X, out)
    # An index large enough that adds, batches and single queries all split
    # over threads.
    index = vantorel.Index(DIM, num_threads=2)
    index.add(np.tile(X, (40, 1)))
    return [codes, out, SPACE.distance_1_to_n(X[0], codes), SPACE.distance_m_to_n(X, codes),
            SPACE.distance_m_to_n_symmetric(codes, codes), *index.search(X, 5),
            *index.search(X[0], 5)]


def same(runs_a, runs_b):
    return all(np.array_equal(a, b) for a, b in zip(runs_a, runs_b, strict=True))


def wait_for(pid, timeout):
    """Exit status of child `pid`; a child still running after `timeout` is killed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    pytest.fail(f"the forked child hangs after {timeout} s")


def test_forked_child_runs_batches():
    expected = batches(1)
    pid = os.fork()
    if pid == 0:  # child: report by exit status only, never return into pytest
        try:
            os._exit(0 if same(batches(1), expected) and same(batches(1), expected) else 1)
        except BaseException:
            os._exit(2)
    assert wait_for(pid, TIMEOUT) == 0
    assert same(batches(1), expected)  # and the parent still works


def test_fork_pool_workers_run_batches():
    expected = [batches(seed) for seed in range(4)]
    with multiprocessing.get_context("fork").Pool(2) as pool:
        results = pool.map_async(batches, range(4)).get(timeout=TIMEOUT)
    assert all(same(result, want) for result, want in zip(results, expected, strict=True))


def test_a_child_forked_while_an_edit_waits_searches():
    # Neither the waiting edit's thread nor the reading one is copied into
    # the child, which must not wait for the edit as searches in the parent do.
    index = vantorel.Index(DIM, num_threads=1)
    X = np.random.default_rng(2).standard_normal((ROWS, DIM)).astype(np.float32)
    index.add(X)
    expected = [a.tobytes() for a in index.search(X[:3], 5)]
    with edit_waiting_behind_a_read(index, elsewhere=True):
        pid = os.fork()
        if pid == 0:
            try:
                os._exit(0 if [a.tobytes() for a in index.search(X[:3], 5)] == expected else 1)
            except BaseException:
                os._exit(2)
        assert wait_for(pid, TIMEOUT) == 0
