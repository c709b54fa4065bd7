"""The ``vantorel`` command: build an index file from a .npy matrix, search
it with a .npy of queries, describe it.

Bad input (a missing or unreadable file, a wrong dtype or shape, a dim
mismatch, a damaged index, too little memory) ends the command with one line
on stderr and exit status 1 (2 for bad arguments), never a traceback.  An
output file that is one of the inputs is refused, and an existing one is
replaced only with ``--force``.  On a terminal long steps show a progress
bar on stderr; with ``--quiet`` or without a terminal only errors are
printed.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Callable, Iterator, Sequence
from importlib.metadata import version
from typing import Any, NoReturn

import numpy as np
import numpy.typing as npt
from tqdm import tqdm

from . import file_format, persistence
from ._arguments import METRICS, padding_value
from .index import LARGEST_COUNT, Index
from ._index import TRAINING_ROWS_PER_LIST
from ._row_mean import mean_of_sums, stored_rows_sum
from .ivf_index import IVFIndex, check_training_sample

__all__ = ["main"]

PROG = "vantorel"
# Rows handed to one add or search call: bounds the float32 copy of a
# memory-mapped chunk and sets how often the progress bar moves.
BUILD_CHUNK_ROWS = 1 << 16
SEARCH_CHUNK_ROWS = 1 << 12
NPY_MAGIC = b"\x93NUMPY"


class _OneLineParser(argparse.ArgumentParser):
    """Reports bad arguments in one line, like every other error here."""

    def error(self, message: str) -> NoReturn:
        _report(message, self.prog)
        sys.exit(2)


def _report(message: str, prog: str = PROG) -> None:
    print(f"{prog}: error: {' '.join(message.split())}", file=sys.stderr)


def _describe(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror and error.filename is not None:
        return f"{os.fsdecode(error.filename)}: {error.strerror}"
    return str(error) or type(error).__name__


def _load_npy(path: str, kind: str) -> np.ndarray:
    """The array of a .npy file, memory-mapped (read only); `kind` says what
    it should hold ("floats") in the error for a file that is no such array."""
    try:
        array = np.load(path, mmap_mode="r", allow_pickle=False)
    except (ValueError, EOFError) as error:
        with open(path, "rb") as f:
            is_npy = f.read(len(NPY_MAGIC)) == NPY_MAGIC
        # A file of another kind reads to NumPy as a pickle, and its error
        # says so; only a truncated or object .npy has a reason worth giving.
        reason = f" ({error})" if is_npy else ""
        raise ValueError(f"{path}: not a .npy array of {kind}{reason}") from None
    if not isinstance(array, np.ndarray):
        raise ValueError(f"{path}: expected a .npy file holding one array, got an archive")
    return array


def _load_vectors(path: str, what: str) -> np.ndarray:
    array = _load_npy(path, "floats")
    if array.dtype.kind != "f":
        raise ValueError(f"{path}: {what} must be floating point, got dtype {array.dtype}")
    if array.ndim != 2 or array.shape[1] == 0:
        raise ValueError(f"{path}: {what} must have shape (n, dim), got {array.shape}")
    return array


def _load_ids(path: str, count: int) -> np.ndarray:
    """The ids file, checked whole (the index sees it a chunk at a time and
    could not name the file and row of a bad id)."""
    ids = _load_npy(path, "integers")
    if ids.dtype.kind not in "iu" or ids.ndim != 1:
        raise ValueError(f"{path}: ids must be a 1-D integer array, got {ids.dtype} "
                         f"{ids.shape}")
    if ids.shape[0] != count:
        raise ValueError(f"{path}: {ids.shape[0]} ids for {count} vectors")
    outside = np.flatnonzero((ids < 0) | (ids > LARGEST_COUNT))
    if outside.size:
        row = outside[0]
        raise ValueError(f"{path}: row {row} holds id {ids[row]}; ids must be from 0 to "
                         f"2**63 - 1")
    order = np.argsort(ids, kind="stable")
    repeats = np.flatnonzero(ids[order[1:]] == ids[order[:-1]])
    if repeats.size:
        first, second = order[repeats[0]], order[repeats[0] + 1]
        raise ValueError(f"{path}: rows {first} and {second} hold the same id {ids[first]}")
    return ids


def _load_allow(path: str) -> np.ndarray:
    """The ids a search may return, read whole: any number, in any order."""
    ids = _load_npy(path, "integers")
    if ids.dtype.kind not in "iu" or ids.ndim != 1:
        raise ValueError(f"{path}: allowed ids must be a 1-D integer array, got {ids.dtype} "
                         f"{ids.shape}")
    return np.asarray(ids)


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:  # one of them does not exist
        return False


def _check_output(args: argparse.Namespace, output: str, inputs: Sequence[str]) -> None:
    """Refuses, as a bad argument and before any work, an output that is one
    of the inputs (the same file under any name or link), a directory, or
    a file that exists, unless --force."""
    for source in inputs:
        if _same_file(output, source):
            args.parser.error(f"the output {output} is the same file as the input {source}")
    if os.path.isdir(output):
        args.parser.error(f"the output {output} is a directory")
    if os.path.lexists(output) and not args.force:
        args.parser.error(f"{output} exists; use --force to replace it")


def _progress(total: int, unit: str, desc: str, quiet: bool) -> tqdm[Any]:
    shown = not quiet and sys.stderr.isatty()
    return tqdm(total=total, unit=unit, desc=desc, disable=not shown, file=sys.stderr,
                dynamic_ncols=True)


def _chunks(count: int, rows: int) -> Iterator[slice]:
    for start in range(0, count, rows):
        yield slice(start, min(start + rows, count))


def _train(index: IVFIndex, base: np.ndarray, path: str, quiet: bool) -> None:
    """Trains on rows spread evenly over the whole file, so that a file
    sorted by anything still trains on all of it."""
    n = base.shape[0]
    if n < index.nlist:
        raise ValueError(f"{path}: {n} rows cannot train {index.nlist} lists (--nlist); give "
                         f"at least as many rows as lists")
    rows = np.linspace(0, n - 1, min(n, TRAINING_ROWS_PER_LIST * index.nlist)).astype(np.int64)
    sample = np.asarray(base[rows], np.float32)
    check_training_sample(sample, rows, path, index.metric)
    with _progress(1, "step", "training", quiet) as bar:
        index._train(sample, path)
        bar.update(1)


def _file_mean(base: np.ndarray, metric: str) -> npt.NDArray[np.float32] | None:
    """The mean of the file's rows as the index stores them, a chunk at a
    time (None for a bad or empty file: the add names what is wrong)."""
    return mean_of_sums((stored_rows_sum(base[rows], metric)
                         for rows in _chunks(base.shape[0], BUILD_CHUNK_ROWS)), base.shape[0])


def _build(args: argparse.Namespace) -> None:
    _check_output(args, args.index, [args.base] + ([args.ids] if args.ids else []))
    base = _load_vectors(args.base, "base vectors")
    ids = None if args.ids is None else _load_ids(args.ids, base.shape[0])
    # Padding is how every dim works; the command prints only errors.
    index: Index | IVFIndex
    if args.nlist is None:
        # The center is the mean of the whole file, not of the first chunk
        # added (left to that add for an empty or bad file, which it refuses).
        center: np.ndarray | str | None = None
        if args.center == "mean":
            center = _file_mean(base, args.metric)
            if center is None:
                center = "mean"
        index = Index._unannounced(base.shape[1], bits_per_coord=args.bits, metric=args.metric,
                                   center=center)
    else:
        index = IVFIndex._unannounced(base.shape[1], args.nlist, bits_per_coord=args.bits,
                                      metric=args.metric)
        _train(index, base, args.base, args.quiet)
    with _progress(base.shape[0], "vec", "encoding", args.quiet) as bar:
        for rows in _chunks(base.shape[0], BUILD_CHUNK_ROWS):
            index._add(base[rows], None if ids is None else ids[rows], args.base, rows.start)
            bar.update(rows.stop - rows.start)
    index.save(args.index)


def _check_result_size(args: argparse.Namespace, queries: int) -> None:
    """Refuses a k whose results could not fit in this machine's memory,
    before anything that size is allocated."""
    needed = queries * args.k * (np.dtype(np.float32).itemsize + np.dtype(np.int64).itemsize)
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    if needed > memory:
        args.parser.error(f"argument -k: the results of {queries} queries at k = {args.k} "
                          f"need {needed / 2**30:,.1f} GiB, more than this machine's "
                          f"{memory / 2**30:,.1f} GiB of memory")


def _open(path: str) -> tuple[Index | IVFIndex, file_format.Header]:
    """The index in a file, of whichever kind it holds, memory-mapped (its
    sections checked), and the file's header."""
    with open(path, "rb") as f:
        raw = f.read(file_format.HEADER_BYTES)
        header = file_format.read_header(raw, os.fstat(f.fileno()).st_size, path)
    kind = IVFIndex if header.kind == file_format.PARTITIONED else Index
    return kind.load(path, mmap=True), header


