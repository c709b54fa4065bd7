"""Semantic search over Debian package descriptions with 4- and 8-bit codes.

Reads 12,000 real sentence embeddings of package-description paragraphs and
300 embedded package synopses (examples/data/, see its README.md), builds a
4-bit vantorel.Index of the paragraphs, saves it to a temporary directory,
loads it back memory-mapped and shows what three synopses find.  Then, for
4 and 8 bits, a table of size, encode and search rates and recall@10 against
exact float32 search in NumPy, and the same figures for a partitioned
vantorel.IVFIndex, which scans only the lists nearest each query.  Every
rate is the best of three runs after a warm-up run, so that neither a first
call's page faults and thread start nor a burst of load on the host sets it.

    make demo
"""

from __future__ import annotations

import gzip
import os
import tempfile
import textwrap
import time
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import numpy.typing as npt

import vantorel

DATA = Path(__file__).resolve().parent / "data"
K = 10
BIT_WIDTHS = (4, 8)
SHOWN_QUERIES = (0, 1, 2)
SHOWN_RESULTS = 3
TIMED_RUNS = 3
TEXT_WIDTH = 96

Floats = npt.NDArray[np.float32]
Ids = npt.NDArray[np.int64]


def read_vectors(name: str) -> Floats:
    return np.asarray(np.load(DATA / name), dtype=np.float32)


def read_lines(name: str) -> list[str]:
    path = DATA / name
    if path.suffix == ".gz":
        with gzip.open(path, "rt", encoding="utf-8") as f:
            return f.read().splitlines()
    return path.read_text(encoding="utf-8").splitlines()


def new_index(dim: int, bits: int, notes: set[str]) -> vantorel.Index:
    """An empty index; its padding warning becomes one note line (collected
    in `notes`) instead of a traceback-style warning."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", vantorel.PaddingWarning)
        index = vantorel.Index(dim, bits)  # codes relative to the mean of the first add
    notes.update(str(w.message) for w in caught)
    return index


def exact_top_k(base: Floats, queries: Floats, k: int) -> Ids:
    """Ids of the k nearest base rows of each query by float32 squared distance."""
    distances = np.einsum("ij,ij->i", base, base)[None, :] - 2.0 * (queries @ base.T)
    nearest = np.argpartition(distances, k, axis=1)[:, :k]
    return nearest.astype(np.int64)


def recall(found: Ids, truth: Ids) -> float:
    hits = sum(len(np.intersect1d(f, t)) for f, t in zip(found, truth))
    return hits / truth.size


def trim(text: str) -> str:
    return textwrap.shorten(text, TEXT_WIDTH, placeholder=" ...")


def seconds_of(action: Callable[[], object]) -> float:
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def best_seconds(action: Callable[[], object]) -> float:
    """The least time of TIMED_RUNS calls of `action`, after an untimed one."""
    action()
    return min(seconds_of(action) for _ in range(TIMED_RUNS))


def search_rate(index: vantorel.Index | vantorel.IVFIndex, queries: Floats) -> float:
    """Queries a second of top-k searches of the whole batch."""
    return len(queries) / best_seconds(lambda: index.search(queries, K))


@dataclass
class Row:
    """One bit width's figures for the table."""

    bits: int
    bytes_per_vector: float
    encode_rate: float
    search_rate: float
    recall_at_k: float


def main() -> None:
    base, queries = read_vectors("base.f16.npy"), read_vectors("queries.f16.npy")
    base_texts, query_texts = read_lines("base.txt.gz"), read_lines("queries.txt")
    dim = base.shape[1]
    print(f"{len(base):,} paragraphs of Debian package descriptions and {len(queries)} package "
          f"synopses, embedded by all-MiniLM-L6-v2 (dim {dim})")

    truth = exact_top_k(base, queries, K)
    exact_rate = len(queries) / best_seconds(lambda: exact_top_k(base, queries, K))

    notes: set[str] = set()
    # A fresh index for each timed encode; the last one is kept.
    indexes = {bits: [new_index(dim, bits, notes) for _ in range(TIMED_RUNS + 1)]
               for bits in BIT_WIDTHS}
    for note in sorted(notes):
        print(f"note: {note}")

    rows: list[Row] = []
    with tempfile.TemporaryDirectory() as directory:
        for bits, fresh in indexes.items():
            unfilled = iter(fresh)
            encode_seconds = best_seconds(lambda: next(unfilled).add(base))
            built = fresh[-1]
            path = os.path.join(directory, f"paragraphs-{bits}bit.vtr")
            built.save(path)
            start = time.perf_counter()
            index = vantorel.Index.load(path, mmap=True)
            load_ms = 1e3 * (time.perf_counter() - start)
            print(f"\n{bits}-bit index saved ({os.path.getsize(path) / 1e6:.1f} MB) and loaded "
                  f"memory-mapped in {load_ms:.1f} ms")

            distances, found = index.search(queries, K)
            rows.append(Row(bits, index.bytes_per_vector, len(base) / encode_seconds,
                            search_rate(index, queries), recall(found, truth)))
            if bits == BIT_WIDTHS[0]:
                show_results(query_texts, base_texts, distances, found)

    print_table(rows, dim, exact_rate)
    show_plain(indexes[BIT_WIDTHS[0]][-1], base, queries, truth)
    show_partitioned(base, queries, truth, rows[0].search_rate)


