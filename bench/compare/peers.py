"""The indexes compared against, all run in this process: faiss, and ScaNN among the k = 10 rows."""

import faiss
import numpy as np
import scann

from bench.common import stderr_silenced

from .settings import (INDEX_NEIGHBOURS, RABITQ_QUERY_BITS, RERANK_GRID, SCANN_DIMS_PER_BLOCK,
                       SCANN_TRAINING_SAMPLE)


class FaissIndex:
    family = "faiss"
    encodes = True
    role = "peer"  # as a k = 10 row
    calibrated = False
    add_seconds = None  # only our adds are timed
    bits = None  # ours only

    def __init__(self, name, index):
        self.name = name
        self.index = index
        self.needs_training = not index.is_trained

    def train(self, base):
        # On one thread: an OpenMP team training PQ's thousands of tiny k-means slows
        # down tens of times as soon as another process shares the cores.
        threads = faiss.omp_get_max_threads()
        faiss.omp_set_num_threads(1)
        try:
            self.index.train(base)
        finally:
            faiss.omp_set_num_threads(threads)

    def add(self, base):
        self.index.add(base)

    def prepare(self, base):
        self.train(base)
        self.add(base)

    def use_threads(self, threads):
        faiss.omp_set_num_threads(threads)

    def setting_label(self):
        return ""  # nothing to choose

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


class FaissRefine(FaissIndex):
    """IndexRefineFlat: its base index's best k_factor * k re-ranked by the float32 vectors."""

    role = "re-ranking peer"
    calibrated = True

    def __init__(self, name, base_index):
        super().__init__(name, faiss.IndexRefineFlat(base_index))
        self.reranked = RERANK_GRID[-1]

    def set_reranked(self, candidates):
        self.reranked = candidates

    def setting_label(self):
        return f"k_factor {self.reranked / INDEX_NEIGHBOURS:g}, {self.reranked:,} re-ranked"

    def search(self, queries, k):
        self.index.k_factor = self.reranked / k  # k is INDEX_NEIGHBOURS in every k = 10 row
        return super().search(queries, k)


class ScannAsymmetricHashing:
    """ScaNN's brute-force asymmetric hashing (no partitioning tree), its best `reranked`
    re-ranked exactly."""

    family = "scann"
    role = "re-ranking peer"
    calibrated = True
    add_seconds = None
    bits = None

    def __init__(self, dim, training_threads):
        self.name = f"ScaNN AH {SCANN_DIMS_PER_BLOCK} dims/block + reorder"
        self.dim = dim
        self.training_threads = training_threads
        self.reranked = RERANK_GRID[-1]
        self.searcher = None

    def prepare(self, base):
        builder = (scann.scann_ops_pybind.builder(base, 10, "squared_l2")
                   .score_ah(SCANN_DIMS_PER_BLOCK, anisotropic_quantization_threshold=float("nan"),
                             training_sample_size=min(SCANN_TRAINING_SAMPLE, len(base)))
                   .reorder(self.reranked))  # each search passes its own count
        builder.set_n_training_threads(self.training_threads)
        with stderr_silenced():  # its training logs a line per step through absl
            self.searcher = builder.build()

    def use_threads(self, threads):
        self.searcher.set_num_threads(threads)

    def set_reranked(self, candidates):
        self.reranked = candidates

    def setting_label(self):
        return f"reorder {self.reranked:,}"

    def bytes_per_vector(self):
        """Its 4-bit codes plus the float32 vectors it re-ranks with."""
        blocks = -(-self.dim // SCANN_DIMS_PER_BLOCK)
        return -(-blocks // 2) + 4 * self.dim

    def search(self, queries, k):
        ids = self.searcher.search_batched_parallel(queries, final_num_neighbors=k,
                                                    pre_reorder_num_neighbors=self.reranked)[0]
        return ids.astype(np.int64)

    def search_one(self, query, k):
        ids = self.searcher.search(query, final_num_neighbors=k,
                                   pre_reorder_num_neighbors=self.reranked)[0]
        return ids.astype(np.int64)[None, :]

    def release(self):
        self.searcher = None


def rotated_rabitq(dim, bits):
    """IndexRaBitQ behind a random rotation, as faiss recommends; 1.13 takes the bit count third."""
    rabitq = faiss.IndexRaBitQ(dim, faiss.METRIC_L2, bits)
    rabitq.qb = RABITQ_QUERY_BITS
    return faiss.IndexPreTransform(faiss.RandomRotationMatrix(dim, dim), rabitq)


def fast_scan(dim, subquantizers):
    """PQ fast scan with 4-bit sub-quantizers, half a byte each."""
    return (f"faiss PQFastScan M={subquantizers}",
            faiss.IndexPQFastScan(dim, subquantizers, 4))


def half_subquantizers(dim):
    """d/2 sub-quantizers (two coordinates each) when d is even; else the largest divisor
    of d below d/2."""
    return max((m for m in range(1, dim // 2 + 1) if dim % m == 0), default=1)


def faiss_peers(dim):
    sq = faiss.ScalarQuantizer
    return [
        FaissIndex("faiss IndexFlatL2", faiss.IndexFlatL2(dim)),
        FaissIndex("faiss SQ QT_8bit", faiss.IndexScalarQuantizer(dim, sq.QT_8bit)),
        FaissIndex("faiss SQ QT_4bit", faiss.IndexScalarQuantizer(dim, sq.QT_4bit)),
        FaissIndex("faiss RaBitQ 1-bit", rotated_rabitq(dim, 1)),
        FaissIndex("faiss RaBitQ 4-bit", rotated_rabitq(dim, 4)),
        FaissIndex(*fast_scan(dim, dim)),
    ]


def k10_peers(dim, threads):
    """The peers of the k = 10 rows: the fast scan with M = d (one sub-quantizer per
    coordinate, the most its layout allows) and the two that re-rank."""
    name, index = fast_scan(dim, half_subquantizers(dim))
    return [FaissIndex(*fast_scan(dim, dim)), FaissRefine(f"{name} + RefineFlat", index),
            ScannAsymmetricHashing(dim, threads)]