def _search(args: argparse.Namespace) -> None:
    if args.candidates is not None and args.candidates < args.k:
        args.parser.error(f"argument --candidates: must be at least -k ({args.k}), got "
                          f"{args.candidates}")
    _check_output(args, args.out, [args.index, args.queries] + ([args.allow] if args.allow else []))
    index, _ = _open(args.index)
    if args.nprobe is not None and not isinstance(index, IVFIndex):
        args.parser.error(f"argument --nprobe: {args.index} holds a flat index, which has no "
                          f"lists to probe")
    queries = _load_vectors(args.queries, "queries")
    if queries.shape[1] != index.dim:
        raise ValueError(f"{args.queries}: queries have dim {queries.shape[1]}, the index "
                         f"has dim {index.dim}")
    allow = None if args.allow is None else _load_allow(args.allow)
    _check_result_size(args, queries.shape[0])
    D = np.full((queries.shape[0], args.k), padding_value(index.metric), np.float32)
    I = np.full((queries.shape[0], args.k), -1, np.int64)
    # Columns past the index's size can only be padding, so the search asks
    # for at most that many and the engine sizes nothing by a huge k.  The
    # results are the same: a k (and so candidates) above the size ranks
    # every code exactly either way.  The index is read-only: its size stays.
    k = max(1, min(args.k, len(index)))
    with _progress(queries.shape[0], "query", "searching", args.quiet) as bar:
        for rows in _chunks(queries.shape[0], SEARCH_CHUNK_ROWS):
            D[rows, :k], I[rows, :k] = index._search(queries[rows], k, args.candidates, False,
                                                     args.queries, rows.start,
                                                     nprobe=args.nprobe, allow=allow)
            bar.update(rows.stop - rows.start)

    def write(fd: int) -> None:
        # A file object: savez would append .npz to a name.
        with open(fd, "wb", closefd=False) as out:
            np.savez(out, D=D, I=I)

    # As `build` writes its index: atomically, replacing a link at the path.
    persistence.write_atomically(args.out, write)


