"""Python threads sharing one index: searches run in parallel and agree with
sequential ones; a search racing an add sees a whole index, also when the
add is the first change of an unpickled index (which then copies the
pickle's bytes it was reading in place, and lets them go); a change waits
only for the searches already running; a read that finds a change running
waits for it with the GIL released; a daemon thread in native work when the
interpreter exits does not take the process down."""

import itertools
import pickle
import sys
import threading
import time

import numpy as np
import pytest

from index_support import make_index, make_ivf, shifted
from reliability_support import edit_waiting_behind_a_read, run_in_threads

THREADS = 8
SEARCHERS, EDITS = 3, 20


def test_threads_searching_one_index_get_sequential_results():
    rng = np.random.default_rng(1)
    index = make_index(64, 4, num_threads=2)
    index.add(rng.standard_normal((5000, 64)))
    queries = [rng.standard_normal((40 + t, 64)).astype(np.float32) for t in range(THREADS)]
    expected = [[a.tobytes() for a in index.search(Q, 10)] for Q in queries]
    got = [None] * THREADS
    run_in_threads(THREADS, lambda t: got.__setitem__(
        t, [[a.tobytes() for a in index.search(queries[t], 10)] for _ in range(3)]))
    for t in range(THREADS):
        assert all(run == expected[t] for run in got[t])


@pytest.mark.parametrize("unpickled", [False, True])
def test_a_search_racing_an_add_sees_the_old_or_the_new_index(unpickled):
    rng = np.random.default_rng(2)
    X = rng.standard_normal((20000, 64)).astype(np.float32)
    Q = X[15000:15008]  # their own nearest neighbours arrive with the add
    index = make_index(64, 4, num_threads=1)
    index.add(X[:10000])
    if unpickled:
        index = pickle.loads(pickle.dumps(index))
    old = [a.tobytes() for a in index.search(Q, 5, candidates=len(index))]
    seen = []

    def work(t):
        if t == 0:
            index.add(X[10000:])
        else:
            for _ in range(20):
                n = len(index)
                seen.append([a.tobytes() for a in index.search(Q, 5, candidates=20000)])
                assert n in (10000, 20000)

    run_in_threads(3, work)
    new = [a.tobytes() for a in index.search(Q, 5, candidates=len(index))]
    assert old != new
    assert all(result in (old, new) for result in seen)


def test_a_save_racing_adds_and_removes_writes_a_whole_index(tmp_path):
    # save writes the arrays where they lie: changes must wait for it, and
    # each file must hold one state of the index, not pieces of two.
    import vantorel

    rng = np.random.default_rng(3)
    X = rng.standard_normal((6000, 32)).astype(np.float32)
    index = make_index(32, 4, num_threads=1)
    index.add(X[:1000])

    def work(t):
        if t == 0:
            for start in range(1000, 6000, 500):
                index.add(X[start:start + 500])
                index.remove(np.arange(start - 1000, start - 900))
        else:
            for i in range(15):
                path = tmp_path / f"{t}-{i}.vtr"
                index.save(path)
                saved = vantorel.Index.load(path)  # every checksum verified
                ids = saved.ids()
                assert len(set(ids.tolist())) == len(saved)
                np.testing.assert_array_equal(saved.codes(ids), index.space.encode_batch(shifted(index, X[ids])))

    run_in_threads(3, work)


@pytest.mark.parametrize("kind", ["flat", "ivf"])
def test_an_edit_waits_only_for_the_searches_already_running(kind):
    # Searches that begin while an edit waits for the lock go after it.  A
    # shared mutex alone let them in beside the ones running, and threads
    # searching back to back kept an edit waiting as long as they searched.
    rng = np.random.default_rng(4)
    X = rng.standard_normal((20000, 64)).astype(np.float32)
    Q = rng.standard_normal((32, 64)).astype(np.float32)
    index = make_index(64, 4, num_threads=1) if kind == "flat" else make_ivf(64, 16, num_threads=1)
    index.add(X)
    clock = itertools.count()  # next() is atomic: one order of events for all threads
    searches, edits = [], []
    editing = threading.Event()

    def work(t):
        if t == 0:
            for i in range(EDITS):
                begun = next(clock)
                index.remove([i])
                edits.append((begun, next(clock)))
            editing.set()
        else:
            while not editing.is_set():
                begun = next(clock)
                index.search(Q, 10)
                searches.append((begun, next(clock)))

    run_in_threads(1 + SEARCHERS, work)
    overtaking = [sum(begun < s < e < ended for s, e in searches) for begun, ended in edits]
    # Searches that began after an edit was called and ended before it
    # returned got past it before it took its turn, which it does before it
    # lets the GIL go: only when the GIL changed hands in the Python code on
    # its way there, which is rare (without turns: 60,285 in 20 edits).
    assert sum(overtaking) <= EDITS, overtaking
    assert len(index) == len(X) - EDITS


def test_a_search_on_a_thread_holding_a_long_read_does_not_wait_for_edits():
    # The edit waits for that thread's read: a search there that waited for
    # the edit would wait for itself.
    rng = np.random.default_rng(5)
    index = make_index(16, 4, num_threads=1)
    index.add(rng.standard_normal((500, 16)))
    Q = rng.standard_normal((4, 16)).astype(np.float32)
    expected = [a.tobytes() for a in index.search(Q, 5)]
    got = []

    def body():
        with edit_waiting_behind_a_read(index):
            got.append([a.tobytes() for a in index.search(Q, 5)])

    worker = threading.Thread(target=body, daemon=True)  # left behind if it hangs
    worker.start()
    worker.join(60)
    assert got == [expected], "the search waits for the edit behind its own thread's read"


