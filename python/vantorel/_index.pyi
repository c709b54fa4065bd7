"""Native engine of vantorel.Index and vantorel.IVFIndex: coarse plane, first
pass, top-k search.

`IndexCore` and `IVFCore` take arguments already converted by
`vantorel.Index` and `vantorel.IVFIndex` (floating arrays, int64 id arrays,
plain ints); use those instead.  Searches run without the GIL under a shared
lock, changes under an exclusive one.
"""

from collections.abc import Buffer, Sequence
from typing import Any

import numpy as np
from numpy.typing import NDArray

from _vantorel import VantorelSpace, _CodesIn, _Pybind11Type

def simd_level() -> str:
    """The instruction-set level the kernels run at: "avx512" where the
    processor has AVX-512 (F, BW, DQ, VL), else "avx2", unless the
    environment variable VANTOREL_SIMD named one when vantorel was imported.
    Every level returns the same codes and distances to the bit."""

# The most rows per list a training run takes: it samples that many from more.
TRAINING_ROWS_PER_LIST: int
# Rows and queries under "l2" and "ip" must have norms below this (2**62):
# their distances would overflow float32 otherwise.
LARGEST_NORM: float

def write_sections(
    fd: int, start: int, sections: Sequence[tuple[int, Sequence[Buffer]]]
) -> list[int]:
    """Write each section's parts (contiguous buffers) one after another at
    its offset into the file `fd`, zeros from `start` to the first and
    between sections, and return each section's xxh3_64, summed on a second
    thread while the GIL is released.

    Raises
    ------
    OSError
        For a write that fails (nothing says how much was written).
    ValueError
        For offsets that do not grow from `start` or leave a gap of over
        4096 bytes (nothing is written then), or a part that is not a
        contiguous buffer.
    TypeError
        For a negative offset.
    """

class ReadGuard(metaclass=_Pybind11Type):
    """A shared hold of a core's lock, from `read()`: while it is held, views
    from `section_views` show the core's memory and no change can run."""

    def release(self) -> None:
        """Drop the hold; the views must not be used afterwards."""

