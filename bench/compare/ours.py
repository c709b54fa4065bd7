"""vantorel as a search method: today's scan path (encode_batch, then distance_m_to_n with a
top-k selection in NumPy), and vantorel.Index.search."""

import inspect
import statistics
import time
import warnings

import numpy as np
from _vantorel import VantorelSpace

import vantorel

from .exact import nearest_sorted, query_blocks
from .figures import IndexMemory
from .settings import ADD_BUDGET_SECONDS, ADD_RUNS, INDEX_NEIGHBOURS


# Whether this build's Index takes `center` (None: plain codes, as before centring). Without
# it the plain and the default index are one and the same.
PLAIN_CODES_AVAILABLE = "center" in inspect.signature(vantorel.Index).parameters


def new_index(dim, bits, threads, keep_vectors=False, plain=False):
    """A vantorel.Index with the default codes, or plain ones where this build has them."""
    options = {"center": None} if plain and PLAIN_CODES_AVAILABLE else {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vantorel.PaddingWarning)  # noise here
        return vantorel.Index(dim, bits, num_threads=threads, keep_vectors=keep_vectors,
                              **options)


def index_bytes_per_vector(index):
    """Every array of the index's state (codes, coarse plane, norms, ids, whatever the
    codes need beside them), over the stored vectors."""
    arrays = [value for value in index._core.state().values() if hasattr(value, "nbytes")]
    return sum(array.nbytes for array in arrays) / len(index)


class VantorelScan:
    """Today's path. Its space is made here, before any progress bar: at a padded dim
    it writes a line to standard error."""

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


class VantorelIndex:
    """vantorel.Index.search at its default candidates; with refine=True it keeps the
    vectors, re-ranks by true distances and runs at the candidates set_reranked chose."""

    family = "vantorel"

    def __init__(self, dim, bits, refine):
        self.name = f"vantorel.Index {bits}-bit" + (" refine" if refine else "")
        self.role = "index refine" if refine else "index"
        self.calibrated = refine
        self.dim, self.bits, self.refine = dim, bits, refine
        self.candidates = None  # None: the index's default
        self.base = None
        self.index = None
        self.add_seconds = None

    def prepare(self, base):
        self.base = base

    def use_threads(self, threads):
        """A fresh index on `threads` threads, filled with the base (the count is fixed when
        an Index is made). add_seconds: the median of up to ADD_RUNS adds, each into a fresh
        index, as many as fit in ADD_BUDGET_SECONDS."""
        seconds = []
        while True:
            self.index = None  # freed before the next one fills
            self.index = new_index(self.dim, self.bits, threads, keep_vectors=self.refine)
            start = time.perf_counter()
            self.index.add(self.base)
            seconds.append(time.perf_counter() - start)
            if len(seconds) == ADD_RUNS or sum(seconds) + seconds[-1] > ADD_BUDGET_SECONDS:
                break
        self.add_seconds = statistics.median(seconds)

    def set_reranked(self, candidates):
        self.candidates = candidates

    def setting_label(self):
        if self.candidates is None:
            return f"{self.index.default_candidates(INDEX_NEIGHBOURS):,} candidates, the default"
        return f"{self.candidates:,} candidates"

    def memory(self):
        """Bytes per vector of each array the index holds, read from its state."""
        state = self.index._core.state()
        count = len(self.index)
        parts = {name: state[name].nbytes / count
                 for name in ("codes", "coarse", "coarse_norms", "ids", "vectors")
                 if state[name] is not None}
        return IndexMemory(code_size=self.index.code_size_bytes, parts=parts)

    def search(self, queries, k, candidates=None):
        return self.index.search(queries, k, candidates=candidates or self.candidates,
                                 refine=self.refine)[1]

    def search_one(self, query, k):
        found = self.index.search(query, k, candidates=self.candidates, refine=self.refine)[1]
        return found[None, :]

    def stage_times(self, queries, k, warm_up=10):
        """Median seconds of each stage of a one-query search by the default rule (candidates
        0), over `queries` each searched once on this thread after `warm_up` of them, and
        ``reranked``, the mean number of codes those searches ranked exactly."""
        core = self.index._core
        for query in queries[:warm_up]:
            core.stage_times(query, k, 0)
        samples = [core.stage_times(query, k, 0) for query in queries]
        stages = {stage: statistics.median(s[stage] for s in samples) for stage in samples[0]}
        stages["reranked"] = statistics.mean(s["reranked"] for s in samples)
        return stages

    def release(self):
        self.base = self.index = None
