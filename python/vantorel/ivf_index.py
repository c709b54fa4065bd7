"""`IVFIndex`: codes partitioned by trained centroids, searched list by list."""

from __future__ import annotations

import math
import os
import warnings
from typing import Any, Self, SupportsIndex

import numpy as np
import numpy.typing as npt

from . import file_format, persistence
from ._arguments import flag, integer
from ._index import LARGEST_NORM, IVFCore
from .index import (LARGEST_SEED, _CodeIndex, _float_array, allow_array, cosine_range,
                    search_arguments)

__all__ = ["EmptyListsWarning", "IVFIndex"]


class EmptyListsWarning(UserWarning):
    """Training left centroids that equal others (the rows hold fewer
    distinct points than `nlist`): no row is nearer to those than to their
    twins, so their lists stay empty."""


def check_training_sample(sample: npt.NDArray[np.float32], rows: npt.NDArray[np.int64],
                          name: str, metric: str) -> None:
    """Refuses a training sample drawn from rows `rows` of the array `name`
    (a file, a Dask array) that holds a row the index would refuse, naming
    that row of the whole array: NaN or infinity, a norm of `LARGEST_NORM`
    or more under "l2" and "ip", or zero under "cosine"."""
    bad = np.flatnonzero(~np.isfinite(sample).all(axis=1))
    if bad.size:
        raise ValueError(f"{name}: row {rows[bad[0]]} holds NaN or infinity")
    if metric == "cosine":
        zero = np.flatnonzero(~sample.any(axis=1))
        if zero.size:
            raise ValueError(f"{name}: row {rows[zero[0]]} is a zero vector, which has no "
                             f"cosine with any other (metric 'cosine')")
        return
    norms = np.sqrt(np.square(sample, dtype=np.float64).sum(axis=1))
    large = np.flatnonzero(norms >= LARGEST_NORM)
    if large.size:
        raise ValueError(f"{name}: row {rows[large[0]]}'s norm overflows float32 in distances "
                         f"({norms[large[0]]:.3g}; norms must stay below {LARGEST_NORM:.3g} "
                         f"under metric 'l2' or 'ip')")


