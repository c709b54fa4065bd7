"""Two Python threads searching one vantorel.Index at once, against one thread alone.

Index.search releases the GIL while it works, so two Python threads sharing
one index should search about twice as fast on two cores as one thread does.
Each index runs with num_threads=1, so each Python thread keeps one core busy.
For each dim and bit width it times the same queries searched in batches of
100 and one query per call (where the GIL would matter most): by one thread,
and split in halves between two threads started together. The ratio is the
two-thread search rate over the one-thread rate; 2.00 is the ceiling.

A second table times one query a call on an index at its default thread
count (every core) against the same index on one thread, one call of each in
turn, idle and beside a background load of one busy process per core: the
default must never be the slower (a ratio at most 1.00, noise aside).

    .venv/bin/python bench/bench_parallel_search.py [--quick]
"""

import argparse
import contextlib
import multiprocessing
import os
import statistics
import threading
import time
import warnings

import numpy as np

import vantorel
from common import OtherProcessesCpu, median_seconds, print_table

NEIGHBOURS = 10
BATCH = 100
# Queries per setting: one-query calls at dim 768 take milliseconds each.
QUERIES = {128: 2000, 768: 300}
NUM_BASE, QUICK_BASE = 200_000, 20_000
QUICK_QUERIES = 100
TIMED_RUNS = 5


def search_all(index, queries, per_call):
    for start in range(0, len(queries), per_call):
        index.search(queries[start:start + per_call], NEIGHBOURS)


def search_in_threads(index, queries, per_call, threads):
    """Each of `threads` Python threads searches its share of the queries; all start at once."""
    shares = np.array_split(queries, threads)
    workers = [threading.Thread(target=search_all, args=(index, share, per_call))
               for share in shares]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()


def rates(index, queries, per_call):
    """Queries per second on one Python thread and on two."""
    return [len(queries) / median_seconds(
        lambda threads=threads: search_in_threads(index, queries, per_call, threads),
        repeats=TIMED_RUNS) for threads in (1, 2)]


def measured_rows(num_base, query_counts):
    """One table row per dim, bit width and call size, on seeded normal vectors."""
    rng = np.random.default_rng(0)
    rows = []
    for dim, num_queries in query_counts.items():
        base = rng.standard_normal((num_base, dim), dtype=np.float32)
        queries = rng.standard_normal((num_queries, dim), dtype=np.float32)
        for bits in (4, 8):
            index = vantorel.Index(dim, bits, num_threads=1)
            index.add(base)
            for per_call, calls in ((BATCH, f"batches of {BATCH}"), (1, "one query")):
                one, two = rates(index, queries, per_call)
                rows.append([str(dim), str(bits), calls, f"{num_queries:,}", f"{one:,.0f}",
                             f"{two:,.0f}", f"{two / one:.2f}"])
    return rows


# One-query calls timed per setting, and the base sizes they search: below
# and above the size at which one query's rows are worth a second thread.
LATENCY_CALLS, QUICK_LATENCY_CALLS = 400, 50
LATENCY_DIM = 384
LATENCY_BASES = (50_000, 1_000_000)
QUICK_LATENCY_BASES = (20_000,)


def spin():
    while True:
        pass


@contextlib.contextmanager
def busy_cores(count):
    """`count` processes that keep a core busy each while the block runs."""
    workers = [multiprocessing.get_context("spawn").Process(target=spin, daemon=True)
               for _ in range(count)]
    for worker in workers:
        worker.start()
    try:
        yield
    finally:
        for worker in workers:
            worker.kill()
            worker.join()


def one_query_latencies(indexes, queries):
    """Median seconds of a one-query call on each index, their calls interleaved."""
    times = [[] for _ in indexes]
    for q in queries:
        for index, timed in zip(indexes, times):
            start = time.perf_counter()
            index.search(q, NEIGHBOURS)
            timed.append(time.perf_counter() - start)
    return [statistics.median(timed) for timed in times]


def latency_rows(bases, calls):
    """One row per base size and load: one-thread and default-count latencies."""
    rng = np.random.default_rng(1)
    queries = rng.standard_normal((calls, LATENCY_DIM), dtype=np.float32)
    rows = []
    for num_base in bases:
        base = rng.standard_normal((num_base, LATENCY_DIM), dtype=np.float32)
        indexes = [vantorel.Index(LATENCY_DIM, 4, num_threads=1), vantorel.Index(LATENCY_DIM, 4)]
        for index in indexes:
            index.add(base)
        for load, busy in (("idle", 0), (f"{os.cpu_count()} busy processes", os.cpu_count())):
            with busy_cores(busy):
                one_query_latencies(indexes, queries[:10])  # warm-up
                one, default = one_query_latencies(indexes, queries)
            rows.append([f"{num_base:,}", load, f"{one * 1e3:.3f}", f"{default * 1e3:.3f}",
                         f"{default / one:.2f}"])
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a smoke run")
    quick = parser.parse_args().quick
    num_base = QUICK_BASE if quick else NUM_BASE
    query_counts = {dim: QUICK_QUERIES if quick else count for dim, count in QUERIES.items()}
    with OtherProcessesCpu() as others:
        rows = measured_rows(num_base, query_counts)
    print(f"vantorel.Index.search, {num_base:,} codes, k = {NEIGHBOURS}, num_threads=1 "
          f"per index; median of {TIMED_RUNS} runs after a warm-up\n")
    print_table(["dim", "bits", "calls", "queries", "1 thread q/s", "2 threads q/s",
                 "2 threads ÷ 1"], rows)
    print(f"\n{others.summary()}")
    calls = QUICK_LATENCY_CALLS if quick else LATENCY_CALLS
    with OtherProcessesCpu() as others:
        rows = latency_rows(QUICK_LATENCY_BASES if quick else LATENCY_BASES, calls)
    print(f"\nOne query a call, {LATENCY_DIM}-d, 4 bits, k = {NEIGHBOURS}: median of {calls:,} "
          f"calls, num_threads=1 and the default ({os.cpu_count()} cores) in turn\n")
    print_table(["codes", "load", "1 thread ms", "default ms", "default ÷ 1"], rows)
    print(f"\n{others.summary()} (the busy processes included)")


if __name__ == "__main__":
    warnings.simplefilter("ignore", vantorel.PaddingWarning)
    main()