class IndexCore(metaclass=_Pybind11Type):
    """Codes of vectors under int64 ids, stored whole, beside the coarse
    plane the first pass scans.

    Parameters
    ----------
    dim, bits_per_coord, rot_seed, qjl_seed, num_threads
        As for `_vantorel.VantorelSpace` (no defaults here), which also
        says what bad values raise, except that a `dim` below 1 raises
        ValueError.
    keep_vectors : bool
        Also keep each added vector as float32 for refined search.
    metric : str
        "l2", "ip" or "cosine", as for `vantorel.Index` (ValueError for any
        other).
    centered : bool
        Store codes of x - center, the center set by `set_center` or else
        by the first add (the mean of its rows); under "ip" and "cosine"
        each row's |x|**2 is kept beside its code.
    """

    def __init__(
        self,
        dim: int,
        bits_per_coord: int,
        rot_seed: int,
        qjl_seed: int,
        num_threads: int,
        keep_vectors: bool,
        metric: str,
        centered: bool,
    ) -> None: ...
    @property
    def center(self) -> NDArray[np.float32] | None:
        """A copy of the center, float32 (dim,), or None (plain codes, or a
        centered core before its first add)."""
    def set_center(self, center: NDArray[np.float32]) -> None:
        """Set the center of an empty centered core (dim finite floats,
        checked by the caller).

        Raises
        ------
        ValueError
            For a wrong size, a core that stores vectors or plain codes, or
            a read-only core.
        """
    def __len__(self) -> int:
        """Number of stored vectors."""
    @property
    def padded_dim(self) -> int:
        """The dimension inside the space: a power of two, at least 4."""
    @property
    def code_size_bytes(self) -> int:
        """Bytes of one standard code."""
    @property
    def coarse_coords(self) -> int:
        """Rotated coordinates the first pass scans."""
    @property
    def coarse_block_bytes(self) -> int:
        """Bytes of one block of 32 codes of the coarse plane."""
    @property
    def metric(self) -> str:
        """"l2", "ip" or "cosine"."""
    @property
    def read_only(self) -> bool:
        """True once `adopt` borrowed its arrays: every change is refused."""
    def default_rerank(self, k: int, allowed: int, stored: int) -> tuple[int, int]:
        """(first, cap) of a default search for k neighbours among `allowed`
        of `stored` vectors: it ranks the `first` best first-pass candidates
        exactly, and of the next up to `cap` those whose first-pass score,
        less its error bound, could still enter the top k (see
        `vantorel.Index.default_candidates`)."""
    @property
    def space(self) -> VantorelSpace:
        """The core's own space, built without the padding line on stderr;
        it keeps the core alive."""
    def add(
        self, X: NDArray[np.floating[Any]], ids: NDArray[np.int64] | None, name: str,
        first_row: int,
    ) -> None:
        """Encode and store the rows of `X` (float16, float32 or float64,
        shape (n, dim), any strides) under `ids`, or under the next default
        ids when None.  Errors call `X` `name` and its row i row
        ``first_row + i``.

        Raises
        ------
        ValueError
            For a wrong dtype, ndim or dim, a non-finite value (or a float64
            one beyond float32), ids that are not n new distinct ids of at
            least 0, or a read-only core; nothing is stored then.
        """
    def add_codes(
        self, codes: _CodesIn, ids: NDArray[np.int64] | None,
        norms_sq: NDArray[np.float32] | None,
    ) -> None:
        """Store codes made by a space with the same five arguments (of
        x - center, centered) and, for a centered core under "ip" or
        "cosine", each row's |x|**2 (`norms_sq`, or when None derived as
        `vantorel.Index.add_codes` says).

        Raises
        ------
        ValueError
            For codes that are not one-byte, not whole codes, not contiguous,
            with a non-finite trailer or an out-of-range level index; for bad
            ids as in `add`; for a core that keeps vectors or is read-only;
            for a centered core without a center; for `norms_sq` given to a
            core that keeps none, of the wrong size, or not finite and at
            least 0.
        """
    def read(self) -> ReadGuard:
        """Hold the core's lock shared until `ReadGuard.release`: for writing
        a file straight from the core's memory.  Nothing that takes the lock
        (any other call of this core) may run on this thread until then."""
    def section_views(self, guard: ReadGuard) -> dict[str, Any]:
        """Read-only views of the arrays a file holds, per section name a
        list of byte views (list after list), plus ``next_default_id`` and
        ``center`` (a copy, or None).  Valid while `guard`, from this core's
        `read`, is held.

        Raises
        ------
        ValueError
            For a released guard.
        """
    def ids(self) -> NDArray[np.int64]:
        """A copy of the stored ids, shape (n,), in storage order."""
    def codes(self, ids: NDArray[np.int64] | None) -> NDArray[np.uint8]:
        """Standard codes, shape (n, code_size_bytes): of every stored vector
        in storage order (``ids=None``) or of the given ids in their order.

        Raises
        ------
        ValueError
            For an id that is not stored.
        """
    def search(
        self, queries: NDArray[np.floating[Any]], k: int, candidates: int, refine: bool,
        name: str, first_row: int, allow: NDArray[np.int64] | None,
    ) -> tuple[NDArray[np.float32], NDArray[np.int64]]:
        """The k best stored vectors of each query under the metric,
        re-ranking `candidates` first-pass candidates exactly (by the stored
        vectors with `refine`; 0: as `default_rerank` says), among the ids of
        `allow` when given (1-D, contiguous).  Errors call the queries `name` and query i row
        ``first_row + i``.

        Returns
        -------
        D : ndarray of float32, shape (m, k), or (k,) for a 1-D query
            Squared distances, ascending, or inner products, descending.
        I : ndarray of int64, same shape
            The ids; -1 (with +inf or -inf) where fewer than k are found.

        Raises
        ------
        ValueError
            For a wrong dtype or shape, a non-finite query, or `refine` on a
            core without vectors.
        """
    def stage_times(
        self, queries: NDArray[np.floating[Any]], k: int, candidates: int
    ) -> dict[str, float]:
        """Search like `search` (refine off, on the calling thread) and
        return the seconds spent in each stage: ``probe`` (choosing lists:
        0 for a flat index), ``prepare`` (the rotation), ``tables``
        (first-pass tables), ``first_pass`` (the coarse scan) and ``rerank``
        (candidate selection and exact estimates), and ``reranked``, the
        mean number of codes a query ranked by the exact estimate.  For the
        benchmarks' per-stage split of one query.
        """
    def remove(self, ids: NDArray[np.int64]) -> int:
        """Remove the stored vectors among `ids` (1-D; unknown ids are
        ignored) and return how many were removed.

        Raises
        ------
        ValueError
            For ids that are not 1-D, or a read-only core.
        """
    def state(self) -> dict[str, Any]:
        """Copies of what makes up the index, as `adopt` takes it back.

        Returns
        -------
        dict
            ``next_default_id`` (int), ``ids`` (int64, (n,)), ``codes``
            (uint8, (n, code_size_bytes)), ``coarse`` (uint8, 1-D: the
            first pass's blocks), ``coarse_norms`` (uint16, (n,): bfloat16
            norms), ``vectors``: float32 (n, dim) when the core keeps
            vectors, else None, ``norms_sq``: float32 (n,) when the core
            keeps its rows' |x|**2, else None, and (flat) ``center``.
        """
    def pickle_state(self, protocol: int) -> dict[str, Any]:
        """What a pickle of the index holds: as `state`, but every section
        one new `bytes` object (from `protocol` 5 on, in a
        `pickle.PickleBuffer`, which may go out of band)."""
    def adopt(
        self,
        count: int,
        next_default_id: int,
        ids: Buffer,
        codes: Buffer,
        coarse: Buffer | None,
        coarse_norms: Buffer | None,
        vectors: Buffer | None,
        borrow: bool,
        norms_sq: Buffer | None,
        center: Buffer | None,
        checked: bool,
    ) -> None:
        """Fill a fresh core from sections as `state` or `pickle_state` gives
        them: C-contiguous buffers of those sizes, and a centered core's
        center (dim float32, or None when it has none).  With `checked` the
        ids and codes are checked first, one pass over each.  With `borrow`
        they are used in place, kept alive by the core, and the core becomes
        read-only.  When all are `bytes` (an unpickled index's), they are
        used in place too, until the core's first change copies them; other
        buffers are copied.  Without `coarse` and `coarse_norms` (both None)
        the first pass's plane is built from the codes, which cannot be
        borrowed.

        Raises
        ------
        ValueError
            For sections that are not C-contiguous buffers or whose sizes do
            not match `count` (times the dimension, for `vectors`), for a
            coarse plane of the wrong size or given without its norms, and
            for `vectors` (or `norms_sq`) given to a core that keeps none or
            missing for one that keeps them, and for a center given to a
            core of plain codes; `checked`, for ids that are negative or
            repeat and for codes `IndexCore.add_codes` refuses (NaN or
            infinity in a trailer, a level index the encoder never writes).
        """

