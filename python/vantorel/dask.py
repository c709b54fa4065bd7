"""Indexes over Dask arrays: one `Index` (or, with ``nlist``, `IVFIndex`)
shard per row chunk, kept on the worker that encoded it, searched in place
and merged exactly.

Needs the optional dependencies: ``pip install 'vantorel[dask]'``.  With a
`distributed.Client` (the one ``distributed.get_client`` finds) shards are
futures on its workers; without one, the local threaded scheduler builds
them and they stay in this process.
"""

# Dask and distributed are only partly annotated.
# mypy: disable-error-code="no-untyped-call"

from __future__ import annotations

import importlib.util
import os
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

if importlib.util.find_spec("dask") is None:
    raise ImportError("vantorel.dask needs Dask: pip install 'vantorel[dask]'")

import dask.array as da
from dask.base import compute
from dask.delayed import delayed

from . import _shards
from ._shards import Shard
from ._arguments import flag, integer, padding_value
from ._shard_manifest import NAME as MANIFEST
from ._shard_manifest import Manifest, named_files, new_shard_files, remove_files, saving
from ._row_mean import mean_of_sums, stored_rows_sum
from ._top_k import merge_top_k
from .index import Index, _float_array, allow_array, search_arguments
from ._index import TRAINING_ROWS_PER_LIST
from .ivf_index import IVFIndex, check_training_sample

__all__ = ["ShardedIndex", "build_index"]

SearchResult = tuple[npt.NDArray[np.float32], npt.NDArray[np.int64]]
# dim, bits_per_coord, rot_seed, qjl_seed: a shard's space is rebuilt from
# these on its worker, never shipped.
SpaceArgs = tuple[int, int, int, int]
# nlist and train_seed of partitioned shards, or None for flat ones.
Partition = tuple[int, int] | None
# A flat shard's center: given to every shard alike (an array), "mean" for
# shards of no rows at all (which then have none), or None for plain codes.
Center = npt.NDArray[np.float32] | str | None
StrPath = str | os.PathLike[str]


def _space_args(index: Shard) -> SpaceArgs:
    return (index.dim, index.bits_per_coord, index.rot_seed, index.qjl_seed)


def _empty_shard(args: SpaceArgs, keep_vectors: bool, partition: Partition,
                 metric: str, center: Center = None) -> Shard:
    # num_threads=0: OpenMP's count, which Dask's nanny sets to one per
    # worker process (OMP_NUM_THREADS=1) unless configured otherwise.  No
    # PaddingWarning: build_index gave it once.
    dim, bits, rot_seed, qjl_seed = args
    if partition is None:
        return Index._unannounced(*args, num_threads=0, keep_vectors=keep_vectors,
                                  metric=metric, center=center)
    return IVFIndex._unannounced(dim, partition[0], bits, rot_seed, qjl_seed, 0, keep_vectors,
                                 partition[1], metric)


def _partition(index: Shard) -> Partition:
    return (index.nlist, index.train_seed) if isinstance(index, IVFIndex) else None


def _build_shard(block: npt.NDArray[np.floating[Any]], ids: npt.NDArray[np.integer[Any]] | None,
                 first_row: int, args: SpaceArgs, keep_vectors: bool, partition: Partition,
                 metric: str, centroids: npt.NDArray[np.float32] | None,
                 center: Center) -> Shard:
    index = _empty_shard(args, keep_vectors, partition, metric, center)
    if isinstance(index, IVFIndex) and centroids is not None:
        index._use_centroids(centroids)  # every shard shares one partition
    if ids is None:
        ids = np.arange(first_row, first_row + block.shape[0], dtype=np.int64)
    # Errors give the row of X, not of the block.
    index._add(block, ids, "X", first_row)
    return index


def _search_shard(index: Shard, queries: npt.NDArray[np.floating[Any]], k: int,
                  candidates: int | None, refine: bool, nprobe: int | None,
                  allow: npt.NDArray[np.int64] | None) -> SearchResult:
    if isinstance(index, IVFIndex):
        return index.search(queries, k, nprobe, candidates, refine, allow)
    return index.search(queries, k, candidates, refine, allow)


def _save_shard(index: Shard, path: str) -> None:
    index.save(path)


