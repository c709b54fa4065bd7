"""Sharded search on a two-process Dask cluster beside one Index on one thread.

A LocalCluster of 2 worker processes (1 thread each) builds a ShardedIndex
of seeded normal float32 vectors (default 2,000,000 x 384, 4 bits) in 2 row
chunks, one generated on each worker and encoded there (each shard's search
repeats some work per query, so more shards per worker cost more). The same rows, generated again in this process, go into one
Index with num_threads=1. Both answer the same queries, and the script
prints queries per second of each and their ratio, in two modes:

- exact (candidates >= the number of vectors): every code ranked exactly;
  the two results must be identical bit for bit, and the script fails if
  they are not;
- default candidates: each shard chooses its own first-pass candidates (a
  superset of those the one index chooses among its rows), so results may
  differ, and only towards nearer neighbours; the script prints the share of
  identical ids and of sharded distances no larger than the one index's.

    .venv/bin/python bench/bench_dask.py [--quick]
"""

import argparse
import time
import warnings

import numpy as np
import dask.array as da
from distributed import Client, LocalCluster, wait

import vantorel
from common import OtherProcessesCpu, median_seconds, print_table
from vantorel.dask import build_index

DIM = 384
K = 10
SEED = 20261217
REPEATS = 3
# A search this long is timed once: its own length already smooths the noise.
LONG_RUN_SECONDS = 5.0
CHUNKS = 2  # one shard per worker: the least work per query beyond the one index's


def vectors(rows, chunk_rows):
    return da.random.default_rng(SEED).standard_normal((rows, DIM), chunks=(chunk_rows, DIM),
                                                       dtype=np.float32)


def spread_over_workers(client, X):
    """X computed with its row chunks dealt to the workers in turn, so that
    each holds the same number of rows (and later of shards)."""
    workers = sorted(client.nthreads())
    blocks = [client.persist(X.blocks[i], workers=[workers[i % len(workers)]])
              for i in range(X.numblocks[0])]
    wait(blocks)
    return da.concatenate(blocks)


def one_index(X):
    """All rows of X in one single-threaded Index, chunk by chunk in this process."""
    index = vantorel.Index(DIM, num_threads=1)
    for block in X.blocks:
        index.add(block.compute(scheduler="sync"))
    return index


def timed(fn, cpu_seconds):
    """fn's result, its wall seconds per call after a warm-up call (one call
    if the warm-up was long, else the median of REPEATS calls) and the CPU
    seconds per call that `cpu_seconds` counts over those same calls."""
    start = time.perf_counter()
    result = fn()
    repeats = 1 if time.perf_counter() - start >= LONG_RUN_SECONDS else REPEATS
    cpu_start = cpu_seconds()
    wall = median_seconds(fn, repeats=repeats, warmup=0)
    return result, wall, (cpu_seconds() - cpu_start) / repeats


def workers_cpu_seconds(client):
    """CPU seconds the worker processes have used so far, together."""
    return sum(client.run(time.process_time).values())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="200,000 vectors, fewer queries")
    parser.add_argument("--rows", type=int, help="vectors (default 2,000,000)")
    parser.add_argument("--chunks", type=int, default=CHUNKS,
                        help=f"row chunks, dealt to the workers in turn (default {CHUNKS})")
    args = parser.parse_args()
    rows = args.rows or (200_000 if args.quick else 2_000_000)
    default_queries, exact_queries = (200, 20) if args.quick else (500, 20)
    warnings.simplefilter("ignore", vantorel.PaddingWarning)
    rng = np.random.default_rng(SEED + 1)
    queries = rng.standard_normal((default_queries, DIM), dtype=np.float32)
    X = vectors(rows, -(-rows // args.chunks))

    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                      dashboard_address=":0") as cluster, \
            Client(cluster) as client, OtherProcessesCpu() as others:
        workers_at_start = workers_cpu_seconds(client)

        def cpu_seconds():  # of this process and the workers
            return time.process_time() + workers_cpu_seconds(client)
        on_workers = spread_over_workers(client, X)
        start = time.perf_counter()
        sharded = build_index(on_workers)
        build_seconds = time.perf_counter() - start
        del on_workers  # the workers now hold only their shards
        start = time.perf_counter()
        single = one_index(X)
        single_build_seconds = time.perf_counter() - start
        shard_workers = client.has_what()

        table = []
        exact = queries[:exact_queries]
        (d1, i1), *one = timed(lambda: single.search(exact, K, candidates=rows), cpu_seconds)
        (d2, i2), *two = timed(lambda: sharded.search(exact, K, candidates=rows), cpu_seconds)
        identical = np.array_equal(d1, d2) and np.array_equal(i1, i2)
        table.append(("exact", exact_queries, *one, *two, "identical" if identical else "DIFFER"))
        (d1, i1), *one = timed(lambda: single.search(queries, K), cpu_seconds)
        (d2, i2), *two = timed(lambda: sharded.search(queries, K), cpu_seconds)
        # Each shard's candidates include those of the one index that fall in
        # it, so a sharded neighbour can only be nearer.
        table.append(("default", default_queries, *one, *two,
                      f"{100 * np.mean(i1 == i2):.1f}% of ids identical, "
                      f"{100 * np.mean(d2 <= d1):.1f}% of distances <= one Index's"))
        workers_cpu = workers_cpu_seconds(client) - workers_at_start

    print(f"{rows:,} x {DIM} float32, 4 bits, k={K}; {len(sharded.shard_sizes)} shards on "
          f"2 worker processes (1 thread each), shards per worker: "
          f"{sorted(len(keys) for keys in shard_workers.values())}")
    print(f"build: sharded {build_seconds:.1f} s (encode on the workers), "
          f"one index {single_build_seconds:.1f} s (generate + encode here, 1 thread)")
    print(f"timing: after a warm-up search, the median of {REPEATS} searches, or one when the "
          f"warm-up took {LONG_RUN_SECONDS:.0f} s or more")
    # OtherProcessesCpu counts the workers as other processes.
    print(f"other processes used {others.seconds - workers_cpu:.1f} CPU s during the "
          f"{others.wall_seconds:.0f} s run, besides the workers' {workers_cpu:.1f} s\n")
    print_table(
        ["candidates", "queries", "one Index, 1 thread (q/s)", "sharded, 2 workers (q/s)",
         "speed-up", "CPU s per query, one / sharded", "results"],
        [(mode, str(m), f"{m / t1:,.0f}", f"{m / t2:,.0f}", f"{t1 / t2:.2f}x",
          f"{c1 / m:.4f} / {c2 / m:.4f}", result)
         for mode, m, t1, c1, t2, c2, result in table])
    if not identical:
        raise SystemExit("error: exact sharded search differs from one Index")


if __name__ == "__main__":
    main()
