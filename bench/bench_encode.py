"""Vectors per second of encode_batch, beside NumPy merely normalising the rows.

Normalising is the least any encoder must do (read every row, scale it), so
the NumPy rate is a floor for how far encoding is from memory speed. The
NumPy expression runs on one thread whatever the space's thread count.

    .venv/bin/python bench/bench_encode.py [--quick]
"""

import argparse

import numpy as np

import _vantorel
from common import OtherProcessesCpu, median_seconds, print_table

ROWS_BY_DIM = {128: 100_000, 768: 50_000, 1024: 50_000}
QUICK_ROWS_BY_DIM = {128: 10_000, 768: 2_000, 1024: 2_000}
BIT_WIDTHS = (4, 8)
THREAD_COUNTS = (1, 2)
REPEATS = 9


def numpy_normalise(matrix):
    return matrix / np.linalg.norm(matrix, axis=1, keepdims=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small matrices for a smoke run")
    args = parser.parse_args()
    rows_by_dim = QUICK_ROWS_BY_DIM if args.quick else ROWS_BY_DIM

    rng = np.random.default_rng(2026)
    table = []
    with OtherProcessesCpu() as others:
        for dim, rows in rows_by_dim.items():
            matrix = rng.standard_normal((rows, dim), dtype=np.float32)
            numpy_rate = rows / median_seconds(lambda: numpy_normalise(matrix), repeats=REPEATS)
            for bits in BIT_WIDTHS:
                for threads in THREAD_COUNTS:
                    space = _vantorel.VantorelSpace(dim, bits, num_threads=threads)
                    ours_rate = rows / median_seconds(lambda: space.encode_batch(matrix),
                                                      repeats=REPEATS)
                    table.append([f"{dim}", f"{bits}", f"{space.num_threads()}", f"{rows:,}",
                                  f"{ours_rate:,.0f}", f"{numpy_rate:,.0f}",
                                  f"{ours_rate / numpy_rate:.2f}"])

    print(f"encode_batch on seeded normal float32 rows; median of {REPEATS} runs "
          "after one warm-up")
    print(others.summary() + "\n")
    print_table(["dim", "bits", "threads", "rows", "encode_batch rows/s",
                 "NumPy normalise rows/s", "ours/NumPy"], table)


if __name__ == "__main__":
    main()
