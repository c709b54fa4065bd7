"""Speed of Index.save, Index.load (memory-mapped and copied) and pickling.

Builds 4-bit indexes of seeded normal vectors at dim 384 (100,000 and
1,000,000 vectors), saves each into a directory (by default /dev/shm, so the
figures are of the page cache, not of a disk), and times:

- save (the write with its checksums, fsync, rename) in GB/s of file, beside
  a plain write of as many bytes from one buffer (with fsync);
- load(mmap=True, verify=False) in milliseconds at both sizes: it should be
  flat in the count;
- load(mmap=True, verify=True) and load(mmap=False) with and without
  verification, in GB/s of file (each loaded index is dropped outside the
  timing: unmapping or freeing it is the cost of closing, not loading);
- the same save, against a plain write, and pickle round trip for a
  200,000-vector IVFIndex (nlist 2 sqrt(n)), packed as an add leaves it
  and again once a removal in every list has given each list arrays of its
  own (a section is then one buffer a list);
- pickle.dumps then pickle.loads of a 200,000-vector index, in GB/s of the
  index's arrays, beside one NumPy copy of as many bytes into new memory and
  the same round trip of one bytes object of as many bytes: the most an
  in-band pickle can reach, as the pickler writes into a buffer of its own
  and the unpickler reads into a bytes object of its own, both new memory
  whose first writes fault once every 4 KiB page (NumPy asks for huge
  pages).

    .venv/bin/python bench/bench_persistence.py [--quick] [--dir DIR]
"""

import argparse
import os
import pickle
import statistics
import tempfile
import time
import warnings

import numpy as np

import vantorel
from common import OtherProcessesCpu, median_seconds, print_table

DIM = 384
SIZES = (100_000, 1_000_000)
QUICK_SIZES = (10_000, 100_000)
PICKLE_SIZE = 200_000
QUICK_PICKLE_SIZE = 20_000
CHUNK = 100_000
REPEATS = 7


def new_index():
    """A 4-bit index at DIM, without the padding warning (384 pads to 512)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vantorel.PaddingWarning)
        return vantorel.Index(DIM, 4)


def grow(index, total, rng):
    """Adds seeded normal vectors until the index holds `total`."""
    while len(index) < total:
        rows = min(CHUNK, total - len(index))
        index.add(rng.standard_normal((rows, DIM), dtype=np.float32))


def median_load_seconds(path, **options):
    """Median time of Index.load; each index is dropped outside the timing
    (unmapping or freeing it is the cost of closing, not of loading)."""
    vantorel.Index.load(path, **options)  # warm-up: the file's pages cached
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        index = vantorel.Index.load(path, **options)
        times.append(time.perf_counter() - start)
        del index
    return statistics.median(times)


def plain_write_seconds(directory, nbytes):
    """Median time to write, fsync and remove a new file of nbytes from one
    buffer: the machine's ceiling for a save of that size."""
    data = np.ones(nbytes, np.uint8)
    path = os.path.join(directory, "plain.bin")

    def write():
        with open(path, "wb") as out:
            out.write(memoryview(data))
            out.flush()
            os.fsync(out.fileno())
        os.unlink(path)

    return median_seconds(write, repeats=REPEATS)


def new_ivf_index(n):
    """A 4-bit IVFIndex at DIM with nlist = 2 sqrt(n), without the padding warning."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vantorel.PaddingWarning)
        return vantorel.IVFIndex(DIM, round(2 * n ** 0.5))


def state_bytes(index):
    return sum(a.nbytes for a in index._core.state().values() if isinstance(a, np.ndarray))


def rate(nbytes, seconds):
    return f"{nbytes / seconds / 1e9:.2f} GB/s"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small indexes for a smoke run")
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None,
                        help="where the files go (default /dev/shm: page cache only)")
    args = parser.parse_args()
    sizes = QUICK_SIZES if args.quick else SIZES
    pickle_size = QUICK_PICKLE_SIZE if args.quick else PICKLE_SIZE

    index = new_index()
    rng = np.random.default_rng(2026)
    rows = []
    with OtherProcessesCpu() as others, tempfile.TemporaryDirectory(dir=args.dir) as directory:
        for size in sizes:
            grow(index, size, rng)
            path = os.path.join(directory, f"{size}.vtr")
            save_seconds = median_seconds(lambda: index.save(path), repeats=REPEATS)
            nbytes = os.path.getsize(path)

            def load(**options):
                return median_load_seconds(path, **options)

            flat = load(mmap=True, verify=False)
            rows.append([f"{size:,}", f"{nbytes / 1e6:,.0f} MB", rate(nbytes, save_seconds),
                         rate(nbytes, plain_write_seconds(directory, nbytes)),
                         f"{1e3 * flat:.2f} ms", rate(nbytes, load(mmap=True, verify=True)),
                         rate(nbytes, load(mmap=False, verify=False)),
                         rate(nbytes, load(mmap=False, verify=True))])

        pickled = new_index()
        grow(pickled, pickle_size, rng)
        pickle_bytes = state_bytes(pickled)
        round_trip = median_seconds(lambda: pickle.loads(pickle.dumps(pickled)), repeats=REPEATS)
        arrays = np.ones(pickle_bytes, np.uint8)
        copy_seconds = median_seconds(arrays.copy, repeats=REPEATS)
        payload = arrays.tobytes()
        bytes_seconds = median_seconds(lambda: pickle.loads(pickle.dumps(payload)), repeats=REPEATS)

        partitioned = new_ivf_index(pickle_size)
        partitioned.add(rng.standard_normal((pickle_size, DIM), dtype=np.float32))
        ivf_rows = []
        for state in ("packed", "a list's own arrays each"):
            if state != "packed":
                partitioned.remove(partitioned.ids()[::50])
            path = os.path.join(directory, "ivf.vtr")
            save_seconds = median_seconds(lambda: partitioned.save(path), repeats=REPEATS)
            nbytes = os.path.getsize(path)
            round_trip_seconds = median_seconds(
                lambda: pickle.loads(pickle.dumps(partitioned)), repeats=REPEATS)
            ivf_rows.append([state, f"{nbytes / 1e6:,.0f} MB", rate(nbytes, save_seconds),
                             rate(nbytes, plain_write_seconds(directory, nbytes)),
                             rate(state_bytes(partitioned), round_trip_seconds)])

    print(f"4-bit Index of seeded normal vectors, dim {DIM}, files in {args.dir or 'the temp dir'}; "
          f"median of {REPEATS} runs after one warm-up")
    print(others.summary() + "\n")
    print_table(["vectors", "file", "save", "plain write", "load mmap (no verify)",
                 "load mmap + verify", "load copy", "load copy + verify"], rows)
    print(f"\npickle.loads(pickle.dumps(index)) of {pickle_size:,} vectors "
          f"({pickle_bytes / 1e6:,.0f} MB of arrays): {rate(pickle_bytes, round_trip)}; "
          f"one NumPy copy of as many bytes into new memory: {rate(pickle_bytes, copy_seconds)}; "
          f"the same round trip of one bytes object: {rate(pickle_bytes, bytes_seconds)}")
    print(f"\nIVFIndex of {pickle_size:,} vectors, nlist {partitioned.nlist}:\n")
    print_table(["lists", "file", "save", "plain write", "pickle round trip"], ivf_rows)


if __name__ == "__main__":
    main()