def _center_norm(index: Index | IVFIndex) -> str:
    """|center| of a flat index's codes, or what there is instead."""
    center = index.center if isinstance(index, Index) else None
    if center is None:
        return "none (plain codes)" if not getattr(index, "_centered", False) else "none yet"
    return f"{float(np.linalg.norm(center.astype(np.float64))):.6g}"


def _info(args: argparse.Namespace) -> None:
    index, header = _open(args.index)
    if args.quiet:
        return  # the file was checked whole by the load; only errors are printed
    lines: dict[str, object] = {
        "kind": type(index).__name__,
        "count": len(index),
        "dim": index.dim,
        "bits_per_coord": index.bits_per_coord,
        "rot_seed": index.rot_seed,
        "qjl_seed": index.qjl_seed,
        "keep_vectors": index.keep_vectors,
        "metric": index.metric,
        "center_norm": _center_norm(index),
        "code_size_bytes": index.code_size_bytes,
        "file_bytes": os.path.getsize(args.index),
        "file_version": header.version,
    }
    if isinstance(index, IVFIndex):
        sizes = index.list_sizes()
        lines["nlist"] = index.nlist
        lines["trained"] = index.is_trained
        lines["list_sizes"] = (f"min {sizes.min()}, median {int(np.median(sizes))}, "
                               f"max {sizes.max()}, empty {int((sizes == 0).sum())}")
    for name, value in lines.items():
        print(f"{name}: {value}")


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _parser() -> argparse.ArgumentParser:
    quiet = _OneLineParser(add_help=False)
    quiet.add_argument("-q", "--quiet", action="store_true",
                       help="print nothing but errors, even on a terminal")
    force = _OneLineParser(add_help=False)
    force.add_argument("--force", action="store_true",
                       help="replace the output file if it exists")
    parser = _OneLineParser(prog=PROG, description="Build, search and describe vantorel "
                            "index files.")
    parser.add_argument("--version", action="version", version=f"{PROG} {version('vantorel')}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    build = commands.add_parser("build", parents=[quiet, force],
                                help="encode a .npy into an index",
                                description="Encode the rows of BASE.npy (float16/32/64, "
                                "memory-mapped and read in chunks) and save the index.")
    build.add_argument("base", metavar="BASE.npy")
    build.add_argument("index", metavar="INDEX")
    build.add_argument("--bits", type=int, default=4, choices=range(2, 9),
                       help="bits per coordinate (default 4)")
    build.add_argument("--ids", metavar="IDS.npy", help="int64 ids, one per row (default: "
                       "row numbers)")
    build.add_argument("--nlist", type=_positive, metavar="N",
                       help="build a vantorel.IVFIndex of N lists, trained on the base "
                       "(about 2 sqrt(rows))")
    build.add_argument("--metric", default="l2", choices=METRICS,
                       help="what searches rank by: squared distance (default), inner "
                       "product, or cosine (rows scaled to unit norm)")
    build.add_argument("--center", default="mean", choices=("mean", "none"),
                       help="codes relative to the mean of every row of the file (default; "
                       "flat indexes), or plain codes")
    build.set_defaults(run=_build, parser=build)

    search = commands.add_parser("search", parents=[quiet, force], help="search an index",
                                 description="Write the k best of each query as D "
                                 "(float32 squared distances, or inner products or cosines "
                                 "under the index's metric) and I (int64 ids) to an .npz.")
    search.add_argument("index", metavar="INDEX")
    search.add_argument("queries", metavar="QUERIES.npy")
    search.add_argument("-k", type=_positive, default=10, help="neighbours per query "
                        "(default 10)")
    search.add_argument("--candidates", type=_positive, metavar="N",
                        help="first-pass candidates re-ranked exactly per query")
    search.add_argument("--nprobe", type=_positive, metavar="N",
                        help="lists scanned per query of an IVFIndex (default: its "
                        "default_nprobe())")
    search.add_argument("--allow", metavar="IDS.npy",
                        help="return only these ids (a 1-D integer array)")
    search.add_argument("--out", required=True, metavar="RESULT.npz")
    search.set_defaults(run=_search, parser=search)

    info = commands.add_parser("info", help="describe an index file",
                               description="Check INDEX (every section's checksum) and print "
                               "what it holds, one field a line.")
    info.add_argument("index", metavar="INDEX")
    info.add_argument("-q", "--quiet", action="store_true",
                      help="print nothing but errors: only check the file (exit status 0 "
                      "when it is a whole, undamaged index file)")
    info.set_defaults(run=_info)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status.

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments after the program name (default: ``sys.argv[1:]``).
    """
    args = _parser().parse_args(argv)
    run: Callable[[argparse.Namespace], None] = args.run
    try:
        run(args)
    except (OSError, ValueError) as error:
        _report(_describe(error))
        return 1
    except MemoryError as error:
        _report(f"out of memory: {error}" if str(error) else "out of memory")
        return 1
    except KeyboardInterrupt:
        _report("interrupted")
        return 130
    return 0