class IVFIndex(_CodeIndex[IVFCore]):
    """Codes of vectors under int64 ids, partitioned into `nlist` lists by
    the nearest of `nlist` trained centroids; a search scans only the lists
    of the `nprobe` centroids nearest each query.

    A row's code is the space's code of ``x - c``, c the float32 centroid
    of its list (under "cosine" x at unit norm first), and each probed list
    is scanned with ``q - c``: under "l2" distances equal
    ``space.distance(q - c, code)`` to float32 rounding, and under "ip" and
    "cosine" they stand for ``(|q|**2 + |x|**2 - that distance) / 2``, each
    row's |x|**2 kept beside its code.  A search of every list
    (``nprobe=nlist``) with ``candidates >= len(index)`` ranks every code by
    that estimate, which is not what a flat `Index` returns.  An index
    loaded from a file of format version 1 or 2 keeps its plain codes (see
    `residual`).

    Unlike `Index`, it has no ``add_codes``: a row's list is that of its
    nearest centroid by exact distance, which a code (an estimate of the
    row) does not decide, and codes relative to their list's centroid would
    not even mean anything without it.  Add the vectors.

    Parameters
    ----------
    dim : int
        Dimension of the vectors.
    nlist : int
        Lists (centroids), at least 1; about 2 sqrt(n) for n vectors.
    bits_per_coord, rot_seed, qjl_seed, num_threads, keep_vectors
        As for `Index`.
    train_seed : int, default 0
        Seed of the k-means training (its sample and its first centroids).
    metric : {"l2", "ip", "cosine"}, default "l2"
        As for `Index`.  The centroids are trained and rows assigned by
        squared distance (of the unit-norm rows, under "cosine"); under "ip"
        a query probes the lists whose centroids have the largest inner
        product with it.

    Raises
    ------
    TypeError
        For an argument that is not an integer (`keep_vectors`: not a bool).
    ValueError
        As for `Index`, and for `nlist` outside 1 to 2**24.

    Warns
    -----
    PaddingWarning
        When `dim` is not a power of two (or is below 4).

    Notes
    -----
    A load (``mmap=False``), and an add after which the index holds at least
    twice the vectors it held at the last such load or add, put each kind of
    array of all the lists (codes, ids, coarse plane, kept vectors) in one
    allocation, on transparent huge pages where the kernel grants them on
    request; one search thread at a million vectors then ran 1.05 to 1.10
    times as fast as over lists in allocations of their own.  An edit
    copies the lists it changes into allocations of their own (a removal of
    one id copies one list); `save` and `load`, or the next add that doubles
    the index, bring the single allocations back.
    """

    def __init__(
        self,
        dim: int,
        nlist: int,
        bits_per_coord: int = 4,
        rot_seed: int = 42,
        qjl_seed: int = 137,
        num_threads: int = 0,
        keep_vectors: bool = False,
        train_seed: int = 0,
        metric: str = "l2",
    ) -> None:
        self._setup(dim, nlist, bits_per_coord, rot_seed, qjl_seed, num_threads, keep_vectors,
                    train_seed, metric)
        self._warn_if_padded(stacklevel=2)

    @classmethod
    def _unannounced(cls, dim: int, nlist: int, bits_per_coord: int = 4, rot_seed: int = 42,
                     qjl_seed: int = 137, num_threads: int = 0, keep_vectors: bool = False,
                     train_seed: int = 0, metric: str = "l2", residual: bool = True) -> Self:
        """The constructor without its PaddingWarning (loading, unpickling);
        ``residual=False`` makes the plain-code index of older files."""
        index = cls.__new__(cls)
        index._setup(dim, nlist, bits_per_coord, rot_seed, qjl_seed, num_threads, keep_vectors,
                     train_seed, metric, residual)
        return index

    def _setup(self, dim: int, nlist: int, bits_per_coord: int, rot_seed: int, qjl_seed: int,
               num_threads: int, keep_vectors: bool, train_seed: int, metric: str,
               residual: bool = True) -> None:
        self._check_arguments(dim, bits_per_coord, rot_seed, qjl_seed, num_threads,
                              keep_vectors, metric)
        self._nlist = integer(nlist, "nlist", 1, file_format.MAX_NLIST)
        self._train_seed = integer(train_seed, "train_seed", 0, LARGEST_SEED)
        self._core = IVFCore(self._args[0], self._nlist, *self._args[1:], self._keep_vectors,
                             self._train_seed, self._metric, residual)

    # -- description -------------------------------------------------------

    @property
    def nlist(self) -> int:
        """Number of lists (and centroids)."""
        return self._nlist

    @property
    def train_seed(self) -> int:
        """Seed of the k-means training."""
        return self._train_seed

    @property
    def residual(self) -> bool:
        """Whether a row's code is that of its residual to its list's centroid
        (every index this version makes); False for an index loaded from a
        file of format version 1 or 2, whose codes are of the rows themselves."""
        return bool(self._core.residual)

    @property
    def is_trained(self) -> bool:
        """Whether the centroids are trained (by `train`, or by the first `add`)."""
        return bool(self._core.is_trained)

    @property
    def centroids(self) -> npt.NDArray[np.float32] | None:
        """The centroids, float32 (nlist, dim), or None before training."""
        centroids: npt.NDArray[np.float32] | None = self._core.centroids()
        return centroids

    def list_sizes(self) -> npt.NDArray[np.int64]:
        """Vectors stored in each list, int64 (nlist,)."""
        sizes: npt.NDArray[np.int64] = self._core.list_sizes()
        return sizes

    def __repr__(self) -> str:
        return (f"vantorel.IVFIndex(dim={self.dim}, nlist={self.nlist}, "
                f"bits_per_coord={self.bits_per_coord}, size={len(self)}{self._described()}"
                f"{'' if self.is_trained else ', untrained'})")

    def _keeps_norms_sq(self) -> bool:
        """Whether the lists keep each row's |x|**2: residual codes lack the
        |x| an inner product needs."""
        return self.residual and self.metric != "l2"

    def _use_centroids(self, centroids: npt.ArrayLike) -> None:
        """Take centroids trained elsewhere (shards that share one partition)
        instead of training: the index must be empty."""
        c = np.require(centroids, np.float32, ["C", "A"])
        if c.shape != (self.nlist, self.dim) or len(self):
            raise ValueError(f"centroids: expected ({self.nlist}, {self.dim}) for an empty "
                             f"index, got {c.shape}")
        empty = np.empty(0)
        self._core.adopt(0, c,
                         np.zeros(self.nlist, np.int64), empty.astype(np.int64),
                         empty.astype(np.uint8), empty.astype(np.uint8),
                         empty.astype(np.uint16), None if not self.keep_vectors
                         else np.empty((0, self.dim), np.float32),
                         empty.astype(np.float32) if self._keeps_norms_sq() else None,
                         False, False)

    # -- training ----------------------------------------------------------

    def train(self, X: npt.ArrayLike) -> None:
        """Train the centroids by k-means on the rows of `X` (a seeded sample
        of at most 128 nlist of them), seeded by `train_seed`: at most 10
        Lloyd iterations from nlist distinct rows of the sample drawn at
        random, empty lists re-seeded.  The same rows and arguments give the
        same centroids on any thread count.  Training again replaces the
        centroids.

        Raises
        ------
        ValueError
            For fewer rows than `nlist`, a wrong dtype, ndim or dim, a row
            holding NaN or infinity (or of too large a norm, as in `add`), an
            index that already holds vectors, or a read-only one.  The index
            is then unchanged.

        Warns
        -----
        EmptyListsWarning
            When the rows hold fewer distinct points than `nlist`: the
            centroids that come out equal to others keep empty lists (the
            warning says how many).
        """
        self._train(X, "X")

    def _train(self, X: npt.ArrayLike, name: str) -> None:
        # `train`, for callers whose rows have a name of their own (a file).
        self._core.train(_float_array(X, name), name)
        self._warn_if_lists_coincide(stacklevel=3)

    def _warn_if_lists_coincide(self, stacklevel: int) -> None:
        """The EmptyListsWarning, when trained centroids coincide;
        `stacklevel` as in `_warn_if_padded`."""
        centroids = self.centroids
        if centroids is None:  # a refused training leaves none
            return
        distinct = len(np.unique(centroids, axis=0))
        if distinct < self.nlist:
            warnings.warn(
                f"{self.nlist - distinct} of the {self.nlist} lists stay empty: training "
                f"found only {distinct} distinct centroids (the rows hold fewer distinct "
                f"points than nlist); a smaller nlist serves them as well",
                EmptyListsWarning,
                stacklevel=stacklevel + 1,
            )

    def add(self, X: npt.ArrayLike, ids: npt.ArrayLike | None = None) -> None:
        """Encode and store vectors, each in the list of its nearest centroid
        (by exact float32 squared distance).  An untrained index first trains
        on these rows, as `train` does.

        Parameters and errors are those of `Index.add`, and of `train` for an
        untrained index; a refused call leaves the index as it was (untrained
        and empty, if it was).  No rows leave an untrained index untrained.

        Warns
        -----
        EmptyListsWarning
            When this add trains the index and some centroids come out
            equal (see `train`).
        """
        self._add(X, ids, "X", 0)

    def _add(self, X: npt.ArrayLike, ids: npt.ArrayLike | None, name: str,
             first_row: int) -> None:
        trained = self.is_trained
        super()._add(X, ids, name, first_row)
        if not trained and self.is_trained:
            self._warn_if_lists_coincide(stacklevel=3)

    # -- files and pickles --------------------------------------------------

    def _file_fields(self, sections: dict[str, Any]) -> dict[str, Any]:
        return {**super()._file_fields(sections), "kind": file_format.PARTITIONED,
                "nlist": self.nlist, "train_seed": self.train_seed,
                "trained": sections["centroids"] is not None, "centered": self.residual,
                "norms_sq": self._keeps_norms_sq()}

    @classmethod
    def load(cls, path: str | os.PathLike[str], mmap: bool = False, verify: bool = True,
             num_threads: int = 0) -> Self:
        """Read an index that `save` wrote; the arguments and errors are those
        of `Index.load` (a flat index's file is refused, naming its kind)."""
        mmap = flag(mmap, "mmap")
        where = os.fspath(path)

        def open_index(header: file_format.Header) -> tuple[Self, file_format.Geometry]:
            index = persistence.constructed(where, lambda: cls._unannounced(
                header.dim, header.nlist, header.bits_per_coord, header.rot_seed,
                header.qjl_seed, num_threads, header.keep_vectors, header.train_seed,
                header.metric, header.centered))
            if header.norms_sq != index._keeps_norms_sq():
                raise ValueError(f"{where}: the header's squared norms do not fit an index of "
                                 f"{'residual' if index.residual else 'plain'} codes under "
                                 f"{header.metric!r}")
            return index, index._geometry()

        index: Self
        verify = flag(verify, "verify")
        index, header, a = persistence.load(path, file_format.PARTITIONED, open_index,
                                            verify=verify)
        centroids = a["centroids"].reshape(header.nlist, header.dim) if header.trained else None
        try:
            index._core.adopt(header.next_default_id, centroids, a["list_sizes"], a["ids"],
                              a["codes"], a["coarse"], a["coarse_norms"],
                              a["vectors"] if header.keep_vectors else None,
                              a["norms_sq"] if index._keeps_norms_sq() else None, mmap,
                              verify)
        except ValueError as error:
            raise ValueError(f"{where}: {error}") from None
        return index

    def __reduce_ex__(self, protocol: SupportsIndex) -> tuple[Any, ...]:
        # By value: a memory-mapped index unpickles as a normal, writable one.
        args = (self.dim, self.nlist, *self._args[1:], self.keep_vectors, self.train_seed,
                self._metric, self.residual)
        return type(self)._from_state, (args, self._core.pickle_state(int(protocol)))

    @classmethod
    def _from_state(cls, args: tuple[Any, ...], state: dict[str, Any]) -> Self:
        """An index of the sections in `state` (unpickling), as
        `Index._from_state` takes them."""
        index = cls._unannounced(*args)
        index._core.adopt(state["next_default_id"], state["centroids"], state["list_sizes"],
                          state["ids"], state["codes"], state["coarse"], state["coarse_norms"],
                          state["vectors"], state["norms_sq"], False, True)
        return index

    # -- search ------------------------------------------------------------

    def default_nprobe(self) -> int:
        """Lists a search scans by default: ``ceil(c * sqrt(nlist))``, at
        most `nlist`, with c = 9 at 4 bits per coordinate or fewer and 12
        above.

        Chosen to keep recall@10 within 0.05 of a flat `Index`'s default on
        every real set at nlist from sqrt(n) to 4 sqrt(n), at the fewest
        lists.  The hardest were e5's own queries ("query: " texts against
        "passage: " rows), which sit away from the rows and so from the
        centroids of their neighbours' lists: on e5small-debian and
        e5base-debian (49,379 rows, 1,000 queries) staying within 0.05 took
        102, 174 and 237 lists at 4 bits and 118, 219 and 322 at 8 bits for
        nlist 222, 444 and 889; MiniLM took at most 40 and 90, and a split
        of 5,000 rows held back as queries (nlist 256) at most 69.  Those
        counts grow as about sqrt(nlist): the best power of nlist fitted to
        them probes 2 % fewer lists.  They reach 8.3 and 10.8 sqrt(nlist)
        (8.6 and 11.7 to stay within 0.045); c keeps that margin.  More
        bits raise the flat index's recall (0.94 to 0.99 on e5base), so
        staying near it takes more lists.  With these the IVF index came
        within 0.042 of the flat one on every set, where ``ceil(nlist / 8)``
        had missed by up to 0.23 (e5small and e5base, 8 bits, nlist 222).
        """
        c = 9 if self.bits_per_coord <= 4 else 12
        return min(self.nlist, math.ceil(c * math.sqrt(self.nlist)))

    def search(
        self,
        queries: npt.ArrayLike,
        k: int,
        nprobe: int | None = None,
        candidates: int | None = None,
        refine: bool = False,
        allow: npt.ArrayLike | None = None,
    ) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.int64]]:
        """The k best stored vectors of each query under the index's `metric`
        among the lists of its `nprobe` nearest centroids.

        Parameters
        ----------
        queries, k, candidates, refine
            As for `Index.search`; ``candidates >= len(index)`` ranks every
            code of the probed lists exactly.
        nprobe : int, optional
            Lists scanned per query, at least 1; above `nlist` it means all.
            The default is `default_nprobe()`.  A query whose `nprobe` lists
            hold fewer than k vectors (allowed ones, with `allow`) probes the
            next nearest lists too, until they hold k or every list is
            probed: -1 appears only where fewer than k are stored or allowed.
        allow : array_like of int, optional
            As for `Index.search`.  A selective filter, one whose allowed
            vectors are no more than the probed lists hold (or than a query
            would probe to meet k of them), is scanned directly: every
            allowed vector of every list, probing no centroids, with what a
            flat `Index` of the same vectors returns.  A laxer filter is
            applied inside the probed lists.

        Returns
        -------
        D, I
            As for `Index.search`; an untrained or empty index returns rows
            of padding.

        Raises
        ------
        TypeError
            For `k`, `nprobe` or `candidates` not an integer, or `refine`
            not a bool.
        ValueError
            As for `Index.search`, and for `nprobe` below 1.
        """
        return self._search(queries, k, candidates, refine, "queries", 0, nprobe, allow)

    def _search(self, queries: npt.ArrayLike, k: int, candidates: int | None, refine: bool,
                name: str, first_row: int, nprobe: int | None = None,
                allow: npt.ArrayLike | None = None
                ) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.int64]]:
        # `search`, for callers that search a file in chunks (as Index._search).
        a = _float_array(queries, name, first_row)
        allowed = allow_array(allow)
        k, candidates, refine = search_arguments(a, k, candidates, refine)
        nprobe = self.default_nprobe() if nprobe is None else integer(nprobe, "nprobe", 1)
        D, I = self._core.search(a, k, candidates, refine, min(nprobe, self.nlist), name,
                                 first_row, allowed)
        return cosine_range(self._metric, D, I)
