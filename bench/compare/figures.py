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


@dataclass
class IndexRowFigures:
    """One method at k = 10, on each thread count of INDEX_THREADS."""

    setting: str
    method: str
    family: str  # "vantorel", "faiss" or "scann"
    role: str  # "index", "index refine", "scan", "peer" or "re-ranking peer"
    bits: int | None  # ours only
    plotted: bool  # drawn on the search rate plot
    bytes_per_vector: int  # codes, plus the float32 vectors where it re-ranks with them
    queries_per_s: dict[int, float]  # threads -> batch search rate
    latency_seconds: float  # one query at a time, one thread
    recall_10: float
    search_peak_bytes: int  # the largest of the batch searches


@dataclass
class SweepPoint:
    candidates: int
    recall_10: float
    queries_per_s: float


@dataclass
class CandidateSweep:
    """vantorel.Index.search at k = 10 over a range of first-pass candidates."""

    method: str
    threads: int
    default_candidates: int
    points: list[SweepPoint]  # ascending candidates; the last one is the full scan

    @property
    def full_scan(self):
        return self.points[-1]


@dataclass
class SettingFigures:
    methods: list[MethodFigures]  # k = 100
    index_rows: list[IndexRowFigures]
    sweeps: list[CandidateSweep]  # one per bit width