def _center_of(index: Shard) -> tuple[float, ...] | None:
    center = index.center if isinstance(index, Index) else None
    return None if center is None else tuple(float(v) for v in center)


def _load_shard(path: str, args: SpaceArgs, keep_vectors: bool, count: int, partition: Partition,
                metric: str, center: tuple[float, ...] | None, mmap: bool,
                verify: bool) -> Shard:
    kind = Index if partition is None else IVFIndex
    index = kind.load(path, mmap=mmap, verify=verify)
    found = (_space_args(index), index.keep_vectors, len(index), index.metric)
    if found != (args, keep_vectors, count, metric):
        raise ValueError(f"{path}: holds {len(index)} vectors of space {found[0]}, metric "
                         f"{found[3]!r}, keep_vectors={found[1]}; the manifest says {count} "
                         f"of {args}, metric {metric!r}, keep_vectors={keep_vectors}")
    if _center_of(index) != center:
        raise ValueError(f"{path}: its codes are relative to another center than the "
                         f"manifest's")
    return index


def _row_chunked(X: Any) -> da.Array:
    if not isinstance(X, da.Array):
        raise TypeError(f"X: expected a dask.array.Array, got {type(X).__name__}")
    if X.ndim != 2:
        raise ValueError(f"X: expected 2 dimensions (n, dim), got {X.ndim}")
    if X.dtype.kind != "f":
        raise ValueError(f"X: expected a floating-point array, got dtype {X.dtype}")
    if any(np.isnan(c) for c in X.chunks[0]):
        raise ValueError("X: row chunk sizes are unknown; call X.compute_chunk_sizes() first")
    # A shard takes whole rows: chunks split along columns are joined.
    return X.rechunk({1: -1}) if len(X.chunks[1]) > 1 else X


def _id_blocks(ids: Any, row_chunks: tuple[int, ...]) -> list[Any]:
    """Per row chunk: None (global row numbers) or its ids (a delayed block)."""
    if ids is None:
        return [None] * len(row_chunks)
    n = sum(row_chunks)
    ids_array = ids if isinstance(ids, da.Array) else da.from_array(np.asarray(ids))
    if ids_array.ndim != 1 or (n > 0 and ids_array.dtype.kind not in "iu"):
        raise ValueError("ids: expected a 1-D array of integers")
    if ids_array.shape[0] != n:
        raise ValueError(f"ids: expected {n} ids, got {ids_array.shape[0]}")
    ids_array = ids_array.rechunk((row_chunks,))
    if n > 0:
        # Each shard refuses bad ids within itself, from its worker; these
        # checks catch them across shards, here, before any shard is built.
        distinct, lowest = compute(delayed(len)(da.unique(ids_array)), ids_array.min())
        if distinct != n:
            raise ValueError(f"ids: expected {n} distinct ids, got {n - distinct} repeated")
        if lowest < 0:
            row = int(da.argmax(ids_array < 0).compute())
            raise ValueError(f"ids: negative id {ids_array[row].compute()} at row {row} (ids "
                             f"must be at least 0: search returns -1 for no result)")
    blocks: list[Any] = list(ids_array.to_delayed())
    return blocks