@pytest.mark.parametrize("read", [len, lambda index: index.ids(), pickle.dumps],
                         ids=["len", "ids", "pickle"])
def test_a_read_waits_for_an_edit_without_holding_the_gil(read):
    # One thread reads an index in a loop while another trains it (k-means,
    # all of it under the lock); this one watches.  With a switch interval
    # longer than the test, a thread gives the GIL up only where it must or
    # chooses to (time.sleep), so the watcher sees the reader inside a read
    # only if the read let the GIL go while it waited.  A read that waited
    # with the GIL held stopped every other Python thread until the training
    # was done.
    X = np.random.default_rng(6).standard_normal((64_000, 32)).astype(np.float32)
    index = make_ivf(32, 500, num_threads=1)
    state = {"training": False, "reading": False, "done": False}

    def train():
        state["training"] = True
        index.train(X)
        state["training"] = False
        state["done"] = True

    def reads():
        while not state["done"]:
            state["reading"] = True
            read(index)
            state["reading"] = False
            time.sleep(0)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(30)
    try:
        threads = [threading.Thread(target=train), threading.Thread(target=reads)]
        for thread in threads:
            thread.start()
        seen = 0
        while not state["done"]:
            seen += state["training"] and state["reading"]
            time.sleep(0)
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert seen > 0 and index.is_trained


def test_a_save_begun_while_an_edit_waits_goes_after_the_edit(tmp_path):
    # A save's read is long: one that went in ahead of a waiting edit kept
    # the edit, and the searches behind it, waiting for the whole save.
    import vantorel

    index = make_index(16, 4, num_threads=1)
    index.add(np.random.default_rng(7).standard_normal((50, 16)))
    path = tmp_path / "index.vtr"
    with edit_waiting_behind_a_read(index, elsewhere=True):
        saving = threading.Thread(target=index.save, args=(path,))
        saving.start()
        saving.join(0.2)
        assert saving.is_alive(), "the save did not wait for the edit"
    saving.join(60)
    assert 0 not in vantorel.Index.load(path).ids()


def test_an_edit_on_a_thread_that_is_saving_the_index_is_refused():
    # It would wait for its own thread's save (from a signal handler, say).
    index = make_index(16, 4, num_threads=1)
    index.add(np.random.default_rng(8).standard_normal((10, 16)))
    guard = index._core.read()
    try:
        with pytest.raises(RuntimeError, match="being saved on this thread"):
            index.remove([0])
    finally:
        guard.release()
    assert len(index) == 10 and index.remove([0]) == 1


@pytest.mark.parametrize("work", ["search", "add", "save"])
def test_a_daemon_thread_busy_when_the_interpreter_exits_lets_the_process_end(
        tmp_path, run_child, work):
    # CPython ends a daemon thread that asks for the GIL once it is
    # finalizing; one coming back from native work (as a search, add or save
    # spends most of its time) took the whole process down with "terminate
    # called without an active exception".  Three exits, as each is a race.
    # Calls of a millisecond or so, so that one is likely to end while the
    # interpreter finalizes.
    call, n = {"search": ("index.search(q, 10)", 50_000), "add": ("index.add(q)", 50_000),
               "save": (f"index.save({str(tmp_path / 'index.vtr')!r})", 5_000)}[work]
    for _ in range(3):
        child = run_child(f"""
import threading, time, warnings
import numpy as np, vantorel
warnings.simplefilter("ignore")
index = vantorel.Index(256)
index.add(np.random.default_rng(0).standard_normal(({n}, 256), dtype=np.float32))
q = np.ones((64, 256), np.float32)
started = threading.Event()
def busy():
    started.set()
    while True:
        {call}
threading.Thread(target=busy, daemon=True).start()
started.wait()
time.sleep(0.2)
""")
        assert child.returncode == 0, child.stderr.decode()


@pytest.mark.parametrize("read", ["index.save(path)", "len(index)"])
def test_a_daemon_thread_stopped_at_exit_lets_go_of_the_index(tmp_path, run_child, read):
    # A daemon thread that waited (without the GIL) for an add to end, and
    # got its read of the index as the interpreter finalized, is stopped
    # taking the GIL back; it must let go of the read, or a finalizer that
    # changes the index waits for it forever.
    child = run_child(f"""
import gc, threading, time, warnings
import numpy as np, vantorel
warnings.simplefilter("ignore")
index = vantorel.Index(256, num_threads=1)  # an add of some 0.3 s
index.add(np.ones((1000, 256), np.float32))
rows = np.random.default_rng(1).standard_normal((400_000, 256), dtype=np.float32)
path = {str(tmp_path / "index.vtr")!r}

class RemovesAtExit:
    def __del__(self):
        time.sleep(1)  # the add is over, the read held
        index.remove(np.arange(10))
        print("removed", flush=True)

gc.disable()  # the cycle goes in the finalization's collection
cycle = RemovesAtExit()
cycle.itself = cycle
del cycle

def read():
    while True:  # one read waits for the add, and gets the index at exit
        {read}
threading.Thread(target=lambda: index.add(rows), daemon=True).start()
threading.Thread(target=read, daemon=True).start()
time.sleep(0.1)
""", timeout=30)
    assert child.returncode == 0, child.stderr.decode()
    assert child.stdout == b"removed\n"
