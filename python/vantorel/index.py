"""`Index`: codes of many vectors under int64 ids, with top-k search."""

from __future__ import annotations

import os
import warnings
from collections.abc import Buffer
from typing import Any, Generic, Protocol, Self, SupportsIndex, TypeVar

import numpy as np
import numpy.typing as npt

from _vantorel import VantorelSpace

from . import file_format, legacy_layout, persistence
from ._arguments import (center as center_argument, flag, integer, metric as metric_name,
                         neighbours)
from ._index import IndexCore, ReadGuard

__all__ = ["Index", "PaddingWarning"]

# The engine's sizes and counts are 64-bit, its seeds unsigned 64-bit and
# its thread count a C int.
LARGEST_COUNT = 2**63 - 1
LARGEST_SEED = 2**64 - 1
THREADS_RANGE = (-(2**31), 2**31 - 1)
# Elements of the largest int64 array NumPy can make.
LARGEST_RESULTS = np.iinfo(np.intp).max // 8


class PaddingWarning(UserWarning):
    """The dimension is not a power of two (or is below 4): vectors are
    padded with zeros to the next power of two inside the index."""


def _float_array(x: Any, name: str, first_row: int = 0) -> np.ndarray:
    a = np.asarray(x)
    if a.dtype.kind != "f":
        raise ValueError(f"{name}: expected a real floating-point array, got dtype {a.dtype}")
    if a.dtype.itemsize not in (2, 4, 8) or not a.dtype.isnative:
        # Long double, or another byte order: converted here.  A value beyond
        # float32 is refused as the engine refuses a float64 one, not turned
        # into an infinity behind NumPy's RuntimeWarning.
        with np.errstate(over="ignore"):
            converted = a.astype(np.float32)
        if a.ndim in (1, 2):
            rows = converted.reshape(-1, a.shape[-1])
            bad = np.flatnonzero(~np.isfinite(rows).all(axis=1))
            if bad.size:
                given = a.reshape(rows.shape)[bad[0]]
                value = given[~np.isfinite(rows[bad[0]])][0]
                if np.isfinite(value):
                    raise ValueError(f"{name}: row {first_row + bad[0]} holds {value}, "
                                     f"which overflows float32")
        a = converted
    return a


# The ids an index can store: 0 to 2**63 - 1 (search pads with -1).
LARGEST_ID = 2**63 - 1


def _given_ids(ids: Any, name: str) -> tuple[npt.NDArray[np.int64],
                                              npt.NDArray[np.bool_] | None]:
    """`ids` as int64, and which of them fit in int64 (None: all do).  Those
    that do not, past 2**63 - 1 or below -2**63, are -1 in the array: no
    index stores them, so each caller treats them as ids it does not hold.

    Python ints past int64 make NumPy build an object array (or, beside
    negative ones, a float64 one); their values are then taken one by one.
    """
    a = np.asarray(ids)
    if a.ndim == 1 and a.size > 0 and a.dtype.kind not in "iu" and not isinstance(ids, np.ndarray):
        a = np.asarray(ids, dtype=object)
    if a.ndim != 1 or (a.size > 0 and a.dtype.kind not in "iuO"):
        raise ValueError(f"{name}: expected a 1-D array of integers")
    fits: npt.NDArray[np.bool_] | None = None
    if a.dtype.kind == "O":
        if not all(isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_))
                   for v in a):
            raise ValueError(f"{name}: expected a 1-D array of integers")
        fits = np.fromiter((-LARGEST_ID - 1 <= v <= LARGEST_ID for v in a), bool, a.size)
        a = np.fromiter((v if f else -1 for v, f in zip(a, fits)), np.int64, a.size)
    elif a.dtype.kind == "u" and a.size and a.max() > LARGEST_ID:
        fits = a <= LARGEST_ID
        a = a.astype(np.int64)
        a[~fits] = -1
    # Aligned too: the engine reads the ids as int64, and ids that came from
    # another process (a Dask block) may sit at any byte offset.
    return np.require(a, dtype=np.int64, requirements=["C", "A"]), (
        None if fits is None or fits.all() else fits)


