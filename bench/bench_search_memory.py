"""Peak resident memory of a vantorel.Index search, against the index's own bytes + 64 MiB.

Each row runs in a fresh subprocess: it reads its resident size (VmRSS), fills
an index with 200,000 seeded normal vectors (added in chunks, so the base is
never resident as a whole), then resets the kernel's high-water mark and
searches 1,000 queries for their 10 nearest. The peak (VmHWM) above the
resident size before the index was made is set against the index's own bytes
(the arrays of its state: codes, norms, ids and, with refine, the float32
vectors) plus 64 MiB of room for the search.

    .venv/bin/python bench/bench_search_memory.py [--quick]
"""

import argparse
import json
import subprocess
import sys

import numpy as np

from common import OtherProcessesCpu, PeakMemory, print_table, return_large_blocks_to_os, status_kib

NUM_BASE, QUICK_BASE = 200_000, 20_000
NUM_QUERIES = 1000
NEIGHBOURS = 10
ADD_CHUNK = 10_000
ROOM_MIB = 64
MIB = 1 << 20
CASES = [(dim, bits, refine) for dim in (128, 768) for bits in (4, 8) for refine in (False, True)]


def measure(dim, bits, refine, num_base):
    """Memory figures, in bytes, of one search in this (fresh) process."""
    import warnings

    import vantorel

    warnings.simplefilter("ignore", vantorel.PaddingWarning)
    return_large_blocks_to_os()  # freed chunks of the base leave no resident heap behind
    rng = np.random.default_rng(0)
    queries = rng.standard_normal((NUM_QUERIES, dim), dtype=np.float32)
    start_kib = status_kib("VmRSS")
    index = vantorel.Index(dim, bits, num_threads=0, keep_vectors=refine)
    for start in range(0, num_base, ADD_CHUNK):
        index.add(rng.standard_normal((min(ADD_CHUNK, num_base - start), dim), dtype=np.float32))
    with PeakMemory() as search:
        index.search(queries, NEIGHBOURS, refine=refine)
    state = index._core.state()  # copies: taken after the peak was read
    index_bytes = sum(part.nbytes for part in state.values() if isinstance(part, np.ndarray))
    return {"index": index_bytes, "before_search": 1024 * (search.start_kib - start_kib),
            "search_adds": search.extra_bytes,
            "peak": 1024 * (search.start_kib - start_kib) + search.extra_bytes}


def run_child(dim, bits, refine, num_base):
    child = subprocess.run([sys.executable, __file__, "--child", str(dim), str(bits),
                            str(int(refine)), str(num_base)],
                           capture_output=True, text=True, check=True)
    return json.loads(child.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="20,000 codes, for a smoke run")
    parser.add_argument("--child", nargs=4, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        dim, bits, refine, num_base = args.child
        print(json.dumps(measure(dim, bits, bool(refine), num_base)))
        return
    num_base = QUICK_BASE if args.quick else NUM_BASE
    rows = []
    with OtherProcessesCpu() as others:
        for dim, bits, refine in CASES:
            m = run_child(dim, bits, refine, num_base)
            allowed = m["index"] + ROOM_MIB * MIB
            rows.append([str(dim), str(bits), "yes" if refine else "no",
                         *(f"{m[key] / MIB:,.1f}" for key in ("index", "before_search",
                                                               "search_adds", "peak")),
                         f"{allowed / MIB:,.1f}", "yes" if m["peak"] <= allowed else "NO"])
    print(f"vantorel.Index.search of {NUM_QUERIES:,} queries, k = {NEIGHBOURS}, over "
          f"{num_base:,} codes, each in a fresh process; MiB above the process's resident "
          "size before the index was made\n")
    print_table(["dim", "bits", "refine", "index bytes", "resident before search",
                 "search adds", "peak", f"index + {ROOM_MIB} MiB", "peak within"], rows)
    print(f"\n{others.summary()}")


if __name__ == "__main__":
    main()
