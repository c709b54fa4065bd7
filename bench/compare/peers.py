"""The indexes compared against, all run in this process: faiss, and ScaNN among the k = 10 rows."""

import contextlib
import os

import faiss
import numpy as np
import scann

from .settings import REFINE_K_FACTOR, SCANN_REORDER, SCANN_TRAINING_SAMPLE

RABITQ_QUERY_BITS = 8  # faiss's default, 0, keeps the queries in float and scans far slower
SCANN_DIMS_PER_BLOCK = 2  # 16 centres (4 bits) per pair of coordinates, as PQ with M = d/2


class FaissIndex:
    family = "faiss"
    encodes = True

    bits = None  # the k = 10 rows pair ours with peers by role, and with our scans by bits

    def __init__(self, name, index, plotted=True, role="peer"):
        self.name = name
        self.role = role  # as a k = 10 row: "peer", or "re-ranking peer"
        self.index = index
        self.needs_training = not index.is_trained
        self.plotted = plotted  # as a k = 10 row; False where its k = 100 point says the same

    def train(self, base):
        self.index.train(base)

    def add(self, base):
        self.index.add(base)

    def prepare(self, base):
        self.train(base)
        self.add(base)

    def use_threads(self, threads):
        faiss.omp_set_num_threads(threads)

    def encode(self, vectors):
        return self.index.sa_encode(vectors)

    def bytes_per_vector(self):
        return self.index.sa_code_size()

    def search(self, queries, k):
        return self.index.search(queries, k)[1]

    def search_one(self, query, k):
        return self.search(query[None, :], k)

    def release(self):
        self.index = None


class ScannAsymmetricHashing:
    """ScaNN's brute-force asymmetric hashing (no partitioning tree), re-ranked exactly."""

    family = "scann"
    plotted = True
    role = "re-ranking peer"
    bits = None

    def __init__(self, dim, training_threads):
        self.name = f"ScaNN AH {SCANN_DIMS_PER_BLOCK} dims/block + reorder({SCANN_REORDER})"
        self.dim = dim
        self.training_threads = training_threads
        self.searcher = None

    def prepare(self, base):
        builder = (scann.scann_ops_pybind.builder(base, 10, "squared_l2")
                   .score_ah(SCANN_DIMS_PER_BLOCK, anisotropic_quantization_threshold=float("nan"),
                             training_sample_size=min(SCANN_TRAINING_SAMPLE, len(base)))
                   .reorder(SCANN_REORDER))
        builder.set_n_training_threads(self.training_threads)
        with _stderr_silenced():  # its training logs a line per step through absl
            self.searcher = builder.build()

    def use_threads(self, threads):
        self.searcher.set_num_threads(threads)

    def bytes_per_vector(self):
        """Its 4-bit codes plus the float32 vectors it re-ranks with."""
        blocks = -(-self.dim // SCANN_DIMS_PER_BLOCK)
        return -(-blocks // 2) + 4 * self.dim

    def search(self, queries, k):
        return self.searcher.search_batched_parallel(queries, final_num_neighbors=k)[0].astype(
            np.int64)

    def search_one(self, query, k):
        return self.searcher.search(query, final_num_neighbors=k)[0].astype(np.int64)[None, :]

    def release(self):
        self.searcher = None


@contextlib.contextmanager
def _stderr_silenced():
    """File descriptor 2 on /dev/null: native code writes there, bypassing sys.stderr."""
    saved = os.dup(2)
    try:
        with open(os.devnull, "w") as devnull:
            os.dup2(devnull.fileno(), 2)
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def rotated_rabitq(dim, bits):
    """IndexRaBitQ behind a random rotation, as faiss recommends; 1.13 takes the bit count third."""
    rabitq = faiss.IndexRaBitQ(dim, faiss.METRIC_L2, bits)
    rabitq.qb = RABITQ_QUERY_BITS
    return faiss.IndexPreTransform(faiss.RandomRotationMatrix(dim, dim), rabitq)


def fast_scan_subquantizers(dim, target_bytes):
    """M dividing dim whose code (4 bits per sub-quantizer) is closest to target_bytes."""
    choices = [m for m in range(1, dim + 1) if dim % m == 0]
    return min(choices, key=lambda m: (abs((m + 1) // 2 - target_bytes), m))


def fast_scan(dim, target_bytes):
    m = fast_scan_subquantizers(dim, target_bytes)
    return f"faiss PQFastScan M={m}", faiss.IndexPQFastScan(dim, m, 4)


def faiss_peers(dim, ours_4bit_bytes):
    sq = faiss.ScalarQuantizer
    return [
        FaissIndex("faiss IndexFlatL2", faiss.IndexFlatL2(dim)),
        FaissIndex("faiss SQ QT_8bit", faiss.IndexScalarQuantizer(dim, sq.QT_8bit)),
        FaissIndex("faiss SQ QT_4bit", faiss.IndexScalarQuantizer(dim, sq.QT_4bit)),
        FaissIndex("faiss RaBitQ 1-bit", rotated_rabitq(dim, 1)),
        FaissIndex("faiss RaBitQ 4-bit", rotated_rabitq(dim, 4)),
        FaissIndex(*fast_scan(dim, ours_4bit_bytes)),
    ]


def refined_fast_scan(dim):
    """PQ fast scan with M near d/2 (d/4 bytes), its best REFINE_K_FACTOR * k re-ranked exactly."""
    name, index = fast_scan(dim, dim // 4)
    refine = faiss.IndexRefineFlat(index)
    refine.k_factor = REFINE_K_FACTOR
    return FaissIndex(f"{name} + RefineFlat k_factor {REFINE_K_FACTOR}", refine,
                      role="re-ranking peer")


def k10_peers(dim, ours_4bit_bytes, threads):
    """The peers of the k = 10 rows: the matched-size fast scan and the two that re-rank."""
    return [FaissIndex(*fast_scan(dim, ours_4bit_bytes), plotted=False),
            refined_fast_scan(dim), ScannAsymmetricHashing(dim, threads)]
