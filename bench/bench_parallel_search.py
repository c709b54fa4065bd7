"""Two Python threads searching one vantorel.Index at once, against one thread alone.

Index.search releases the GIL while it works, so two Python threads sharing
one index should search about twice as fast on two cores as one thread does.
Each index runs with num_threads=1, so each Python thread keeps one core busy.
For each dim and bit width it times the same queries searched in batches of
100 and one query per call (where the GIL would matter most): by one thread,
and split in halves between two threads started together. The ratio is the
two-thread search rate over the one-thread rate; 2.00 is the ceiling.

    .venv/bin/python bench/bench_parallel_search.py [--quick]
"""

import argparse
import threading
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


if __name__ == "__main__":
    warnings.simplefilter("ignore", vantorel.PaddingWarning)
    main()
