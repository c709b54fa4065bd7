"""vantorel as a search method: today's scan path (encode_batch, then distance_m_to_n with a
top-k selection in NumPy), and vantorel.Index.search."""

import time
import warnings

import numpy as np
from _vantorel import VantorelSpace

import vantorel

from .exact import nearest_sorted, query_blocks


class VantorelScan:
    """Today's path. Its spaces, one per thread count, are all made here, before
    any progress bar: at a padded dim each writes a line to standard error."""

    family = "vantorel"
    needs_training = False
    encodes = True
    role = "scan"  # among the k = 10 rows
    plotted = False  # as a k = 10 row: the k = 100 rows already show this path

    def __init__(self, dim, bits, thread_counts, name=None):
        self.name = name or f"vantorel {bits}-bit"
        self.bits = bits
        self.spaces = {threads: VantorelSpace(dim, bits, num_threads=threads)
                       for threads in thread_counts}
        self.space = self.spaces[thread_counts[0]]
        self.codes = None
        self.scan_seconds = 0.0  # time inside the distance kernels during the last search call

    def add(self, base):
        self.codes = self.space.encode_batch(base)

    prepare = add

    def use_threads(self, threads):
        self.space = self.spaces[threads]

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


class VantorelIndex:
    """vantorel.Index.search; refine=True keeps the vectors and re-ranks by true distances."""

    family = "vantorel"
    plotted = True

    def __init__(self, dim, bits, refine):
        self.name = f"vantorel.Index {bits}-bit" + (" refine" if refine else "")
        self.role = "index refine" if refine else "index"
        self.dim, self.bits, self.refine = dim, bits, refine
        self.base = None
        self.index = None

    def prepare(self, base):
        self.base = base

    def use_threads(self, threads):
        """A fresh index on `threads` threads: the count is fixed when an Index is made."""
        self.index = None  # freed before the next one fills
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", vantorel.PaddingWarning)  # noise here
            self.index = vantorel.Index(self.dim, self.bits, num_threads=threads,
                                        keep_vectors=self.refine)
        self.index.add(self.base)

    def bytes_per_vector(self):
        return self.index.code_size_bytes + (4 * self.dim if self.refine else 0)

    def search(self, queries, k, candidates=None):
        return self.index.search(queries, k, candidates=candidates, refine=self.refine)[1]

    def search_one(self, query, k):
        return self.index.search(query, k, refine=self.refine)[1][None, :]

    def release(self):
        self.base = self.index = None
