"""What one benchmark run measures: data sizes, k, repetitions."""

from dataclasses import dataclass

NEIGHBOURS = 100  # k of every search; recall@100 needs 100 results per query
TRUTH_NEIGHBOURS = 10  # every recall is measured against the exact top 10
TIMED_RUNS = 5
ENCODE_SAMPLE = 20_000  # rows timed for the encode rate; the full base is encoded once
SYMMETRIC_BLOCK = (128, 8192)  # codes_a rows x codes_b rows timed for the symmetric rate
# Idle worker threads of a thread pool spin for a while before they sleep (OpenBLAS
# for up to ~0.1 s): a pause before each method keeps the last library's spinning
# threads off the cores the next one is timed on.
SETTLE_SECONDS = 0.5

DEFAULT_BASE = 200_000
QUICK_BASE = 10_000
QUICK_QUERIES = 100
# d = 1536 is the embedding-like set on which the first pass must lead most.
SYNTHETIC_DIMS = (128, 768, 1536)
# The same mixture shifted away from the origin (datasets.OFF_ORIGIN_OFFSET), at the same
# dims; their settings are named OFF_ORIGIN_PREFIX + "d=<dim>", today's SYNTHETIC_PREFIX + ....
OFF_ORIGIN_DIMS = (128, 768, 1536)
SYNTHETIC_PREFIX, OFF_ORIGIN_PREFIX = "synthetic ", "off-origin "
# Queries of the k = 10 rows: as many as the real set ships, so that every set is
# measured on the same count.
INDEX_QUERIES = 1000
# The k = 100 tables (today's scan path and every faiss index) take a prefix of
# them. faiss's 4-bit RaBitQ and our 8-bit scan take tens of milliseconds per query
# over 200,000 vectors at dim 768, and each search runs six times. About
# 128,000 / dim queries (1,000 at dim 128, 166 at dim 768) keep those tables near
# 7 minutes on two quiet cores. Never fewer than 100: our batched search runs on
# one thread for 64 query rows or fewer.
QUERY_BUDGET_DIMS = 128_000
MIN_QUERIES, MAX_QUERIES = 100, 1000
# Above this dim the k = 100 tables are left out: at d = 1536 faiss's RaBitQ and
# flat indexes alone would add several minutes, and the goals are all at k = 10.
K100_MAX_DIM = 1024


# The rows of vantorel.Index.search and the peers it is weighed against: k = 10,
# each method on one thread and on two.
INDEX_NEIGHBOURS = 10
INDEX_THREADS = (1, 2)
# First-pass candidates of the recall-throughput sweep; the full scan
# (candidates = len(index)) and the default are added to these. The sweep searches
# a prefix of the queries: its full scan alone would take minutes over 1,000 queries
# at d = 1536, and 300 queries still resolve the 0.005 of recall the default may lose.
CANDIDATE_SWEEP = (10, 20, 40, 80, 160, 320, 640)
SWEEP_QUERIES = 300
SWEEP_BITS = (4, 8)
# The default candidates must keep recall@10 within this of the full scan's.
RECALL_TOLERANCE = 0.005
# Each k = 10 measurement is a warm-up call, then 5, 3 or 1 timed calls as fit
# in about this many seconds: the slow searches take seconds per call, the fast
# ones milliseconds. The sweep's points, which only draw the curve, get less.
MEASURE_BUDGET_SECONDS = 4.0
SWEEP_BUDGET_SECONDS = 2.0
LATENCY_QUERIES = 100  # single-query latency: the median over this many queries, each once
STAGE_QUERIES = 200  # per-stage split of one query: medians over this many queries
# Our adds are timed into fresh indexes, up to ADD_RUNS times as fit in the budget.
ADD_RUNS = 3
ADD_BUDGET_SECONDS = 1.0
# What the default (centred) codes cost beside plain ones: this many adds of each kind on
# one thread, interleaved.
COST_ROUNDS = 3

# The methods that re-rank by float32 vectors (ours with refine, faiss RefineFlat,
# ScaNN's reorder) are each run at the fewest re-ranked candidates on this grid
# (our `candidates`, faiss's k_factor * k, ScaNN's reorder count) whose recall@10
# reaches REFINE_RECALL. One grid for all, about 1.25x apart, so that none gains
# from a finer grid.
REFINE_RECALL = 0.99
RERANK_GRID = (10, 12, 15, 20, 25, 30, 40, 50, 60, 80, 100, 120, 160, 200, 250, 320, 400,
               500, 640, 800, 1000, 1280, 1600, 2000, 2560)
SCANN_TRAINING_SAMPLE = 50_000  # rows its quantiser trains on; ScaNN's default is 100,000
SCANN_DIMS_PER_BLOCK = 2  # 16 centres (4 bits) per pair of coordinates, as PQ with M = d/2
RABITQ_QUERY_BITS = 8  # faiss's default, 0, keeps the queries in float and scans far slower

# Real sentence embeddings beside the synthetic sets, relative to the project root: MiniLM,
# whose rows spread in every direction, and two E5 models', which crowd into a narrow cone.
# A set's setting is named after its directory and dim ("minilm-debian d=384").
REAL_SET = "../shared/data/minilm-debian"
REAL_SETS = (REAL_SET, "../shared/data/e5small-debian", "../shared/data/e5base-debian")
# The real sets (by directory name) that keep the k = 100 tables, as today's synthetic sets
# do; every goal of the others is at k = 10.
K100_REAL_SETS = ("minilm-debian",)


def default_queries(dim):
    return min(MAX_QUERIES, max(MIN_QUERIES, QUERY_BUDGET_DIMS // dim))


@dataclass(frozen=True)
class Setting:
    """One data set the methods are compared on."""

    name: str
    dim: int
    num_base: int
    num_queries: int  # of the k = 10 rows
    k100_queries: int  # the prefix the k = 100 tables search; 0 leaves them out
