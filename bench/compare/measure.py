"""Time and recall of one step (its peak memory: bench.common.PeakMemory)."""

import time

from bench.common import median_seconds

from .settings import MEASURE_BUDGET_SECONDS, TIMED_RUNS, TRUTH_NEIGHBOURS


def median_run(fn, repeats=TIMED_RUNS):
    """(median seconds of `repeats` timed calls after one warm-up call, the last call's result)."""
    results = []
    seconds = median_seconds(lambda: results.append(fn()), repeats=repeats)
    return seconds, results[-1]


def budgeted_run(fn, budget=MEASURE_BUDGET_SECONDS):
    """median_run(fn) with as many of 5, 3 or 1 timed calls as fit in `budget` seconds,
    judged by the warm-up call."""
    start = time.perf_counter()
    result = fn()
    warm_up = time.perf_counter() - start
    repeats = next(count for count in (TIMED_RUNS, 3, 1) if count * warm_up <= budget or count == 1)
    return median_seconds(fn, repeats=repeats, warmup=0), result


def recall_at(found, truth, at):
    """Share of the exact top min(at, 10) that appears among the first `at` results.

    recall@1: the first result is the exact nearest neighbour; recall@10: the
    overlap of the returned and exact top 10, over 10; recall@100: how many of
    the exact top 10 are among the 100 returned, over 10. Averaged over queries.
    """
    wanted = truth[:, :min(at, TRUTH_NEIGHBOURS)]
    hits = (wanted[:, :, None] == found[:, None, :at]).any(axis=2)
    return float(hits.mean())
