"""`Index`: codes of many vectors under int64 ids, with top-k search."""

from __future__ import annotations

import math
import operator
import os
import warnings
from typing import Any

import numpy as np
import numpy.typing as npt

from _vantorel import VantorelSpace

from . import persistence
from ._index import IndexCore

__all__ = ["Index", "PaddingWarning"]


class PaddingWarning(UserWarning):
    """The dimension is not a power of two (or is below 4): vectors are
    padded with zeros to the next power of two inside the index."""


def _float_array(x: Any, name: str) -> np.ndarray:
    a = np.asarray(x)
    if a.dtype.kind != "f":
        raise ValueError(f"{name}: expected a real floating-point array, got dtype {a.dtype}")
    if a.dtype.itemsize not in (2, 4, 8) or not a.dtype.isnative:
        a = a.astype(np.float32)
    return a


def _id_array(ids: Any, n: int | None, name: str = "ids") -> npt.NDArray[np.int64]:
    a = np.asarray(ids)
    if a.ndim != 1 or (a.size > 0 and a.dtype.kind not in "iu"):
        raise ValueError(f"{name}: expected a 1-D array of integers")
    if n is not None and a.shape[0] != n:
        raise ValueError(f"{name}: expected {n} ids, got {a.shape[0]}")
    if a.dtype.kind == "u" and a.size and a.max() > np.iinfo(np.int64).max:
        raise ValueError(f"{name}: ids must fit in int64")
    # Aligned too: the engine reads the ids as int64, and ids that came from
    # another process (a Dask block) may sit at any byte offset.
    return np.require(a, dtype=np.int64, requirements=["C", "A"])