class IVFCore(metaclass=_Pybind11Type):
    """Codes of vectors under int64 ids in `nlist` lists, one per trained
    centroid; a search scans the lists of the centroids nearest each query.

    Parameters
    ----------
    dim, bits_per_coord, rot_seed, qjl_seed, num_threads, keep_vectors
        As for `IndexCore`.
    nlist : int
        Lists (centroids), at least 1.
    train_seed : int
        Seed of the k-means training.
    metric : str
        As for `IndexCore`.
    residual : bool
        Whether a row's code is that of its residual to its list's centroid
        (False: of the row itself, as files of versions 1 and 2 hold).
    """

    def __init__(
        self,
        dim: int,
        nlist: int,
        bits_per_coord: int,
        rot_seed: int,
        qjl_seed: int,
        num_threads: int,
        keep_vectors: bool,
        train_seed: int,
        metric: str,
        residual: bool,
    ) -> None: ...
    def __len__(self) -> int:
        """Number of stored vectors."""
    @property
    def padded_dim(self) -> int:
        """As for `IndexCore`."""
    @property
    def code_size_bytes(self) -> int:
        """As for `IndexCore`."""
    @property
    def coarse_coords(self) -> int:
        """As for `IndexCore`."""
    @property
    def coarse_block_bytes(self) -> int:
        """As for `IndexCore`."""
    @property
    def metric(self) -> str:
        """As for `IndexCore`."""
    @property
    def read_only(self) -> bool:
        """As for `IndexCore`."""
    def default_rerank(self, k: int, allowed: int, stored: int) -> tuple[int, int]:
        """As `IndexCore.default_rerank`."""
    @property
    def space(self) -> VantorelSpace:
        """As for `IndexCore`."""
    @property
    def nlist(self) -> int:
        """Number of lists."""
    @property
    def residual(self) -> bool:
        """Whether the codes are residuals to the lists' centroids."""
    @property
    def is_trained(self) -> bool:
        """Whether the centroids are trained."""
    def centroids(self) -> NDArray[np.float32] | None:
        """A copy of the centroids, (nlist, dim), or None before training."""
    def list_sizes(self) -> NDArray[np.int64]:
        """Vectors in each list, (nlist,)."""
    def train(self, X: NDArray[np.floating[Any]], name: str) -> None:
        """k-means centroids from the rows of `X` (errors call it `name`).

        Raises
        ------
        ValueError
            For fewer rows than lists, a wrong dtype or shape, a non-finite
            value, a core that holds vectors or is read-only.
        """
    def add(
        self, X: NDArray[np.floating[Any]], ids: NDArray[np.int64] | None, name: str,
        first_row: int,
    ) -> None:
        """As `IndexCore.add`, each row into the list of its nearest centroid;
        an untrained core first trains on the rows (as `train`), and a
        refused call leaves it untrained."""
    def read(self) -> ReadGuard:
        """Hold the core's lock shared until `ReadGuard.release`: for writing
        a file straight from the core's memory.  Nothing that takes the lock
        (any other call of this core) may run on this thread until then."""
    def section_views(self, guard: ReadGuard) -> dict[str, Any]:
        """Read-only views of the arrays a file holds, per section name a
        list of byte views (list after list), plus ``next_default_id`` and,
        partitioned, ``list_sizes`` and ``centroids`` (copies).  Valid while
        `guard`, from this core's `read`, is held.

        Raises
        ------
        ValueError
            For a released guard.
        """
    def ids(self) -> NDArray[np.int64]:
        """The stored ids, list after list."""
    def codes(self, ids: NDArray[np.int64] | None) -> NDArray[np.uint8]:
        """As `IndexCore.codes`, list after list for ``ids=None``."""
    def search(
        self, queries: NDArray[np.floating[Any]], k: int, candidates: int, refine: bool,
        nprobe: int, name: str, first_row: int, allow: NDArray[np.int64] | None,
    ) -> tuple[NDArray[np.float32], NDArray[np.int64]]:
        """As `IndexCore.search`, over the lists of the `nprobe` centroids
        nearest each query (at most nlist); an untrained core returns
        padding."""
    def stage_times(
        self, queries: NDArray[np.floating[Any]], k: int, candidates: int, nprobe: int
    ) -> dict[str, float]:
        """As `IndexCore.stage_times`."""
    def remove(self, ids: NDArray[np.int64]) -> int:
        """As `IndexCore.remove`."""
    def state(self) -> dict[str, Any]:
        """As `IndexCore.state`, the arrays list after list (each list's
        coarse plane starting a block of its own), plus ``list_sizes``
        (int64, (nlist,)) and ``centroids`` (float32 (nlist, dim), or None
        when untrained)."""
    def pickle_state(self, protocol: int) -> dict[str, Any]:
        """As `IndexCore.pickle_state`, the sections as `state` has them."""
    def adopt(
        self,
        next_default_id: int,
        centroids: Buffer | None,
        list_sizes: Buffer,
        ids: Buffer,
        codes: Buffer,
        coarse: Buffer,
        coarse_norms: Buffer,
        vectors: Buffer | None,
        norms_sq: Buffer | None,
        borrow: bool,
        checked: bool,
    ) -> None:
        """Fill a fresh core from sections as `state` or `pickle_state` gives
        them (as `IndexCore.adopt`; the coarse plane is required, and the
        rows' |x|**2 exactly for a residual index under "ip" or "cosine").

        Raises
        ------
        ValueError
            As `IndexCore.adopt`, and for list sizes that do not add up to
            the arrays or a coarse plane whose blocks they do not fill.
        """
