"""Eight Python threads sharing one space, each running every operation on
data of its own, get exactly what a single-threaded run gets.

Batches have more than 64 rows, so every Python thread also opens OpenMP
regions of its own (libgomp keeps one worker pool per calling thread).
"""

import numpy as np
import pytest

from _vantorel import PreparedQuery, VantorelSpace
from reliability_support import run_in_threads

THREADS = 8
ROUNDS = 3
ROWS = 80
DIM = 100


def every_operation(space, X):
    """All ten operations on one thread's data; results as bytes for exact comparison."""
    codes = space.encode_batch(X)
    out = np.empty(space.code_size_bytes(), np.uint8)
    space.encode_into(X[1], out)
    outs = np.empty_like(codes)
    space.encode_batch_into(X[::-1].copy(), outs)
    assert isinstance(space.prepare_query(X[2]), PreparedQuery)
    results = [
        codes, out, outs, space.encode(X[0]),
        np.float32(space.distance(X[3], codes[4])),
        np.float32(space.distance_symmetric(codes[5], outs[6])),
        space.distance_1_to_n(X[7], codes),
        space.distance_m_to_n(X, outs),
        space.distance_m_to_n_symmetric(codes, outs),
    ]
    return [r.tobytes() for r in results]


@pytest.mark.parametrize("bits", [3, 4, 8])
def test_threads_sharing_a_space_get_single_threaded_results(bits):
    space = VantorelSpace(DIM, bits, num_threads=3)
    rng = np.random.default_rng(bits)
    data = [rng.standard_normal((ROWS, DIM)).astype(np.float32) for _ in range(THREADS)]
    expected = [every_operation(space, X) for X in data]

    results = [None] * THREADS

    def work(t):
        results[t] = [every_operation(space, data[t]) for _ in range(ROUNDS)]

    run_in_threads(THREADS, work, timeout=120)
    for t in range(THREADS):
        assert all(run == expected[t] for run in results[t])
