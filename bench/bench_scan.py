"""Scan rates of the batched distance methods, beside an exact float32 scan in NumPy.

For each dim, bit width and thread count it times distance_1_to_n (codes per
second), distance_m_to_n and distance_m_to_n_symmetric (pairs per second).
Beside each figure it gives the rate of an exact float32 search of the same
vectors with NumPy (squared norms of the base precomputed, the products done
by NumPy's BLAS on the same number of threads), and the bytes of codes the
kernels go through per second as a share of the single-core memory read rate
measured in the same run. In the pair methods every code is visited once per
query, so that share may pass 100% when the codes stay in cache.

    .venv/bin/python bench/bench_scan.py [--quick]
"""

import argparse
import ctypes
import glob
import os
import threading
import time
from dataclasses import dataclass

import numpy as np

import _vantorel
from common import OtherProcessesCpu, median_seconds, memory_read_rate, print_table

DIMS = (128, 768)
BIT_WIDTHS = (4, 8)
THREAD_COUNTS = (1, 2)
REPEATS = 5
# A run this long is timed once: its own length already smooths the noise.
LONG_RUN_SECONDS = 5.0


@dataclass(frozen=True)
class Sizes:
    scan_codes: int
    queries: int
    pair_codes: int


DEFAULT_SIZES = Sizes(scan_codes=1_000_000, queries=1_000, pair_codes=100_000)
# Above 64 rows, so the pair methods still run on every thread requested.
QUICK_SIZES = Sizes(scan_codes=50_000, queries=100, pair_codes=5_000)


def seconds_per_call(fn):
    """One call if it is long, else the median of REPEATS calls after it as warm-up."""
    start = time.perf_counter()
    fn()
    first = time.perf_counter() - start
    if first >= LONG_RUN_SECONDS:
        return first
    return median_seconds(fn, repeats=REPEATS, warmup=0)


