"""Python threads sharing one vantorel.Index: searches run in parallel and
agree with sequential ones; a search racing an add sees a whole index, also
when the add is the first change of an unpickled index (which then copies
the pickle's bytes it was reading in place, and lets them go)."""

import pickle

import numpy as np
import pytest

from index_support import make_index
from reliability_support import run_in_threads

THREADS = 8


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
                np.testing.assert_array_equal(saved.codes(ids), index.space.encode_batch(X[ids]))

    run_in_threads(3, work)
