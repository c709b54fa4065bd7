"""The measured figures of one method on one setting."""

from dataclasses import dataclass


@dataclass
class ScanFigures:
    """Our distance kernels alone, without the top-k selection."""

    batch_pairs_per_s: float  # distance_m_to_n, query-code pairs per second
    batch_code_bytes_per_s: float
    batch_share_of_memory_rate: float
    batch_share_of_search_time: float  # the rest is the top-k selection in NumPy
    single_seconds: float  # distance_1_to_n, one query against the whole base
    single_code_bytes_per_s: float
    single_share_of_memory_rate: float
    symmetric_pairs_per_s: float  # distance_m_to_n_symmetric


@dataclass
class MethodFigures:
    setting: str
    method: str
    family: str  # "vantorel", "faiss" or "exact"
    bytes_per_vector: int
    train_seconds: float | None  # one run; None when the method needs no training
    encode_per_s: float | None  # None when the method keeps the float vectors as they are
    add_peak_bytes: int  # extra resident memory while adding the whole base (index included)
    search_queries_per_s: float
    search_peak_bytes: int
    latency_seconds: float  # one query, top k
    recall_1: float
    recall_10: float
    recall_100: float
    scan: ScanFigures | None = None
