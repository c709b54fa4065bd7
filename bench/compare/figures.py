"""The measured figures of one method on one setting, and the view of a setting's figures
that the goals read."""

from dataclasses import dataclass

from .settings import RECALL_TOLERANCE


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
class IndexMemory:
    """Bytes per stored vector of each array of a vantorel.Index, read from its state."""

    code_size: int  # one standard code
    parts: dict[str, float]  # "codes", "coarse", "coarse_norms", "ids" and, kept, "vectors"

    @property
    def search_bytes(self):
        """What the search reads per vector: the code, the coarse plane and its norm."""
        return sum(self.parts[name] for name in ("codes", "coarse", "coarse_norms"))

    @property
    def bytes_per_vector(self):
        """The search's bytes, plus the float32 vectors where they are kept (as for the
        peers that re-rank with them); the ids are left out, as for every peer."""
        return self.search_bytes + self.parts.get("vectors", 0.0)


@dataclass
class Calibration:
    """Recall@10 of a re-ranking method at the re-ranked counts a binary search tried."""

    recalls: dict[int, float]  # re-ranked candidates -> recall@10, ascending
    chosen: int | None  # the fewest reaching the target; None: none on the grid did
    used: int  # chosen, or the grid's largest when none reached the target


@dataclass
class IndexRowFigures:
    """One method at k = 10, on each thread count of INDEX_THREADS."""

    setting: str
    method: str
    family: str  # "vantorel", "faiss" or "scann"
    role: str  # "index", "index refine", "peer" or "re-ranking peer"
    bits: int | None  # ours only
    setting_label: str  # the candidates, k_factor or reorder count it ran at; "" for none
    bytes_per_vector: float  # codes, plus the float32 vectors where it re-ranks with them
    queries_per_s: dict[int, float]  # threads -> batch search rate
    latency_seconds: dict[int, float]  # threads -> one query at a time
    recall_10: float
    search_peak_bytes: int  # the largest of the batch searches
    add_per_s: dict[int, float] | None = None  # threads -> Index.add rate; ours only
    memory: IndexMemory | None = None  # ours only
    stages: dict[str, float] | None = None  # stage -> median seconds; ours without refine
    calibration: Calibration | None = None  # the methods that re-rank


@dataclass
class SweepPoint:
    candidates: int
    recall_10: float
    queries_per_s: float


@dataclass
class CandidateSweep:
    """vantorel.Index.search at k = 10 over a range of first-pass candidates."""

    method: str
    bits: int
    threads: int
    queries: int  # the sweep searches the first this many of the setting's queries
    default_candidates: int
    points: list[SweepPoint]  # ascending candidates; the last one is the full scan
    # Share of the full scan's top 10 (every code ranked by its estimate: the exact mode)
    # that the default search returns, averaged over the queries.
    exact_agreement: float
    # Codes the default search ranked exactly, the mean over one-query searches.
    default_reranked: float

    @property
    def full_scan(self):
        return self.points[-1]

    @property
    def default_point(self):
        """The point at the default candidates (the full scan when they cover the base)."""
        return next(p for p in self.points
                    if p.candidates == min(self.default_candidates, self.full_scan.candidates))


@dataclass
class CenterCosts:
    """What the default codes cost beside plain ones (`center=None`), one bit width, on one
    thread: index memory per vector and the time of Index.add of the whole base."""

    bits: int
    plain_available: bool  # False: this build has no `center`, and both are the default
    bytes_per_vector: float  # every array of the index's state, over the vectors
    plain_bytes_per_vector: float
    add_seconds: float  # median of interleaved adds into fresh indexes
    plain_add_seconds: float


@dataclass
class SettingFigures:
    dim: int
    methods: list[MethodFigures]  # k = 100; empty where the setting leaves them out
    index_rows: list[IndexRowFigures]
    sweeps: list[CandidateSweep]  # one per bit width
    mean_cosine: float  # between two base rows, on a sample (datasets.mean_pairwise_cosine)
    costs: list[CenterCosts]  # one per bit width


class SettingView:
    """The rows and sweeps of one setting that the goals read, by role."""

    def __init__(self, figures):
        rows = figures.index_rows
        self.dim = figures.dim
        self.index = {r.bits: r for r in rows if r.role == "index"}
        self.refine = {r.bits: r for r in rows if r.role == "index refine"}
        self.fast_scan = next(r for r in rows if r.role == "peer")
        self.faiss_refine = next(r for r in rows if r.role == "re-ranking peer"
                                 and r.family == "faiss")
        self.scann = next(r for r in rows if r.family == "scann")
        self.sweeps = {s.bits: s for s in figures.sweeps}
        self.costs = {c.bits: c for c in figures.costs}

    def recall_gap(self, bits):
        """(R@10 at the default candidates, the full scan's, within tolerance), on the sweep's
        queries."""
        sweep = self.sweeps[bits]
        default, full = sweep.default_point.recall_10, sweep.full_scan.recall_10
        return default, full, full - default <= RECALL_TOLERANCE