def _id_array(ids: Any, n: int | None, name: str = "ids") -> npt.NDArray[np.int64]:
    """New ids for n rows, as int64.

    Raises
    ------
    ValueError
        For anything but n integers, or an id past int64 (the engine names
        negative, repeated and stored ones).
    """
    values, fits = _given_ids(ids, name)
    if n is not None and values.shape[0] != n:
        raise ValueError(f"{name}: expected {n} ids, got {values.shape[0]}")
    if fits is not None:
        raise ValueError(f"{name}: id {np.asarray(ids, dtype=object)[~fits][0]} does not fit in "
                         f"int64 (ids are 0 to 2**63 - 1)")
    return values


def allow_array(allow: Any) -> npt.NDArray[np.int64] | None:
    """A search's `allow` as int64 ids (None stays None).  Ids no index can
    store (negative, or past int64) allow nothing: those past int64 are
    dropped here, the engine ignores negative ones.

    Raises
    ------
    ValueError
        For anything but a 1-D array-like of integers (an empty one may have
        any dtype).
    """
    if allow is None:
        return None
    try:
        values, fits = _given_ids(allow, "allow")
    except ValueError:
        a = np.asarray(allow)
        raise ValueError(f"allow: expected a 1-D array of integer ids, got "
                         f"{a.ndim}-D {a.dtype}") from None
    return values if fits is None else values[fits]


class _Core(Protocol):
    """What the native cores of every index kind have alike."""

    def __len__(self) -> int: ...
    @property
    def padded_dim(self) -> int: ...
    @property
    def code_size_bytes(self) -> int: ...
    @property
    def coarse_coords(self) -> int: ...
    @property
    def coarse_block_bytes(self) -> int: ...
    @property
    def read_only(self) -> bool: ...
    @property
    def metric(self) -> str: ...
    @property
    def space(self) -> VantorelSpace: ...
    def add(self, X: npt.NDArray[np.floating[Any]], ids: npt.NDArray[np.int64] | None,
            name: str, first_row: int) -> None: ...
    def ids(self) -> npt.NDArray[np.int64]: ...
    def codes(self, ids: npt.NDArray[np.int64] | None) -> npt.NDArray[np.uint8]: ...
    def default_rerank(self, k: int, allowed: int, stored: int) -> tuple[int, int]: ...
    def remove(self, ids: npt.NDArray[np.int64]) -> int: ...
    def state(self) -> dict[str, Any]: ...
    def read(self) -> ReadGuard: ...
    def section_views(self, guard: ReadGuard) -> dict[str, Any]: ...


CoreT = TypeVar("CoreT", bound=_Core)


