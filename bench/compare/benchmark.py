"""Measures every method on one setting: training, encoding, search, latency, recall, memory
at k = 100; then the k = 10 rows on one and two threads, and vantorel.Index over a range of
candidates."""

import statistics
import time

from bench.common import PeakMemory, median_seconds

from .figures import (Calibration, CandidateSweep, CenterCosts, IndexRowFigures, MethodFigures,
                      ScanFigures, SweepPoint)
from .ours import PLAIN_CODES_AVAILABLE, VantorelIndex, index_bytes_per_vector, new_index
from .recall import recall_at
from .settings import (CANDIDATE_SWEEP, COST_ROUNDS, ENCODE_SAMPLE, INDEX_NEIGHBOURS,
                       INDEX_THREADS, LATENCY_QUERIES, MEASURE_BUDGET_SECONDS, NEIGHBOURS,
                       REFINE_RECALL, RERANK_GRID, STAGE_QUERIES, SWEEP_BUDGET_SECONDS,
                       SWEEP_QUERIES, SYMMETRIC_BLOCK, TIMED_RUNS)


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


def steps_of(method):
    """Progress-bar labels of the steps measure_method runs for `method`."""
    steps = ["train"] if method.needs_training else []
    steps += ["add base"] + (["encode rate"] if method.encodes else [])
    steps += ["search", "latency"]
    return steps + (["symmetric"] if method.family == "vantorel" else [])


def median_run_and_kernel(method, fn, run_timed=median_run):
    """run_timed(fn) (median_run or budgeted_run), plus the median time our kernels took in
    the timed calls (0 for peers)."""
    kernel_seconds = []

    def run():
        result = fn()
        kernel_seconds.append(getattr(method, "scan_seconds", 0.0))
        return result

    seconds, result = run_timed(run)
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
            encode_per_s = len(sample) / budgeted_run(lambda: method.encode(sample))[0]

    with step("search"), PeakMemory() as search_memory:
        search_seconds, found, batch_kernel_seconds = median_run_and_kernel(
            method, lambda: method.search(queries, NEIGHBOURS), budgeted_run)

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


def index_row_steps(method):
    return (["prepare"] + (["calibrate"] if method.calibrated else [])
            + [thread_label(threads) for threads in INDEX_THREADS])


def thread_label(threads):
    return f"{threads} thread" + ("s" if threads > 1 else "")


def measure_index_row(setting, method, base, queries, truth, progress):
    """One k = 10 row: batch search rate and single-query latency per thread count,
    recall@10; for a method that re-ranks, first the re-ranked count it runs at; for ours,
    the add rate, the bytes per vector and (without refine) the per-stage split."""

    def step(label):
        return progress.step(f"{setting.name} | {method.name} | {label}")

    with step("prepare"):
        method.prepare(base)
    calibration = None
    if method.calibrated:
        with step("calibrate"):
            method.use_threads(max(INDEX_THREADS))
            calibration = calibrate(method, len(base), queries, truth)
            method.set_reranked(calibration.used)
    rates, latencies, adds, peak_bytes = {}, {}, {}, 0
    for threads in INDEX_THREADS:
        with step(thread_label(threads)):
            method.use_threads(threads)
            if method.add_seconds is not None:
                adds[threads] = len(base) / method.add_seconds
            with PeakMemory() as memory:
                seconds, found = budgeted_run(lambda: method.search(queries, INDEX_NEIGHBOURS))
            rates[threads] = len(queries) / seconds
            peak_bytes = max(peak_bytes, memory.extra_bytes)
            latencies[threads] = one_query_latency(method, queries)
    ours = method.family == "vantorel"
    index_memory = method.memory() if ours else None
    figures = IndexRowFigures(
        setting=setting.name, method=method.name, family=method.family, role=method.role,
        bits=method.bits, setting_label=method.setting_label(),
        bytes_per_vector=(index_memory.bytes_per_vector if ours else method.bytes_per_vector()),
        queries_per_s=rates, latency_seconds=latencies,
        recall_10=recall_at(found, truth, INDEX_NEIGHBOURS), search_peak_bytes=peak_bytes,
        add_per_s=adds or None, memory=index_memory,
        stages=(method.stage_times(queries[:STAGE_QUERIES], INDEX_NEIGHBOURS)
                if method.role == "index" else None),
        calibration=calibration)
    method.release()
    return figures


