"""The ``vantorel`` command: build an index file from a .npy matrix, search
it with a .npy of queries, describe it.

Bad input (a missing or unreadable file, a wrong dtype or shape, a dim
mismatch, a damaged index) ends the command with one line on stderr and
exit status 1 (2 for bad arguments), never a traceback.  On a terminal long
steps show a progress bar on stderr; with ``--quiet`` or without a terminal
only errors are printed.
"""

from __future__ import annotations

import argparse
import os
import sys
import warnings
from collections.abc import Callable, Iterator, Sequence
from typing import Any, NoReturn

import numpy as np
from tqdm import tqdm

from . import file_format
from .index import Index, PaddingWarning

__all__ = ["main"]

PROG = "vantorel"
# Rows handed to one add or search call: bounds the float32 copy of a
# memory-mapped chunk and sets how often the progress bar moves.
BUILD_CHUNK_ROWS = 1 << 16
SEARCH_CHUNK_ROWS = 1 << 12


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


def _load_npy(path: str) -> np.ndarray:
    """The array of a .npy file, memory-mapped (read only)."""
    try:
        array = np.load(path, mmap_mode="r", allow_pickle=False)
    except (ValueError, EOFError) as error:  # not .npy, truncated, pickled
        raise ValueError(f"{path}: not a readable .npy file ({error})") from None
    if not isinstance(array, np.ndarray):
        raise ValueError(f"{path}: expected a .npy file holding one array, got an archive")
    return array


def _load_vectors(path: str, what: str) -> np.ndarray:
    array = _load_npy(path)
    if array.dtype.kind != "f":
        raise ValueError(f"{path}: {what} must be floating point, got dtype {array.dtype}")
    if array.ndim != 2 or array.shape[1] == 0:
        raise ValueError(f"{path}: {what} must have shape (n, dim), got {array.shape}")
    return array


def _load_ids(path: str, count: int) -> np.ndarray:
    ids = _load_npy(path)
    if ids.dtype.kind not in "iu" or ids.ndim != 1:
        raise ValueError(f"{path}: ids must be a 1-D integer array, got {ids.dtype} "
                         f"{ids.shape}")
    if ids.shape[0] != count:
        raise ValueError(f"{path}: {ids.shape[0]} ids for {count} vectors")
    return ids


def _progress(total: int, unit: str, desc: str, quiet: bool) -> tqdm[Any]:
    shown = not quiet and sys.stderr.isatty()
    return tqdm(total=total, unit=unit, desc=desc, disable=not shown, file=sys.stderr,
                dynamic_ncols=True)


def _chunks(count: int, rows: int) -> Iterator[slice]:
    for start in range(0, count, rows):
        yield slice(start, min(start + rows, count))


def _build(args: argparse.Namespace) -> None:
    base = _load_vectors(args.base, "base vectors")
    ids = None if args.ids is None else _load_ids(args.ids, base.shape[0])
    with warnings.catch_warnings():
        # Padding is how every dim works; the command prints only errors.
        warnings.simplefilter("ignore", PaddingWarning)
        index = Index(base.shape[1], bits_per_coord=args.bits)
    with _progress(base.shape[0], "vec", "encoding", args.quiet) as bar:
        for rows in _chunks(base.shape[0], BUILD_CHUNK_ROWS):
            try:
                index.add(base[rows], None if ids is None else ids[rows])
            except ValueError as error:  # its row numbers count from the chunk's first
                raise ValueError(f"{args.base}: rows {rows.start} to {rows.stop - 1}: "
                                 f"{error}") from None
            bar.update(rows.stop - rows.start)
    index.save(args.index)


def _search(args: argparse.Namespace) -> None:
    index = Index.load(args.index, mmap=True)
    queries = _load_vectors(args.queries, "queries")
    if queries.shape[1] != index.dim:
        raise ValueError(f"{args.queries}: queries have dim {queries.shape[1]}, the index "
                         f"has dim {index.dim}")
    D = np.empty((queries.shape[0], args.k), np.float32)
    I = np.empty((queries.shape[0], args.k), np.int64)
    with _progress(queries.shape[0], "query", "searching", args.quiet) as bar:
        for rows in _chunks(queries.shape[0], SEARCH_CHUNK_ROWS):
            D[rows], I[rows] = index.search(queries[rows], args.k, args.candidates)
            bar.update(rows.stop - rows.start)
    with open(args.out, "wb") as out:  # a file object: savez would append .npz to a name
        np.savez(out, D=D, I=I)


def _info(args: argparse.Namespace) -> None:
    index = Index.load(args.index, mmap=True)
    lines = {
        "count": len(index),
        "dim": index.dim,
        "bits_per_coord": index.bits_per_coord,
        "code_size_bytes": index.code_size_bytes,
        "file_bytes": os.path.getsize(args.index),
        "file_version": file_format.FORMAT_VERSION,
    }
    for name, value in lines.items():
        print(f"{name}: {value}")


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _parser() -> argparse.ArgumentParser:
    quiet = _OneLineParser(add_help=False)
    quiet.add_argument("-q", "--quiet", action="store_true",
                       help="print nothing but errors, even on a terminal")
    parser = _OneLineParser(prog=PROG, description="Build, search and describe vantorel "
                            "index files.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    build = commands.add_parser("build", parents=[quiet], help="encode a .npy into an index",
                                description="Encode the rows of BASE.npy (float16/32/64, "
                                "memory-mapped and read in chunks) and save the index.")
    build.add_argument("base", metavar="BASE.npy")
    build.add_argument("index", metavar="INDEX")
    build.add_argument("--bits", type=int, default=4, choices=range(2, 9),
                       help="bits per coordinate (default 4)")
    build.add_argument("--ids", metavar="IDS.npy", help="int64 ids, one per row (default: "
                       "row numbers)")
    build.set_defaults(run=_build)

    search = commands.add_parser("search", parents=[quiet], help="search an index",
                                 description="Write the k nearest of each query as D "
                                 "(float32 squared distances) and I (int64 ids) to an .npz.")
    search.add_argument("index", metavar="INDEX")
    search.add_argument("queries", metavar="QUERIES.npy")
    search.add_argument("-k", type=_positive, default=10, help="neighbours per query "
                        "(default 10)")
    search.add_argument("--candidates", type=_positive, metavar="N",
                        help="first-pass candidates re-ranked exactly per query")
    search.add_argument("--out", required=True, metavar="RESULT.npz")
    search.set_defaults(run=_search)

    info = commands.add_parser("info", parents=[quiet], help="describe an index file")
    info.add_argument("index", metavar="INDEX")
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
    except KeyboardInterrupt:
        _report("interrupted")
        return 130
    return 0
