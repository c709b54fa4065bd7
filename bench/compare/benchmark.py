"""Measures every method on one setting: training, encoding, search, latency, recall, memory."""

import statistics
import time

from .figures import MethodFigures, ScanFigures
from .measure import PeakMemory, median_run, recall_at
from .settings import ENCODE_SAMPLE, NEIGHBOURS, SYMMETRIC_BLOCK


def steps_of(method):
    """Progress-bar labels of the steps measure_method runs for `method`."""
    steps = ["train"] if method.needs_training else []
    steps += ["add base"] + (["encode rate"] if method.encodes else [])
    steps += ["search", "latency"]
    return steps + (["symmetric"] if method.family == "vantorel" else [])


def median_run_and_kernel(method, fn):
    """median_run(fn), plus the median time our kernels took in the timed calls (0 for peers)."""
    kernel_seconds = []

    def run():
        result = fn()
        kernel_seconds.append(getattr(method, "scan_seconds", 0.0))
        return result

    seconds, result = median_run(run)
    return seconds, result, statistics.median(kernel_seconds[1:])  # [0] is the warm-up call


def measure_method(setting, method, base, queries, truth, memory_rate, progress):
    """All figures of `method`; progress.step wraps each step named by steps_of(method)."""

    def step(label):
        return progress.step(f"{setting.name} | {method.name} | {label}")

    train_seconds = None
    if method.needs_training:
        with step("train"):
            start = time.perf_counter()
            method.train(base)
            train_seconds = time.perf_counter() - start

    with step("add base"), PeakMemory() as add_memory:
        method.add(base)

    encode_per_s = None
    if method.encodes:
        with step("encode rate"):
            sample = base[:ENCODE_SAMPLE]
            encode_per_s = len(sample) / median_run(lambda: method.encode(sample))[0]

    with step("search"), PeakMemory() as search_memory:
        search_seconds, found, batch_kernel_seconds = median_run_and_kernel(
            method, lambda: method.search(queries, NEIGHBOURS))

    with step("latency"):
        latency_seconds, _, single_kernel_seconds = median_run_and_kernel(
            method, lambda: method.search_one(queries[0], NEIGHBOURS))

    scan = None
    if method.family == "vantorel":
        with step("symmetric"):
            scan = scan_figures(method, len(base), len(queries), search_seconds,
                                batch_kernel_seconds, single_kernel_seconds, memory_rate)

    figures = MethodFigures(
        setting=setting.name, method=method.name, family=method.family,
        bytes_per_vector=method.bytes_per_vector(), train_seconds=train_seconds,
        encode_per_s=encode_per_s, add_peak_bytes=add_memory.extra_bytes,
        search_queries_per_s=len(queries) / search_seconds,
        search_peak_bytes=search_memory.extra_bytes, latency_seconds=latency_seconds,
        recall_1=recall_at(found, truth, 1), recall_10=recall_at(found, truth, 10),
        recall_100=recall_at(found, truth, 100), scan=scan)
    method.release()
    return figures


def scan_figures(method, num_base, num_queries, search_seconds, batch_seconds, single_seconds,
                 memory_rate):
    """Rates of our kernels alone, and the symmetric rate on a block of the base's codes."""
    code_bytes = method.bytes_per_vector()
    batch_pairs = num_queries * num_base / batch_seconds
    single_bytes = num_base * code_bytes / single_seconds
    rows_a, rows_b = min(SYMMETRIC_BLOCK[0], num_base), min(SYMMETRIC_BLOCK[1], num_base)
    symmetric_seconds = median_run(lambda: method.symmetric(rows_a, rows_b))[0]
    return ScanFigures(
        batch_pairs_per_s=batch_pairs,
        batch_code_bytes_per_s=batch_pairs * code_bytes,
        batch_share_of_memory_rate=batch_pairs * code_bytes / memory_rate,
        batch_share_of_search_time=batch_seconds / search_seconds,
        single_seconds=single_seconds,
        single_code_bytes_per_s=single_bytes,
        single_share_of_memory_rate=single_bytes / memory_rate,
        symmetric_pairs_per_s=rows_a * rows_b / symmetric_seconds)