def calibrate(method, num_base, queries, truth):
    """The fewest re-ranked candidates on RERANK_GRID (up to the base size) whose recall@10
    reaches REFINE_RECALL, by binary search: recall grows with the count, as each count's
    candidates hold a smaller count's and all are re-ranked by true distances."""
    grid = [c for c in RERANK_GRID if c <= num_base] or [num_base]
    recalls = {}

    def reaches(candidates):
        method.set_reranked(candidates)
        recalls[candidates] = recall_at(method.search(queries, INDEX_NEIGHBOURS), truth,
                                        INDEX_NEIGHBOURS)
        return recalls[candidates] >= REFINE_RECALL

    chosen = None
    if reaches(grid[-1]):
        low, high = 0, len(grid) - 1  # grid[high] reaches the target
        while low < high:
            middle = (low + high) // 2
            if reaches(grid[middle]):
                high = middle
            else:
                low = middle + 1
        chosen = grid[high]
    return Calibration(recalls=dict(sorted(recalls.items())), chosen=chosen,
                       used=chosen or grid[-1])


def one_query_latency(method, queries):
    """Median time of a search for one query, over the first LATENCY_QUERIES queries in turn."""
    sample = queries[:LATENCY_QUERIES]
    method.search_one(sample[0], INDEX_NEIGHBOURS)  # warm-up
    seconds = []
    for query in sample:
        start = time.perf_counter()
        method.search_one(query, INDEX_NEIGHBOURS)
        seconds.append(time.perf_counter() - start)
    return statistics.median(seconds)


def sweep_candidates(num_base, default):
    """CANDIDATE_SWEEP below the base size, the default, and the full scan, ascending."""
    chosen = {c for c in CANDIDATE_SWEEP if INDEX_NEIGHBOURS <= c < num_base}
    chosen.add(min(default, num_base))
    return sorted(chosen | {num_base})


def measure_sweep(setting, bits, base, queries, truth, threads, progress):
    """Recall@10 and batch search rate of vantorel.Index at each of sweep_candidates, on the
    first SWEEP_QUERIES queries.

    The full scan is timed in one call: on the large sets it takes tens of seconds, and
    its rate only shows what the first pass saves."""
    method = VantorelIndex(setting.dim, bits, refine=False)
    method.prepare(base)
    method.use_threads(threads)
    default = method.index.default_candidates(INDEX_NEIGHBOURS)
    queries, truth = queries[:SWEEP_QUERIES], truth[:SWEEP_QUERIES]
    points, results = [], {}
    for candidates in sweep_candidates(len(base), default):
        with progress.step(f"{setting.name} | {method.name} | candidates {candidates:,}"):
            def search():
                return method.search(queries, INDEX_NEIGHBOURS, candidates=candidates)

            if candidates < len(base):
                seconds, found = budgeted_run(search, SWEEP_BUDGET_SECONDS)
            else:
                start = time.perf_counter()
                found = search()
                seconds = time.perf_counter() - start
        results[candidates] = found
        points.append(SweepPoint(candidates, recall_at(found, truth, INDEX_NEIGHBOURS),
                                 len(queries) / seconds))
    # The default search itself (no candidates): it ranks default_candidates first and
    # then those the first pass's error bound cannot rule out, a count of its own a query.
    agreement = recall_at(method.search(queries, INDEX_NEIGHBOURS), results[len(base)],
                          INDEX_NEIGHBOURS)
    reranked = method.stage_times(queries[:STAGE_QUERIES], INDEX_NEIGHBOURS)["reranked"]
    method.release()
    return CandidateSweep(method=method.name, bits=bits, threads=threads, queries=len(queries),
                          default_candidates=default, points=points, exact_agreement=agreement,
                          default_reranked=reranked)


def measure_costs(bits, base):
    """CenterCosts of `bits`: COST_ROUNDS adds of the base into fresh default and plain
    indexes on one thread, interleaved (the order swapped each round) so that a burst of
    load on the host falls on both alike."""
    seconds = {False: [], True: []}
    sizes = {}
    for round_number in range(COST_ROUNDS):
        for plain in (False, True) if round_number % 2 == 0 else (True, False):
            index = new_index(base.shape[1], bits, 1, plain=plain)
            start = time.perf_counter()
            index.add(base)
            seconds[plain].append(time.perf_counter() - start)
            sizes[plain] = index_bytes_per_vector(index)
            del index  # freed before the next one fills
    return CenterCosts(bits=bits, plain_available=PLAIN_CODES_AVAILABLE,
                       bytes_per_vector=sizes[False], plain_bytes_per_vector=sizes[True],
                       add_seconds=statistics.median(seconds[False]),
                       plain_add_seconds=statistics.median(seconds[True]))