class _CodeIndex(Generic[CoreT]):
    """What every index kind shares: its space's five arguments, its stored
    ids, codes and vectors, and the calls that read or change them alike."""

    _core: CoreT
    _args: tuple[int, int, int, int, int]
    _keep_vectors: bool
    _metric: str
    # Codes of x - center (a flat index's center) rather than of x.
    _centered: bool = False

    def _check_arguments(self, dim: int, bits_per_coord: int, rot_seed: int, qjl_seed: int,
                         num_threads: int, keep_vectors: bool, metric: str) -> None:
        self._args = (integer(dim, "dim", 1, LARGEST_COUNT),
                      integer(bits_per_coord, "bits_per_coord", 2, 8),
                      integer(rot_seed, "rot_seed", 0, LARGEST_SEED),
                      integer(qjl_seed, "qjl_seed", 0, LARGEST_SEED),
                      integer(num_threads, "num_threads", *THREADS_RANGE))
        self._keep_vectors = flag(keep_vectors, "keep_vectors")
        self._metric = metric_name(metric)

    def _warn_if_padded(self, stacklevel: int) -> None:
        """The PaddingWarning, when the dim is padded.  `stacklevel` counts
        as in `warnings.warn`, from the method that calls this one: 2 is
        that method's caller."""
        if self._core.padded_dim != self.dim:
            warnings.warn(
                f"input dim {self.dim} is not a power of 2 (or < 4); padding to "
                f"{self._core.padded_dim} with zeros for internal computation",
                PaddingWarning,
                stacklevel=stacklevel + 1,
            )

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
    def rot_seed(self) -> int:
        """Seed of the space's random rotation."""
        return int(self._args[2])

    @property
    def qjl_seed(self) -> int:
        """Seed of the space's residual sign projection."""
        return int(self._args[3])

    @property
    def keep_vectors(self) -> bool:
        """Whether the index keeps the original vectors (for refine)."""
        return self._keep_vectors

    @property
    def metric(self) -> str:
        """What a search ranks by: "l2", "ip" or "cosine" (see `search`)."""
        return self._metric

    def _described(self) -> str:
        """The repr's optional parts: the metric when not "l2", keep_vectors."""
        return ((f", metric={self._metric!r}" if self._metric != "l2" else "")
                + (", keep_vectors=True" if self._keep_vectors else ""))

    @property
    def code_size_bytes(self) -> int:
        """Bytes of one standard code."""
        return int(self._core.code_size_bytes)

    def _keeps_norms_sq(self) -> bool:
        """Whether each vector's |x|**2 is kept beside its code: the inner
        products of codes of centered rows need it, which the codes lack."""
        return self._centered and self._metric != "l2"

    @property
    def bytes_per_vector(self) -> float:
        """Memory the index holds per stored vector: its code, its share of
        the coarse plane the first pass scans (with the code's norm), its id
        and, with `keep_vectors`, the float32 vector; partial blocks and a
        partitioned index's centroids are not counted.  A centered index
        under "ip" or "cosine" also keeps each row's |x|**2 (4 bytes)."""
        coarse = int(self._core.coarse_block_bytes) / 32 + 2
        vector = 4 * self.dim if self.keep_vectors else 0
        norm_sq = 4 if self._keeps_norms_sq() else 0
        return self.code_size_bytes + coarse + 8 + vector + norm_sq

    @property
    def read_only(self) -> bool:
        """True for an index loaded memory-mapped: it cannot be changed."""
        return bool(self._core.read_only)

    @property
    def space(self) -> VantorelSpace:
        """The index's own `VantorelSpace`, with its five arguments.  Unlike
        ``VantorelSpace(...)`` it wrote no padding line to stderr: the index
        issued its PaddingWarning instead."""
        return self._core.space

    def __len__(self) -> int:
        return len(self._core)

    def add(self, X: npt.ArrayLike, ids: npt.ArrayLike | None = None) -> None:
        """Encode and store vectors.

        Parameters
        ----------
        X : array_like, shape (n, dim)
            float16, float32 or float64; any strides, aligned or not.  A
            C-contiguous aligned float32 array is read in place, anything else
            is converted to float32 in bounded runs of rows.  Under
            ``metric="cosine"`` each row is scaled to unit norm first (the
            codes and kept vectors are those of the scaled rows).
        ids : array_like of int, shape (n,), optional
            Distinct ids from 0 to 2**63 - 1 not yet in the index (-1 is what
            `search` returns for no result).  By default the rows get the
            ids that follow the largest id ever stored: 0, 1, 2, ... in an
            index given no ids.

        Raises
        ------
        ValueError
            For a wrong dtype, ndim or dim, a row holding NaN or infinity (or
            a float64 or long double value beyond the float32 range), a row
            of norm 2**62 or more under "l2" and "ip" (its
            distances would overflow float32), a zero row under
            ``metric="cosine"``, ids that are not n distinct integers from 0
            to 2**63 - 1 or are already stored, default ids that would pass
            2**63 - 1, or a read-only (memory-mapped) index.  The index is
            then unchanged.
        """
        self._add(X, ids, "X", 0)

    def _add(self, X: npt.ArrayLike, ids: npt.ArrayLike | None, name: str,
             first_row: int) -> None:
        # `add`, for callers that add a file or a Dask array in chunks: its
        # errors call the array `name` and number the rows from `first_row`.
        a = _float_array(X, name, first_row)
        n = a.shape[0] if a.ndim == 2 else None
        self._core.add(a, None if ids is None else _id_array(ids, n), name, first_row)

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
        if ids is None:
            return self._core.codes(None)
        values, fits = _given_ids(ids, "ids")
        if fits is not None:
            # An id past int64 is not stored; an earlier one that is not is
            # named first, as the engine names the first.
            first = int(np.argmin(fits))
            self._core.codes(values[:first])
            raise ValueError(f"ids: id {np.asarray(ids, dtype=object)[first]} is not in the index")
        return self._core.codes(values)

    def remove(self, ids: npt.ArrayLike) -> int:
        """Remove the stored vectors among `ids` (unknown ids, those past
        2**63 - 1 too, are ignored) and return how many were removed.  The
        others keep their ids."""
        values, fits = _given_ids(ids, "ids")
        return int(self._core.remove(values if fits is None else values[fits]))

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
        # The arrays are written where they lie, under a shared hold of the
        # index's lock, which goes once they are in the file: changes wait
        # for the copy into the page cache, not for the disk.
        guard = self._core.read()
        try:
            sections = self._core.section_views(guard)
            persistence.save(path, self._file_fields(sections), sections,
                             done_reading=guard.release)
        finally:
            guard.release()

    def _file_fields(self, sections: dict[str, Any]) -> dict[str, Any]:
        """The header fields of a file of this index, from its sections."""
        dim, bits, rot_seed, qjl_seed, _ = self._args
        return {"dim": dim, "bits_per_coord": bits, "rot_seed": rot_seed, "qjl_seed": qjl_seed,
                "keep_vectors": self.keep_vectors, "metric": self._metric,
                "centered": self._centered, "has_center": sections.get("center") is not None,
                "norms_sq": self._keeps_norms_sq(),
                "count": sum(len(part) for part in sections["ids"]) // 8,
                "next_default_id": sections["next_default_id"],
                "blocks": (sum(len(part) for part in sections["coarse"])
                           // int(self._core.coarse_block_bytes))}

    def _geometry(self) -> file_format.Geometry:
        return file_format.Geometry(self.code_size_bytes, int(self._core.coarse_block_bytes))

    def default_candidates(self, k: int, allowed: int | None = None) -> int:
        """First-pass candidates a default search ranks exactly before it
        knows its k-th value, for k neighbours (among `allowed` of the stored
        vectors, for a filtered search): the least it ranks.

        ``ceil(max(k, 10) / 10 * 75 * sqrt(384 / s))``, ``s`` the coordinates
        the first pass scans (`dim` rounded up to a multiple of 8, at most
        the padded dim): 75 for k = 10 at dim 384, 130 at dim 128, 38 at dim
        1536.  A filtered search of ``a`` allowed vectors among ``n`` takes
        ``(a / n) ** 0.25`` of that (at least k): the candidates a first pass
        needs hardly shrink with the vectors it ranks.

        The first pass estimates each code's cosine with the query from one
        bit a rotated coordinate, with an error of about
        ``sqrt(pi / 2 - 1) / sqrt(s)``.  A default search (``candidates=None``)
        scores each code as if its cosine were 2.25 such errors higher, the
        least its exact estimate is likely to be, and keeps the 6 x
        `default_candidates` best.  It ranks exactly the `default_candidates`
        best of those, takes the k-th value they give, and ranks then every
        other kept code whose lowered score is within that value: any of
        them could still enter the top k.  So it ranks what the data needs:
        on data less their mean (as a centred index codes them), k = 10, at 4
        and 8 bits and under "l2" and "ip", about 100 codes a query on MiniLM
        (384-d) and 90 on e5-base (768-d), 200 to 230 on e5-small (384-d,
        whose neighbours the first pass tells apart least), and 40 to 240 on
        embedding-like sets moved off the origin (1536-d to 128-d), and
        returned 0.992 to 1.0 of the top 10 that ranking every code by its
        exact estimate (``candidates=len(index)``) returns.  With
        ``refine=True`` the same rule ranks by the stored vectors (0.995 of
        the true top 10 on e5-small, 0.998 on MiniLM).  ``candidates=N``
        ranks exactly the N best first-pass candidates instead;
        ``candidates=len(index)`` ranks every code by its exact estimate: the
        result is the exact top k of the estimates (`refine` re-ranks by the
        true values).
        """
        among = None if allowed is None else integer(allowed, "allowed", minimum=0)
        return self._default_candidates(neighbours(k), among, len(self))

    def _default_candidates(self, k: int, allowed: int | None, stored: int) -> int:
        first, _ = self._core.default_rerank(k, stored if allowed is None else min(allowed, stored),
                                             stored)
        return int(first)


class Index(_CodeIndex[IndexCore]):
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
    metric : {"l2", "ip", "cosine"}, default "l2"
        What `search` ranks by.  "l2": the estimated squared Euclidean
        distance, smallest first.  "ip": the estimated inner product, largest
        first.  "cosine": the inner product of rows and queries scaled to
        unit norm before they are encoded or scored, largest first (zero
        rows are refused).  Kept in files and pickles.
    center : "mean", None or array_like of shape (dim,), default "mean"
        What the codes are relative to: each stored code is the space's
        code of ``x - center`` (x as float32, scaled to unit norm first
        under "cosine", minus the float32 center), and queries are scored
        as ``q - center``.  "mean": the first `add` of at least one row
        sets the center to the mean of its rows (as stored: scaled under
        "cosine"), summed in float64 and rounded to float32, fixed from
        then on.  None: plain codes of x.  An array: that center.  Data
        crowded away from the origin (most embedding models') then spends
        the codes' levels on where the rows differ.

    Raises
    ------
    TypeError
        For an argument that is not an integer (`keep_vectors`: not a bool;
        `metric`: not a string; `center`: not None, a string or an array).
    ValueError
        For `dim` below 1, `bits_per_coord` outside 2 to 8, a seed outside
        0 to 2**64 - 1, `num_threads` outside a C int, an unknown
        `metric`, or a `center` that is a string other than "mean", not of
        shape (dim,), or holds NaN or infinity.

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
        metric: str = "l2",
        center: str | npt.ArrayLike | None = "mean",
    ) -> None:
        self._setup(dim, bits_per_coord, rot_seed, qjl_seed, num_threads, keep_vectors, metric,
                    center)
        self._warn_if_padded(stacklevel=2)

    @classmethod
    def _unannounced(cls, dim: int, bits_per_coord: int = 4, rot_seed: int = 42,
                     qjl_seed: int = 137, num_threads: int = 0,
                     keep_vectors: bool = False, metric: str = "l2",
                     center: str | npt.ArrayLike | None = "mean") -> Self:
        """The constructor without its PaddingWarning: for loading and
        unpickling, whose index's builder was warned already, and for
        callers that warn in their own place (or not at all)."""
        index = cls.__new__(cls)
        index._setup(dim, bits_per_coord, rot_seed, qjl_seed, num_threads, keep_vectors, metric,
                     center)
        return index

    def _setup(self, dim: int, bits_per_coord: int, rot_seed: int, qjl_seed: int,
               num_threads: int, keep_vectors: bool, metric: str,
               center: str | npt.ArrayLike | None) -> None:
        self._check_arguments(dim, bits_per_coord, rot_seed, qjl_seed, num_threads,
                              keep_vectors, metric)
        self._centered, given = center_argument(center, self._args[0])
        self._core = IndexCore(*self._args, self._keep_vectors, self._metric, self._centered)
        if given is not None:
            self._core.set_center(given)

    @property
    def center(self) -> npt.NDArray[np.float32] | None:
        """The center the codes are relative to, float32 (dim,) (a copy),
        or None: plain codes, or ``center="mean"`` before the first add."""
        return self._core.center

    def __repr__(self) -> str:
        return (f"vantorel.Index(dim={self.dim}, bits_per_coord={self.bits_per_coord}, "
                f"size={len(self)}{self._described()})")

    def add_codes(self, codes: npt.ArrayLike, ids: npt.ArrayLike | None = None,
                  norms_sq: npt.ArrayLike | None = None) -> None:
        """Store codes made by ``VantorelSpace(same five arguments).encode_batch``.

        They are stored as given: codes of ``x - center`` for a centered
        index (as `codes` returns them), and under ``metric="cosine"`` of
        unit-norm rows x.

        Parameters
        ----------
        norms_sq : array_like of float, shape (n,), optional
            Under "ip" and "cosine" a centered index keeps each row's
            ``|x|**2`` for its inner products, which a code of ``x - center``
            does not show: give it here (float64 sums of the squares of the
            float32 x, rounded to float32, are what `add` keeps).  Without
            it, "cosine" takes 1 (unit rows) and "ip" the code's own
            estimate, ``max(0, space.distance(-center, code))``.  Refused
            by any other index.

        Parameters
        ----------
        codes : buffer or array_like of one-byte elements
            Shape (n, code_size_bytes), or one dimension of n whole codes
            (``bytes``, ``bytearray``, any one-byte buffer, as the space
            takes them).  Codes of another size are refused, not cut anew.
        ids : array_like of int, shape (n,), optional
            As in `add`.

        Raises
        ------
        ValueError
            For codes that are not one-byte elements, whose rows are not
            ``code_size_bytes`` wide (or, in one dimension, not whole codes),
            that are not contiguous, whose trailer holds NaN or infinity, or
            that hold a level index the encoder never writes; for bad ids as
            in `add`; for an index that keeps vectors or is read-only; for a
            ``center="mean"`` index whose center is not set yet (naming
            `center`: make it with ``center=`` the center of the codes); and
            for `norms_sq` of the wrong size, not finite and at least 0, or
            given to an index that keeps none.
        """
        # Any one-byte buffer as it is (the engine checks it), anything else as an array.
        c: Any = codes if isinstance(codes, Buffer) else np.asarray(codes)
        sq = None if norms_sq is None else np.require(_float_array(norms_sq, "norms_sq"),
                                                      np.float32, ["C", "A"])
        self._core.add_codes(c, None if ids is None else _id_array(ids, None), sq)

    # -- files and pickles --------------------------------------------------

    @classmethod
    def load(cls, path: str | os.PathLike[str], mmap: bool = False, verify: bool = True,
             num_threads: int = 0) -> Self:
        """Read an index that `save` wrote.

        Parameters
        ----------
        path : str or path-like
        mmap : bool, default False
            Search the file's pages in place instead of copying them: loading
            takes constant time, and the index is read-only (a version 1
            file is converted into memory, read-only all the same).  The file must
            not be changed in place while mapped (`save` replaces it, which
            leaves a mapped index untouched).
        verify : bool, default True
            Check every section's checksum (the header's is always checked),
            and refuse ids that are negative or repeat and codes `add_codes`
            refuses; one pass over each, memory-mapped too.  Without it the
            file is trusted: a damaged one gives wrong results, never a
            read out of bounds.
        num_threads : int, default 0
            Threads for batches, as in the constructor (files do not hold it).

        Raises
        ------
        TypeError
            For `mmap` or `verify` not a bool, or `num_threads` not an integer.
        ValueError
            Naming what is wrong with a file that is not a whole, undamaged
            index file of a version this vantorel reads.
        """
        mmap = flag(mmap, "mmap")
        where = os.fspath(path)

        def open_index(header: file_format.Header) -> tuple[Self, file_format.Geometry]:
            index = persistence.constructed(where, lambda: cls._unannounced(
                header.dim, header.bits_per_coord, header.rot_seed, header.qjl_seed,
                num_threads, header.keep_vectors, header.metric,
                "mean" if header.centered else None))
            return index, index._geometry()

        index: Self
        verify = flag(verify, "verify")
        index, header, a = persistence.load(path, file_format.FLAT, open_index, verify=verify)
        vectors = a["vectors"] if header.keep_vectors else None
        if header.version == 1:
            # Its layout is not the one searched now: converted, and so
            # copied even when mmap is asked for.
            codes = legacy_layout.standard_codes(
                header.count, index._core.padded_dim, header.bits_per_coord, a["blocks"],
                a["norms"], a["residual_norms"], a["scales"])
            persistence.constructed(where, lambda: index._core.adopt(
                header.count, header.next_default_id, a["ids"], codes, None, None, vectors,
                False, None, None, verify))
            if mmap:
                # Read-only all the same, as every memory-mapped load: the
                # index borrows the arrays the conversion made.
                s = index._core.state()
                index._core.adopt(header.count, header.next_default_id, s["ids"], s["codes"],
                                  s["coarse"], s["coarse_norms"], s["vectors"], True, None, None,
                                  False)
            return index
        # Copied arrays leave the mapping unreferenced: it is unmapped on return.
        # Files before version 3 hold plain codes only.
        persistence.constructed(where, lambda: index._core.adopt(
            header.count, header.next_default_id, a["ids"], a["codes"], a["coarse"],
            a["coarse_norms"], vectors, mmap, a["norms_sq"] if header.norms_sq else None,
            a["center"] if header.has_center else None, verify))
        return index

    def __reduce_ex__(self, protocol: SupportsIndex) -> tuple[Any, ...]:
        # By value: a memory-mapped index unpickles as a normal, writable one.
        return type(self)._from_state, (self._args, self.keep_vectors,
                                        self._core.pickle_state(int(protocol)), self._metric,
                                        self._centered)

    @classmethod
    def _from_state(cls, args: tuple[int, int, int, int, int], keep_vectors: bool,
                    state: dict[str, Any], metric: str = "l2", centered: bool = False) -> Self:
        """An index of the sections in `state` (unpickling): bytes, read in
        place until the first change, or arrays, as pickles made before held
        them, copied.  Pickles made before metrics existed hold none, and
        rank by "l2"; those made before centers hold plain codes."""
        index = cls._unannounced(*args, keep_vectors=keep_vectors, metric=metric,
                                 center="mean" if centered else None)
        index._core.adopt(memoryview(state["ids"]).nbytes // 8, state["next_default_id"],
                          state["ids"], state["codes"], state["coarse"], state["coarse_norms"],
                          state["vectors"], False, state.get("norms_sq"), state.get("center"),
                          True)
        return index

    # -- search ------------------------------------------------------------

    def search(
        self,
        queries: npt.ArrayLike,
        k: int,
        candidates: int | None = None,
        refine: bool = False,
        allow: npt.ArrayLike | None = None,
    ) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.int64]]:
        """The k best stored vectors of each query under the index's `metric`.

        Parameters
        ----------
        queries : array_like, shape (m, dim) or (dim,)
            float16, float32 or float64, finite (and not zero under
            ``metric="cosine"``: they are scaled to unit norm).
        k : int
            Neighbours per query, at least 1.
        candidates : int, optional
            First-pass candidates per query that are re-ranked exactly; at
            least k.  With ``candidates >= len(index)`` every code is ranked
            exactly.  By default a search ranks what may still enter its top
            k, at least ``default_candidates(k)`` (with `allow`
            ``default_candidates(k, len(allow))``): see `default_candidates`.
        refine : bool, default False
            Re-rank the candidates by the true value of the metric on the
            stored float32 vectors (needs ``keep_vectors=True``): the squared
            Euclidean distance, or the inner product (of the unit-norm
            vectors, under "cosine").
        allow : array_like of int, shape (n,), optional
            Return only these ids (one filter for every query of the call);
            ids not stored are ignored, and an empty `allow` returns only
            padding.  With ``candidates >= len(index)`` the result is the
            exact top k among the allowed ids, and allowing every stored id
            gives the unfiltered result.  A selective filter is fast: the
            search copies the allowed codes out and scans only them when that
            costs less than scanning the index's blocks that hold any.

        Returns
        -------
        D : ndarray of float32, shape (m, k) or (k,)
            Best first, ties by smaller id.  Under "l2" the squared
            distances, ascending: each equals ``space.distance(q - center,
            code)`` of that id bit for bit (``q`` as float32 less the
            center; ``space.distance(q, code)`` for plain codes).  Under
            "ip" and "cosine" the inner products, descending: each is
            ``(|q|**2 + |x|**2 - d) / 2`` in float32, with d that distance
            (``q`` and the rows scaled to unit norm under "cosine", so the
            value estimates the cosine; there it is clamped to [-1, 1] after
            ranking).  For plain codes ``|q|**2`` is the space's float32 sum
            and ``|x|`` the code's stored norm; for centered ones both are
            float64 sums of squares rounded to float32, ``|x|**2`` kept
            beside the code.  With refine, the float32 value on the stored
            vector and q itself.
        I : ndarray of int64, shape (m, k) or (k,)
            The ids; -1 where fewer than k are stored (or allowed), with
            distance +inf under "l2" and -inf under "ip" and "cosine".

        Raises
        ------
        TypeError
            For `k` or `candidates` not an integer, or `refine` not a bool.
        ValueError
            For k < 1, candidates < k, more results than an array holds, a
            wrong dtype or shape, a query holding NaN or infinity (or zero
            under "cosine", or of norm 2**62 or more under "l2" and "ip"), refine on an index without vectors, or an
            `allow` that is not a 1-D array of integers.
        """
        return self._search(queries, k, candidates, refine, "queries", 0, allow=allow)

    def _search(self, queries: npt.ArrayLike, k: int, candidates: int | None, refine: bool,
                name: str, first_row: int, nprobe: int | None = None,
                allow: npt.ArrayLike | None = None
                ) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.int64]]:
        # `search`, for callers that search a file in chunks: its errors
        # call the queries `name` and number them from `first_row`.  A flat
        # index has no lists: `nprobe` is for the partitioned kind's twin.
        a = _float_array(queries, name, first_row)
        allowed = allow_array(allow)
        k, candidates, refine = search_arguments(a, k, candidates, refine)
        D, I = self._core.search(a, k, candidates, refine, name, first_row, allowed)
        return cosine_range(self._metric, D, I)


