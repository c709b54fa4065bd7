"""Brute-force float32 search with NumPy: the no-compression baseline and the ground truth."""

import numpy as np

from .datasets import cached_array, content_key
from .settings import TRUTH_NEIGHBOURS

QUERY_BLOCK = 256  # bounds the (block x base) distance matrix held at once


def query_blocks(queries):
    """Near-equal blocks of at most QUERY_BLOCK rows; none is needlessly small."""
    count = -(-len(queries) // QUERY_BLOCK)
    return np.array_split(queries, max(count, 1))


def nearest_sorted(distances, k):
    """Column indices of the k smallest entries of each row, nearest first.

    Row by row: argpartition of a whole block would hold an int64 index for
    every entry, twice the block's own size.
    """
    k = min(k, distances.shape[1])
    found = np.empty((distances.shape[0], k), dtype=np.int64)
    for row, out in zip(distances, found):
        part = np.argpartition(row, k - 1)[:k]
        out[:] = part[np.argsort(row[part], kind="stable")]
    return found


def expanded_distances(base, base_sq_norms, queries):
    """|x|^2 - 2 x.q for every query row and base row: |x - q|^2 less the per-row |q|^2.

    In place on the product, so the block is held once, not three times.
    """
    distances = queries @ base.T
    distances *= -2.0
    distances += base_sq_norms
    return distances


def squared_norms(base):
    return np.einsum("ij,ij->i", base, base)


def exact_neighbours(base, queries, k, candidates=None):
    """Indices of the k nearest base rows of each query, by exact float32 distance.

    The matrix-product form ranks candidates fast but loses digits to
    cancellation, so the best `candidates` per query are ranked again by
    sum((x - q)^2) computed directly.
    """
    candidates = max(k, candidates or 4 * k)
    norms = squared_norms(base)
    result = []
    for block in query_blocks(queries):
        shortlist = nearest_sorted(expanded_distances(base, norms, block), candidates)
        diffs = base[shortlist] - block[:, None, :]
        direct = np.einsum("qcd,qcd->qc", diffs, diffs)
        result.append(np.take_along_axis(shortlist, nearest_sorted(direct, k), axis=1))
    return np.concatenate(result) if result else np.empty((0, k), dtype=np.int64)


def ground_truth(base, queries, cache_dir):
    """The exact top 10 of every query, computed once per data set and cached."""
    name = f"truth-{content_key(base, queries)}-top{TRUTH_NEIGHBOURS}"
    return cached_array(cache_dir, name,
                        lambda: exact_neighbours(base, queries, TRUTH_NEIGHBOURS))


class NumpyExact:
    """NumPy `X @ q` brute force: the exact, uncompressed baseline."""

    name = "NumPy X @ q"
    family = "exact"
    needs_training = False
    encodes = False  # it searches the float vectors as they are

    def __init__(self, dim):
        self.dim = dim
        self.base = None
        self.norms = None

    def add(self, base):
        self.base = base
        self.norms = squared_norms(base)

    def bytes_per_vector(self):
        return 4 * self.dim

    def search(self, queries, k):
        return np.concatenate([nearest_sorted(expanded_distances(self.base, self.norms, block), k)
                               for block in query_blocks(queries)])

    def search_one(self, query, k):
        return self.search(query[None, :], k)

    def release(self):
        self.base = self.norms = None