def build_index(
    X: da.Array,
    *,
    bits_per_coord: int = 4,
    rot_seed: int = 42,
    qjl_seed: int = 137,
    keep_vectors: bool = False,
    ids: npt.ArrayLike | da.Array | None = None,
    nlist: int | None = None,
    train_seed: int = 0,
    metric: str = "l2",
    center: str | npt.ArrayLike | None = "mean",
) -> ShardedIndex:
    """Encode a Dask array into one `Index` shard per row chunk, or with
    `nlist` one `IVFIndex` shard per row chunk, all sharing one partition.

    Each chunk is encoded where it is computed, and its shard stays there:
    on a worker of the current `distributed.Client`, or in this process
    (local threaded scheduler) without one.  Every shard rebuilds its space
    from the arguments, so only vectors, ids and results cross processes.
    Returns once every shard is built.

    Parameters
    ----------
    X : dask.array.Array, shape (n, dim)
        float16, float32 or float64, chunked along rows; a chunking along
        columns is joined into whole rows first (``rechunk({1: -1})``).  Row
        chunk sizes must be known.
    bits_per_coord, rot_seed, qjl_seed : int
        As for `Index`.
    keep_vectors : bool, default False
        Also keep each vector as float32 in its shard, for
        ``search(..., refine=True)``.
    ids : array_like or dask.array.Array of int, shape (n,), optional
        Distinct ids of at least 0, aligned with the rows of `X` (rechunked
        to its row chunks).  By default row i of `X` gets id i.
    nlist : int, optional
        Lists of partitioned shards.  The centroids are trained once, here,
        on a seeded sample of at most 128 nlist rows drawn from all chunks
        (`train_seed` seeds both the sample and the training), and every
        shard assigns its rows to them.
    train_seed : int, default 0
        As for `IVFIndex`.
    metric : {"l2", "ip", "cosine"}, default "l2"
        As for `Index`.
    center : "mean", None or array_like of shape (dim,), default "mean"
        As for `Index`, for flat shards, which all share one center: "mean"
        is the mean of all rows of `X` (scaled to unit norm under
        "cosine"), computed once here in float64 (one pass over the chunks)
        and rounded to float32.  Partitioned shards take only "mean" (their
        default) and hold plain codes.

    Returns
    -------
    ShardedIndex

    Raises
    ------
    TypeError
        When `X` is not a Dask array, or for arguments `Index` refuses so.
    ValueError
        For a wrong ndim or dtype, unknown chunk sizes, bad, negative or
        repeated ids, arguments `Index` refuses, or a row holding NaN or
        infinity (raised from the shard that holds it, naming its row of
        `X`; no shard is kept then).

    Warns
    -----
    PaddingWarning
        When the dimension is not a power of two (or is below 4).
    """
    X = _row_chunked(X)
    # Checks the arguments and warns here, once, rather than in every worker.
    dim = int(X.shape[1])
    empty: Shard
    if nlist is None:
        empty = Index._unannounced(dim, bits_per_coord, rot_seed, qjl_seed,
                                   keep_vectors=keep_vectors, metric=metric, center=center)
        mean = (_mean_row(X, empty.metric) if empty._centered and empty.center is None
                else None)
        if mean is not None:
            empty = Index._unannounced(dim, bits_per_coord, rot_seed, qjl_seed,
                                       keep_vectors=keep_vectors, metric=metric, center=mean)
    elif not (isinstance(center, str) and center == "mean"):
        raise ValueError("center: partitioned shards (nlist) take no center")
    else:
        empty = IVFIndex._unannounced(dim, nlist, bits_per_coord, rot_seed, qjl_seed,
                                      keep_vectors=keep_vectors, train_seed=train_seed,
                                      metric=metric)
    empty._warn_if_padded(stacklevel=2)
    args = _space_args(empty)
    row_chunks = tuple(int(c) for c in X.chunks[0])
    id_blocks = _id_blocks(ids, row_chunks)
    centroids = None
    if isinstance(empty, IVFIndex):
        _train_on_sample(empty, X)
        centroids = empty.centroids
    first_rows = np.cumsum((0,) + row_chunks[:-1]).tolist()
    shard_center: Center = None
    if isinstance(empty, Index) and empty._centered:
        # One center for every shard (none yet only where there are no rows).
        shard_center = "mean" if empty.center is None else empty.center
    tasks = [delayed(_build_shard, pure=True)(block, id_block, first_row, args,
                                              empty.keep_vectors, _partition(empty),
                                              empty.metric, centroids, shard_center)
             for block, id_block, first_row
             in zip(X.to_delayed().ravel(), id_blocks, first_rows)]
    return ShardedIndex(empty, _shards.place_tasks(tasks), row_chunks)


def _mean_row(X: da.Array, metric: str) -> npt.NDArray[np.float32] | None:
    """The mean of the rows of X as an index stores them, each chunk summed
    where it lies (see _row_mean); None for no rows, or a mean of NaN or
    infinity, which comes of a bad row that the shard holding it names."""
    sums = [delayed(stored_rows_sum, pure=True)(block, metric)
            for block in X.to_delayed().ravel()]
    return mean_of_sums(compute(*sums), int(X.shape[0]))


