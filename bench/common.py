"""Timing helpers shared by the benchmark scripts."""

import statistics
import time

import numpy as np


def median_seconds(fn, repeats=5, warmup=1):
    """Median wall time of fn() over `repeats` runs after `warmup` untimed runs."""
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def memory_read_rate(megabytes=512, repeats=5):
    """Bytes per second NumPy reaches summing an array far larger than the caches.

    This is the single-threaded streaming read rate: the ceiling for a scan
    that reads its codes once from main memory on one core.
    """
    data = np.ones(megabytes * (1 << 20) // 8, dtype=np.float64)
    seconds = median_seconds(data.sum, repeats=repeats)
    return data.nbytes / seconds


def print_table(headers, rows):
    """Print rows of already formatted cells as a markdown table, numbers right-aligned."""
    widths = [max(len(cell) for cell in column) for column in zip(headers, *rows)]

    def line(cells):
        return "| " + " | ".join(cell.rjust(width) for cell, width in zip(cells, widths)) + " |"

    print(line(headers))
    print("|" + "|".join("-" * (width + 1) + ":" for width in widths) + "|")
    for row in rows:
        print(line(row))
