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
SYNTHETIC_DIMS = (128, 768)
# faiss's 4-bit RaBitQ and our 8-bit scan take tens of milliseconds per query over
# 200,000 vectors at dim 768, and each search runs six times. About 128,000 / dim
# queries (1,000 at dim 128, 166 at dim 768) keep the default run near 7 minutes
# on two quiet cores. Never fewer than 100: our batched search runs on one
# thread for 64 query rows or fewer.
QUERY_BUDGET_DIMS = 128_000
MIN_QUERIES, MAX_QUERIES = 100, 1000


# The rows of vantorel.Index.search and the peers it is weighed against: k = 10,
# each method on one thread and on two.
INDEX_NEIGHBOURS = 10
INDEX_THREADS = (1, 2)
# First-pass candidates of the recall-throughput sweep; the full scan
# (candidates = len(index)) and the default are added to these.
CANDIDATE_SWEEP = (10, 20, 40, 80, 160, 320, 640)
SWEEP_BITS = (4, 8)
# The default candidates must keep recall@10 within this of the full scan's.
RECALL_TOLERANCE = 0.005
# Each k = 10 measurement is a warm-up call, then 5, 3 or 1 timed calls as fit
# in about this many seconds: the slow full scans and today's scan path take
# seconds per call, the fast searches milliseconds.
MEASURE_BUDGET_SECONDS = 4.0
LATENCY_QUERIES = 20  # single-query latency: the median over this many queries, each once
REFINE_K_FACTOR = 4  # faiss IndexRefineFlat re-ranks k_factor * k candidates exactly
SCANN_REORDER = 100  # ScaNN re-ranks its best 100 exactly
SCANN_TRAINING_SAMPLE = 50_000  # rows its quantiser trains on; ScaNN's default is 100,000

# Real sentence embeddings beside the synthetic sets, relative to the project root.
REAL_SET = "../shared/data/minilm-debian"
REAL_SET_NAME = "minilm-debian d=384"


def default_queries(dim):
    return min(MAX_QUERIES, max(MIN_QUERIES, QUERY_BUDGET_DIMS // dim))


@dataclass(frozen=True)
class Setting:
    """One data set the methods are compared on."""

    name: str
    dim: int
    num_base: int
    num_queries: int