def show_plain(centered: vantorel.Index, base: Floats, queries: Floats, truth: Ids) -> None:
    """What the center gives: the same 4-bit index with plain codes of x."""
    center = centered.center
    assert center is not None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vantorel.PaddingWarning)  # noted above
        plain = vantorel.Index(base.shape[1], centered.bits_per_coord, center=None)
    plain.add(base)
    _, found = plain.search(queries, K)
    print(f"\nThe codes above are of x - center, the mean of the rows (|center| = "
          f"{np.linalg.norm(center):.3f}); plain codes of x (center=None) reach recall@10 "
          f"{recall(found, truth):.3f} at {centered.bits_per_coord} bits.")


def show_results(query_texts: list[str], base_texts: list[str], distances: Floats,
                 found: Ids) -> None:
    for q in SHOWN_QUERIES:
        print(f'\nquery: "{query_texts[q]}"')
        for rank in range(SHOWN_RESULTS):
            print(f"  {rank + 1}. [{distances[q, rank]:.2f}] "
                  f"{trim(base_texts[found[q, rank]])}")


def print_table(rows: list[Row], dim: int, exact_rate: float) -> None:
    header = (f"{'bits':>4}  {'bytes/vector':>12}  {'vs float32':>10}  "
              f"{'encode (vectors/s)':>18}  {'search (queries/s)':>18}  {'recall@10':>9}")
    print(f"\ntop-{K} search of every synopsis, with Index.search on the memory-mapped index:\n")
    print(header)
    print("-" * len(header))
    for row in rows:
        print(f"{row.bits:>4}  {row.bytes_per_vector:>12.0f}  {4 * dim / row.bytes_per_vector:>9.1f}x  "
              f"{row.encode_rate:>18,.0f}  {row.search_rate:>18,.0f}  {row.recall_at_k:>9.3f}")
    print(f"\nbytes/vector: the code, its share of the first pass's coarse plane and its id. "
          f"float32 takes {4 * dim} bytes per vector; exact float32 search in NumPy: "
          f"{exact_rate:,.0f} queries/s; recall@10 is against it.")


def show_partitioned(base: Floats, queries: Floats, truth: Ids, flat_rate: float) -> None:
    """A 4-bit IVFIndex of about 2 sqrt(n) lists at its default nprobe, and
    both 4-bit indexes on one thread."""
    nlist = round(2 * np.sqrt(len(base)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vantorel.PaddingWarning)  # noted above
        fresh = [vantorel.IVFIndex(base.shape[1], nlist) for _ in range(TIMED_RUNS + 1)]
        ivf_alone = vantorel.IVFIndex(base.shape[1], nlist, num_threads=1)
        flat_alone = vantorel.Index(base.shape[1], num_threads=1)
    unfilled = iter(fresh)
    build_seconds = best_seconds(lambda: next(unfilled).add(base))  # trains, then adds
    index = fresh[-1]
    _, found = index.search(queries, K)
    rate = search_rate(index, queries)
    ivf_alone.add(base)
    flat_alone.add(base)
    print(f"\n4-bit IVFIndex of {nlist} lists, trained and filled in {build_seconds:.2f} s, "
          f"scanning {index.default_nprobe()} lists a query: {rate:,.0f} queries/s "
          f"(the flat 4-bit index: {flat_rate:,.0f}), recall@10 {recall(found, truth):.3f}")
    print(f"On one thread: IVFIndex {search_rate(ivf_alone, queries):,.0f} queries/s, flat Index "
          f"{search_rate(flat_alone, queries):,.0f}.")
    if rate < flat_rate:
        print(textwrap.fill(
            "Why the IVF index is slower than the flat one here: 12,000 vectors are few for "
            "partitions.  A search of them all takes milliseconds, so its rate is set less by "
            "the codes it reads than by its fixed costs, chiefly handing short steps to every "
            "thread, each step ending with the slowest one (the more so on a busy host).  On "
            "one thread nothing waits, and the rates above show what reading an eighth of the "
            "lists saves.  Partitions pay off from a few hundred thousand vectors on.",
            TEXT_WIDTH))


if __name__ == "__main__":
    main()