def parallel_read_rate(threads, megabytes=512):
    """Bytes per second `threads` Python threads reach summing their share of one array.

    NumPy releases the interpreter lock inside the sum, so the threads read
    memory at the same time: the ceiling for a scan on that many cores.
    """
    data = np.ones(megabytes * (1 << 20) // 8, dtype=np.float64)
    parts = np.array_split(data, threads)

    def read_all():
        workers = [threading.Thread(target=part.sum) for part in parts]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()

    return data.nbytes / median_seconds(read_all, repeats=REPEATS)


def blas_thread_setter():
    """OpenBLAS's own thread-count call from the copy bundled with NumPy, or None."""
    libs_dir = os.path.join(os.path.dirname(np.__file__), os.pardir, "numpy.libs")
    for path in glob.glob(os.path.join(libs_dir, "libscipy_openblas*.so")):
        library = ctypes.CDLL(path)
        for symbol in ("scipy_openblas_set_num_threads64_", "scipy_openblas_set_num_threads"):
            if hasattr(library, symbol):
                return getattr(library, symbol)
    return None


def numpy_1_to_n(base, base_sq, query):
    return base_sq - 2.0 * (base @ query) + query @ query


def numpy_m_to_n(base, base_sq, queries):
    queries_sq = np.einsum("ij,ij->i", queries, queries)
    return base_sq[None, :] - 2.0 * (queries @ base.T) + queries_sq[:, None]


@dataclass
class Row:
    dim: int
    bits: int
    threads: int
    ours_rate: float
    numpy_rate: float
    code_bytes_per_second: float


def measure_dim(dim, sizes, rng, set_blas_threads):
    """Rows of the three tables for one dim: a dict from method name to rows."""
    base = rng.standard_normal((sizes.scan_codes, dim), dtype=np.float32)
    base_sq = np.einsum("ij,ij->i", base, base)
    pair_base, pair_base_sq = base[:sizes.pair_codes], base_sq[:sizes.pair_codes]
    queries = rng.standard_normal((sizes.queries, dim), dtype=np.float32)
    pairs = sizes.queries * sizes.pair_codes

    numpy_rates = {}
    for threads in THREAD_COUNTS:
        if set_blas_threads:
            set_blas_threads(threads)
        m_to_n_rate = pairs / seconds_per_call(
            lambda: numpy_m_to_n(pair_base, pair_base_sq, queries))
        numpy_rates[threads] = {
            "1_to_n": sizes.scan_codes / seconds_per_call(
                lambda: numpy_1_to_n(base, base_sq, queries[0])),
            "m_to_n": m_to_n_rate,
            # A symmetric search stands in for the same float32 m-to-n search.
            "symmetric": m_to_n_rate,
        }

    rows = {"1_to_n": [], "m_to_n": [], "symmetric": []}
    for bits in BIT_WIDTHS:
        encoder = _vantorel.VantorelSpace(dim, bits, num_threads=max(THREAD_COUNTS))
        codes = encoder.encode_batch(base)
        pair_codes = codes[:sizes.pair_codes]
        query_codes = encoder.encode_batch(queries)
        code_bytes = encoder.code_size_bytes()
        for threads in THREAD_COUNTS:
            space = _vantorel.VantorelSpace(dim, bits, num_threads=threads)
            ours_rates = {
                "1_to_n": sizes.scan_codes / seconds_per_call(
                    lambda: space.distance_1_to_n(queries[0], codes)),
                "m_to_n": pairs / seconds_per_call(
                    lambda: space.distance_m_to_n(queries, pair_codes)),
                "symmetric": pairs / seconds_per_call(
                    lambda: space.distance_m_to_n_symmetric(query_codes, pair_codes)),
            }
            for method, rate in ours_rates.items():
                rows[method].append(Row(dim, bits, space.num_threads(), rate,
                                        numpy_rates[threads][method], rate * code_bytes))
        del codes, pair_codes
    return rows


def format_rows(rows, read_rate):
    return [[f"{row.dim}", f"{row.bits}", f"{row.threads}",
             f"{row.ours_rate:,.0f}", f"{row.numpy_rate:,.0f}",
             f"{row.ours_rate / row.numpy_rate:.2f}",
             f"{row.code_bytes_per_second / 1e9:.2f}",
             f"{100 * row.code_bytes_per_second / read_rate:.0f}%"] for row in rows]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes for a smoke run")
    args = parser.parse_args()
    sizes = QUICK_SIZES if args.quick else DEFAULT_SIZES

    set_blas_threads = blas_thread_setter()
    rng = np.random.default_rng(2026)
    rows = {"1_to_n": [], "m_to_n": [], "symmetric": []}
    with OtherProcessesCpu() as others:
        read_rate = memory_read_rate()
        two_core_read_rate = parallel_read_rate(2)
        for dim in DIMS:
            for method, method_rows in measure_dim(dim, sizes, rng, set_blas_threads).items():
                rows[method].extend(method_rows)

    print(f"memory read rate: {read_rate / 1e9:.1f} GB/s on one core "
          f"({two_core_read_rate / 1e9:.1f} GB/s on two); shares below are of the one-core rate")
    print("NumPy BLAS threads: " + ("same as ours" if set_blas_threads
                                    else "its own default (OpenBLAS call not found)"))
    print(f"timing: median of {REPEATS} calls after a warm-up, or one call when it takes "
          f"{LONG_RUN_SECONDS:.0f} s or more; seeded normal float32 data")
    print(others.summary() + "\n")
    titles = {
        "1_to_n": (f"distance_1_to_n: 1 query x {sizes.scan_codes:,} codes", "codes/s"),
        "m_to_n": (f"distance_m_to_n: {sizes.queries:,} queries x {sizes.pair_codes:,} codes",
                   "pairs/s"),
        "symmetric": (f"distance_m_to_n_symmetric: {sizes.queries:,} codes (of the queries) x "
                      f"{sizes.pair_codes:,} codes", "pairs/s"),
    }
    for method, (title, unit) in titles.items():
        print(title)
        print_table(["dim", "bits", "threads", f"ours {unit}", f"NumPy float32 {unit}",
                     "ours/NumPy", "code GB/s", "of read rate"],
                    format_rows(rows[method], read_rate))
        print()


if __name__ == "__main__":
    main()