class Index:
    """Codes of vectors under int64 ids, searched for the k nearest.

    Parameters
    ----------
    dim : int
        Dimension of the vectors.
    bits_per_coord : int, default 4
        Bits per coordinate of each code, 2 to 8.
    rot_seed, qjl_seed : int
        Seeds of the space's two random rotations; codes are comparable only
        between spaces with the same five arguments.
    num_threads : int, default 0
        Threads for batches; 0 or less takes OpenMP's count.
    keep_vectors : bool, default False
        Also keep each added vector as float32, so that
        ``search(..., refine=True)`` can re-rank by true distances.

    Warns
    -----
    PaddingWarning
        When `dim` is not a power of two (or is below 4).
    """

    def __init__(
        self,
        dim: int,
        bits_per_coord: int = 4,
        rot_seed: int = 42,
        qjl_seed: int = 137,
        num_threads: int = 0,
        keep_vectors: bool = False,
    ) -> None:
        self._setup(dim, bits_per_coord, rot_seed, qjl_seed, num_threads, keep_vectors)
        if self._core.padded_dim != dim:
            warnings.warn(
                f"input dim {dim} is not a power of 2 (or < 4); padding to "
                f"{self._core.padded_dim} with zeros for internal computation",
                PaddingWarning,
                stacklevel=2,
            )

    def _setup(self, dim: int, bits_per_coord: int, rot_seed: int, qjl_seed: int,
               num_threads: int, keep_vectors: bool) -> None:
        # The constructor without its warning, for load and unpickling: the
        # index's builder was warned already.
        self._args = (dim, bits_per_coord, rot_seed, qjl_seed, num_threads)
        self._keep_vectors = bool(keep_vectors)
        self._core = IndexCore(dim, bits_per_coord, rot_seed, qjl_seed, num_threads,
                               self._keep_vectors)
        self._space: VantorelSpace | None = None

    # -- description -------------------------------------------------------

    @property
    def dim(self) -> int:
        """Dimension of the vectors."""
        return int(self._args[0])

    @property
    def bits_per_coord(self) -> int:
        """Bits per coordinate of the codes."""
        return int(self._args[1])

    @property
    def keep_vectors(self) -> bool:
        """Whether the index keeps the original vectors (for refine)."""
        return self._keep_vectors

    @property
    def code_size_bytes(self) -> int:
        """Bytes of one standard code."""
        return int(self._core.code_size_bytes)

    @property
    def read_only(self) -> bool:
        """True for an index loaded memory-mapped: it cannot be changed."""
        return bool(self._core.read_only)

    @property
    def space(self) -> VantorelSpace:
        """A `VantorelSpace` with the index's five arguments, made on first
        access (at a padded dim it writes its usual line to stderr then)."""
        if self._space is None:
            self._space = VantorelSpace(*self._args)
        return self._space

    def __len__(self) -> int:
        return len(self._core)

    def __repr__(self) -> str:
        return (f"vantorel.Index(dim={self.dim}, bits_per_coord={self.bits_per_coord}, "
                f"size={len(self)}{', keep_vectors=True' if self._keep_vectors else ''})")

    # -- contents ----------------------------------------------------------

    def add(self, X: npt.ArrayLike, ids: npt.ArrayLike | None = None) -> None:
        """Encode and store vectors.

        Parameters
        ----------
        X : array_like, shape (n, dim)
            float16, float32 or float64; any strides, aligned or not.  A
            C-contiguous aligned float32 array is read in place, anything else
            is converted to float32 in bounded runs of rows.
        ids : array_like of int, shape (n,), optional
            Distinct ids not yet in the index.  By default the i-th vector
            ever added gets id i.

        Raises
        ------
        ValueError
            For a wrong dtype, ndim or dim, a row holding NaN or infinity,
            ids that are not n distinct integers or are already stored, or a
            read-only (memory-mapped) index.  The index is then unchanged.
        """
        a = _float_array(X, "X")
        n = a.shape[0] if a.ndim == 2 else None
        self._core.add(a, None if ids is None else _id_array(ids, n))

    def add_codes(self, codes: npt.ArrayLike, ids: npt.ArrayLike | None = None) -> None:
        """Store codes made by ``VantorelSpace(same five arguments).encode_batch``.

        Raises
        ------
        ValueError
            For codes that are not uint8, whose byte count is not a multiple
            of ``code_size_bytes``, whose trailer holds NaN or infinity, or
            that hold a level index the encoder never writes; for bad ids as
            in `add`; and for an index that keeps vectors or is read-only.
        """
        c = np.asarray(codes)
        n = c.size // self.code_size_bytes if c.dtype.itemsize == 1 else None
        self._core.add_codes(c, None if ids is None else _id_array(ids, n))

    def ids(self) -> npt.NDArray[np.int64]:
        """The stored ids, int64 (n,), in storage order: insertion order,
        except that `remove` moves the last vector into each freed slot."""
        return self._core.ids()

    def codes(self, ids: npt.ArrayLike | None = None) -> npt.NDArray[np.uint8]:
        """Standard codes, uint8 (n, code_size_bytes), byte-identical to
        ``encode_batch``: of every stored vector in `ids()` order, or of the
        given ids in their order.

        Raises
        ------
        ValueError
            For an id that is not stored.
        """
        return self._core.codes(None if ids is None else _id_array(ids, None))

    def remove(self, ids: npt.ArrayLike) -> int:
        """Remove the stored vectors among `ids` (unknown ids are ignored)
        and return how many were removed.  The others keep their ids."""
        return int(self._core.remove(_id_array(ids, None)))

    # -- files and pickles --------------------------------------------------

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write the index to a file, atomically: a crash leaves the old file
        (if any) whole.  The format is in docs/file-format.md.

        Raises
        ------
        ValueError
            For a dim above 2**20, the largest a file holds.
        OSError
            When the file cannot be written; no temporary file is left.
        """
        persistence.save(self, path)

    @classmethod
    def load(cls, path: str | os.PathLike[str], mmap: bool = False, verify: bool = True,
             num_threads: int = 0) -> Index:
        """Read an index that `save` wrote.

        Parameters
        ----------
        path : str or path-like
        mmap : bool, default False
            Search the file's pages in place instead of copying them: loading
            takes constant time, and the index is read-only.  The file must
            not be changed in place while mapped (`save` replaces it, which
            leaves a mapped index untouched).
        verify : bool, default True
            Check every section's checksum (the header's is always checked).
        num_threads : int, default 0
            Threads for batches, as in the constructor (files do not hold it).

        Raises
        ------
        ValueError
            Naming what is wrong with a file that is not a whole, undamaged
            index file of a version this vantorel reads.
        """
        return persistence.load(cls, path, mmap=mmap, verify=verify, num_threads=num_threads)

    def __reduce__(self) -> tuple[Any, ...]:
        # By value, at memory speed: a memory-mapped index unpickles as a
        # normal, writable one.
        return persistence.reduce_index(self)

    # -- search ------------------------------------------------------------

    def default_candidates(self, k: int) -> int:
        """First-pass candidates a search re-ranks by default for k neighbours.

        ``ceil(max(k, 10) / 10 * C * sqrt(384 / s))``, with ``C`` 150 up to 4
        bits per coordinate and 250 above, and ``s`` the coordinates the first
        pass scans (`dim` rounded up to a multiple of 8, at most the padded
        dim): 150 and 250 for k = 10 at dim 384, 260 and 434 at dim 128, 75
        and 125 at dim 1536.

        The first pass ranks by one bit a coordinate, whose error shrinks as
        ``1 / sqrt(s)``; the exact estimate of 5 to 8 bits is finer than that
        of 4, so it needs more candidates to keep its own top 10.  The
        constants come from recall@10 against the true neighbours on the real
        MiniLM set (384-d, 49,379 vectors) and the benchmark's embedding-like
        synthetic sets (128-d and 1536-d with 200,000 vectors, 768-d with
        100,000): at the default every setting stays within 0.002 of the
        exact full scan's recall (within 0.005 at half the default).  Larger
        bases, and data whose near neighbours differ in every direction about
        equally, may want more; ``candidates=len(index)`` is always exact.
        """
        k = operator.index(k)
        scale = 250.0 if self.bits_per_coord > 4 else 150.0
        base = scale * math.sqrt(384.0 / self._core.coarse_coords)
        return max(k, math.ceil(max(k, 10) / 10 * base))

    def search(
        self,
        queries: npt.ArrayLike,
        k: int,
        candidates: int | None = None,
        refine: bool = False,
    ) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.int64]]:
        """The k nearest stored vectors of each query.

        Parameters
        ----------
        queries : array_like, shape (m, dim) or (dim,)
            float16, float32 or float64, finite.
        k : int
            Neighbours per query, at least 1.
        candidates : int, optional
            First-pass candidates per query that are re-ranked exactly; at
            least k.  With ``candidates >= len(index)`` every code is ranked
            exactly.  The default is ``default_candidates(k)``.
        refine : bool, default False
            Re-rank the candidates by the true squared Euclidean distance to
            the stored float32 vectors (needs ``keep_vectors=True``).

        Returns
        -------
        D : ndarray of float32, shape (m, k) or (k,)
            Squared distances, ascending; ties by smaller id.  Each equals
            ``space.distance(query, code)`` of that id bit for bit (with
            refine, the float32 squared distance to the stored vector).
        I : ndarray of int64, shape (m, k) or (k,)
            The ids; -1 (with distance +inf) where fewer than k are stored.

        Raises
        ------
        ValueError
            For k < 1, candidates < k, a wrong dtype or shape, a query holding
            NaN or infinity, or refine on an index without vectors.
        """
        k = int(k)
        if k < 1:
            raise ValueError(f"k: must be at least 1, got {k}")
        if candidates is None:
            candidates = self.default_candidates(k)
        candidates = int(candidates)
        if candidates < k:
            raise ValueError(f"candidates: must be at least k ({k}), got {candidates}")
        D, I = self._core.search(_float_array(queries, "queries"), k, candidates, bool(refine))
        return D, I
