"""vantorel as a search method: encode_batch, then distance_m_to_n with a top-k selection."""

import time

import numpy as np
from _vantorel import VantorelSpace

from .exact import nearest_sorted, query_blocks


class VantorelScan:
    family = "vantorel"
    needs_training = False
    encodes = True

    def __init__(self, dim, bits, threads):
        self.name = f"vantorel {bits}-bit"
        self.space = VantorelSpace(dim, bits, num_threads=threads)
        self.codes = None
        self.scan_seconds = 0.0  # time inside the distance kernels during the last search call

    def add(self, base):
        self.codes = self.space.encode_batch(base)

    def encode(self, vectors):
        return self.space.encode_batch(vectors)

    def bytes_per_vector(self):
        return self.space.code_size_bytes()

    def search(self, queries, k):
        self.scan_seconds = 0.0
        found = []
        for block in query_blocks(queries):
            start = time.perf_counter()
            distances = self.space.distance_m_to_n(block, self.codes)
            self.scan_seconds += time.perf_counter() - start
            found.append(nearest_sorted(distances, k))
            del distances  # or the next block's result is allocated while this one lives
        return np.concatenate(found)

    def search_one(self, query, k):
        start = time.perf_counter()
        distances = self.space.distance_1_to_n(query, self.codes)
        self.scan_seconds = time.perf_counter() - start
        return nearest_sorted(distances[None, :], k)

    def symmetric(self, rows_a, rows_b):
        return self.space.distance_m_to_n_symmetric(self.codes[:rows_a], self.codes[:rows_b])

    def release(self):
        self.codes = None