def _train_on_sample(index: IVFIndex, X: da.Array) -> None:
    """Trains `index` on a seeded sample of the rows of X, gathered from
    the chunks that hold them; errors name the row of X."""
    n = int(X.shape[0])
    if n < index.nlist:
        raise ValueError(f"X: {n} rows cannot train {index.nlist} lists (nlist); give at "
                         f"least nlist rows")
    rng = np.random.default_rng(index.train_seed)
    rows = np.sort(rng.choice(n, min(n, TRAINING_ROWS_PER_LIST * index.nlist), replace=False))
    sample = np.asarray(X[rows].compute(), np.float32)
    check_training_sample(sample, rows, "X", index.metric)
    index.train(sample)


class ShardedIndex:
    """`Index` shards, each on the worker (or in the process) that made it.

    Made by `build_index` or `ShardedIndex.load`; `search` gives what one
    `Index` holding all the rows under the same ids gives (see there).
    """

    def __init__(self, empty: Shard, shards: _shards.Shards, sizes: Sequence[int]) -> None:
        # An empty index of the shards' space (and keep_vectors): it checks
        # every search's queries as each shard would, but here, so that bad
        # ones fail once in this process rather than in every worker's log.
        self._empty = empty
        self._args = _space_args(empty)
        self._shards = shards
        self._sizes = [int(s) for s in sizes]

    @property
    def dim(self) -> int:
        """Dimension of the vectors."""
        return self._args[0]

    @property
    def bits_per_coord(self) -> int:
        """Bits per coordinate of the codes."""
        return self._args[1]

    @property
    def keep_vectors(self) -> bool:
        """Whether the shards keep the original vectors (for refine)."""
        return self._empty.keep_vectors

    @property
    def metric(self) -> str:
        """What a search ranks by, as for `Index`."""
        return self._empty.metric

    @property
    def center(self) -> npt.NDArray[np.float32] | None:
        """The center every flat shard's codes are relative to (a copy), or
        None: plain codes, partitioned shards, or shards of no rows."""
        return self._empty.center if isinstance(self._empty, Index) else None

    @property
    def shard_sizes(self) -> list[int]:
        """Vectors in each shard, in row order of the source array."""
        return list(self._sizes)

    def __len__(self) -> int:
        return sum(self._sizes)

    def __repr__(self) -> str:
        return (f"vantorel.dask.ShardedIndex(dim={self.dim}, "
                f"bits_per_coord={self.bits_per_coord}, size={len(self)}, "
                f"shards={len(self._sizes)}{self._empty._described()})")

    @property
    def nlist(self) -> int | None:
        """Lists of each partitioned shard, or None for flat shards."""
        partition = _partition(self._empty)
        return None if partition is None else partition[0]

    def search(self, queries: npt.ArrayLike, k: int, candidates: int | None = None,
               refine: bool = False, nprobe: int | None = None,
               allow: npt.ArrayLike | None = None) -> SearchResult:
        """The k best stored vectors of each query under the shards'
        `metric`, over all shards.

        Every shard runs `Index.search` where it lives; the per-shard top-k
        lists are merged here (best first, ties by smaller id, then
        padding).  Each value is exact, so the merge only selects.

        Parameters
        ----------
        queries : array_like, shape (m, dim) or (dim,)
        k : int
        candidates : int, optional
            First-pass candidates per query *in each shard*.  With the default
            a shard may re-rank vectors that one big index would not have
            chosen, so results can differ slightly from an `Index` holding
            the same rows; with ``candidates`` at least the largest shard
            size both rank every code exactly and agree bit for bit.
        refine : bool, default False
            Re-rank by the true distances to the stored vectors, as
            `Index.search` does; needs shards built with ``keep_vectors=True``.
        nprobe : int, optional
            Lists each partitioned shard scans per query, as for
            `IVFIndex.search` (the shards share one partition, so every shard
            scans the same lists).  Refused for flat shards.
        allow : array_like of int, optional
            Return only these ids, as for `Index.search`; every shard gets
            the whole list and ignores the ids it does not hold.

        Returns
        -------
        D : ndarray of float32, shape (m, k) or (k,)
        I : ndarray of int64, shape (m, k) or (k,)

        Raises
        ------
        TypeError, ValueError
            As `Index.search` does, before any shard is asked.
        """
        q = _float_array(queries, "queries")
        allowed = allow_array(allow)
        k, candidates, refine = search_arguments(q, k, candidates, refine)
        if nprobe is not None:
            if not isinstance(self._empty, IVFIndex):
                raise ValueError("nprobe: the shards are flat indexes, which have no lists to "
                                 "probe (build with nlist)")
            nprobe = integer(nprobe, "nprobe", 1)
        self._empty.search(q, 1, refine=refine)
        one_query = q.ndim == 1
        # Each shard applies the default rule (candidates 0) to its own codes.
        parts = self._shards.run(_search_shard, q.reshape(1, -1) if one_query else q, k,
                                 candidates or None, refine, nprobe, allowed)
        sizes: list[Any] = list(self._sizes)
        if allowed is not None:
            # A filtered shard pads its rows after the vectors it found.
            worst = padding_value(self.metric)
            sizes = [np.minimum(size, ((I != -1) | (D != worst)).sum(axis=1))
                     for (D, I), size in zip(parts, self._sizes)]
        D, I = merge_top_k(parts, sizes, k, descending=self.metric != "l2")
        return (D[0], I[0]) if one_query else (D, I)

    def save(self, directory: StrPath) -> None:
        """Write every shard to its own index file (`Index.save`, written by
        the shard's worker) and then a JSON manifest, in `directory`.

        Over an earlier save the directory holds the earlier index, whole,
        until the new one is: the new shards go to files of new names, one
        replacement of the manifest switches to them, and only then are the
        shard files the earlier manifest named deleted.

        Parameters
        ----------
        directory : str or path-like
            Created if missing.  On a cluster every worker must see it at the
            same path (a shared file system).  Files other than the manifest,
            shard files and their temporary files are left as they are.

        Saves into one directory take turns (a lock on the directory), and
        each first deletes what saves killed part-way left there: shard files
        that the manifest does not name and their temporary files.

        Raises
        ------
        OSError
            When a file cannot be written (the directory then still holds
            the earlier index, and this save's shard files are deleted).
        """
        path = os.path.abspath(directory)
        os.makedirs(path, exist_ok=True)
        with saving(path):
            earlier = named_files(path)
            files = new_shard_files(len(self._sizes))
            try:
                self._shards.run(_save_shard, each=[os.path.join(path, f) for f in files])
                Manifest(self._args, self.keep_vectors, files, tuple(self._sizes),
                         _partition(self._empty), self.metric,
                         _center_of(self._empty)).write(path)
            except BaseException:
                # Unless the manifest was replaced before the failure, nothing
                # names these files: they would only take space.
                if named_files(path) != files:
                    remove_files(path, files)
                raise
            remove_files(path, [f for f in earlier if f not in files])

    @classmethod
    def load(cls, directory: StrPath, *, mmap: bool = False,
             verify: bool = True) -> ShardedIndex:
        """Read a directory that `save` wrote.

        Shards are loaded by the current client's workers, spread over them
        in turn, or in this process without a client.

        Parameters
        ----------
        directory : str or path-like
        mmap, verify : bool
            As for `Index.load`, for every shard.

        Raises
        ------
        OSError
            When the manifest or a shard file cannot be read.
        TypeError
            For `mmap` or `verify` not a bool (before any worker is asked).
        ValueError
            For a damaged manifest or shard file, or a shard that does not
            hold what the manifest says.
        """
        path = os.path.abspath(directory)
        flags = (flag(mmap, "mmap"), flag(verify, "verify"))
        manifest = Manifest.read(path)
        calls = [(os.path.join(path, f), manifest.space_args, manifest.keep_vectors, n,
                  manifest.partition, manifest.metric, manifest.center, *flags)
                 for f, n in zip(manifest.files, manifest.sizes)]
        center = None if manifest.center is None else np.array(manifest.center, np.float32)
        try:
            empty = _empty_shard(manifest.space_args, manifest.keep_vectors, manifest.partition,
                                 manifest.metric, center)
        except ValueError as error:
            raise ValueError(f"{os.path.join(path, MANIFEST)}: {error}") from None
        return cls(empty, _shards.place_calls(_load_shard, calls), manifest.sizes)
