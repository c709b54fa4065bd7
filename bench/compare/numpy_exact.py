"""NumPy `X @ q` brute force: the exact, uncompressed baseline."""

import numpy as np

from .exact import expanded_distances, nearest_sorted, query_blocks, squared_norms


class NumpyExact:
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
