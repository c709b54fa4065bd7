"""Processes forked from a parent that searches and changes its indexes.

libgomp's worker pool does not survive fork(): a child that opened a
parallel region after its parent had used one would wait forever for
threads that no longer exist.  Parent and children here run batches of more
than 64 rows, the parent first, and every child must finish in time with the
parent's results.  And a child forked while another thread changes an index
must find it whole, as it was before the change or after it.
"""

import multiprocessing
import os
import signal
import threading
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


@pytest.mark.parametrize("read_elsewhere", [True, False], ids=["read-elsewhere", "read-here"])
def test_a_child_forked_while_an_edit_waits_searches(read_elsewhere):
    # The waiting edit's thread is not copied into the child, which must not
    # wait for the edit as searches in the parent do; nor may the fork wait
    # for it, as it waits for a read the forking thread may itself hold.
    index = vantorel.Index(DIM, num_threads=1)
    X = np.random.default_rng(2).standard_normal((ROWS, DIM)).astype(np.float32)
    index.add(X)
    expected = [a.tobytes() for a in index.search(X[:3], 5)]
    with edit_waiting_behind_a_read(index, elsewhere=read_elsewhere):
        pid = os.fork()
        if pid == 0:
            try:
                os._exit(0 if [a.tobytes() for a in index.search(X[:3], 5)] == expected else 1)
            except BaseException:
                os._exit(2)
        assert wait_for(pid, TIMEOUT) == 0


BASE = 2_000  # rows every state holds, ids 0 .. BASE - 1
BATCH = 20_000  # rows the writer adds and removes again, the ids after those
FORKS = 60


def whole_state_failure(index, queries):
    """What a child finds wrong with `index`, or None: its rows must be the
    base ones or the base ones and the whole batch, each id once, and every
    id its own search returns must be stored."""
    ids = index.ids()
    if len(index) not in (BASE, BASE + BATCH) or ids.size != len(index):
        return f"partial length {len(index)} ({ids.size} ids)"
    if not np.array_equal(np.sort(ids), np.arange(ids.size)):
        return "ids duplicated or missing"
    _, labels = index.search(queries, 10)
    try:
        index.codes(labels[labels >= 0])
    except ValueError as error:
        return str(error)
    return None


@pytest.mark.parametrize("make_index", [
    lambda: vantorel.Index(DIM, num_threads=2),
    lambda: vantorel.IVFIndex(DIM, nlist=16, num_threads=2),
], ids=["flat", "ivf"])
def test_children_forked_during_changes_see_whole_states(make_index):
    # Changes run with the GIL released, so the main thread forks while the
    # writer's add or remove is under way: a fork must wait for it.
    rng = np.random.default_rng(3)
    index = make_index()
    index.add(rng.standard_normal((BASE, DIM)).astype(np.float32))
    batch = rng.standard_normal((BATCH, DIM)).astype(np.float32)
    batch_ids = np.arange(BASE, BASE + BATCH)
    queries = batch[:20]
    stop = threading.Event()
    writer_errors = []

    def write():
        try:
            while not stop.is_set():
                index.add(batch, ids=batch_ids)
                index.remove(batch_ids)
        except BaseException as error:  # reported below
            writer_errors.append(error)

    writer = threading.Thread(target=write)
    writer.start()
    failures = []
    try:
        for fork in range(FORKS):
            read, write_end = os.pipe()
            pid = os.fork()
            if pid == 0:  # child: report through the pipe and the exit status only
                try:
                    os.close(read)
                    failure = whole_state_failure(index, queries)
                    os.write(write_end, (failure or "").encode())
                    os._exit(0 if failure is None else 1)
                except BaseException:
                    os._exit(2)
            os.close(write_end)
            status = wait_for(pid, TIMEOUT)
            with os.fdopen(read, "rb") as report:
                said = report.read().decode()
            if status != 0:
                failures.append(f"fork {fork}: exit status {status}: {said}")
            time.sleep(0.002 * (fork % 5))  # forks at varied points of the changes
    finally:
        stop.set()
        writer.join(TIMEOUT)
    assert not writer.is_alive(), "the writer hangs"
    assert not writer_errors, writer_errors
    assert not failures, failures
    assert whole_state_failure(index, queries) is None  # and the parent's index is whole too