def cosine_range(metric: str, D: npt.NDArray[np.float32], I: npt.NDArray[np.int64]
                 ) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.int64]]:
    """A search's (D, I), with D clamped to [-1, 1] under "cosine": the
    estimated inner product of two unit vectors can pass the range by its
    error (most at a small dim).  The ranking is the estimates'; padding
    keeps its -inf."""
    if metric == "cosine":
        np.clip(D, -1.0, 1.0, out=D, where=I >= 0)
    return D, I


def search_arguments(queries: np.ndarray, k: Any, candidates: Any,
                     refine: Any) -> tuple[int, int, bool]:
    """`k`, `candidates` (0 when None: the engine's default rule) and
    `refine` of a search of `queries`, checked as `Index.search` says."""
    k = neighbours(k)
    rows = queries.shape[0] if queries.ndim == 2 else 1
    if k > LARGEST_RESULTS // max(rows, 1):
        raise ValueError(f"k: {rows} queries of {k} neighbours each are more results than "
                         f"an array holds")
    refine = flag(refine, "refine")
    if candidates is None:
        return k, 0, refine  # the engine's default (see `default_candidates`)
    candidates = integer(candidates, "candidates")
    if candidates < k:
        raise ValueError(f"candidates: must be at least k ({k}), got {candidates}")
    # Any number of candidates from the index's size up ranks every code
    # exactly, so one past every size the engine can hold means the same.
    return k, min(candidates, LARGEST_COUNT), refine

