"""Merging the top-k results of searches over disjoint parts of one set."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

__all__ = ["merge_top_k"]


def merge_top_k(
    parts: Sequence[tuple[npt.NDArray[np.float32], npt.NDArray[np.int64]]],
    sizes: Sequence[int | npt.NDArray[np.integer[Any]]],
    k: int,
    descending: bool = False,
) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.int64]]:
    """The k best over all parts, as one search over their union finds them.

    Parameters
    ----------
    parts : sequence of (D, I)
        Each part's search result for the same queries: float32 and int64
        arrays of shape (m, k), rows best first (ascending, or with
        `descending` descending), ties by smaller id, padded with -1 ids
        after the part's results.
    sizes : sequence of int or of int arrays of shape (m,)
        Results of each part (of each of its rows): row j of a part is
        padding from column ``sizes[j]`` on.  Padding is told apart by
        position because a stored vector may have id -1 and the padding's
        value too.
    k : int
        Neighbours per query.
    descending : bool, default False
        Larger values are better (inner products).

    Returns
    -------
    D : ndarray of float32, shape (m, k)
    I : ndarray of int64, shape (m, k)
        Best first, ties by smaller id, then padding.
    """
    if not parts:
        raise ValueError("merge_top_k: no parts")
    distances = np.concatenate([d for d, _ in parts], axis=1)
    ids = np.concatenate([i for _, i in parts], axis=1)
    padding = np.concatenate(
        [np.broadcast_to(np.arange(d.shape[1]) >= np.reshape(size, (-1, 1)), d.shape)
         for (d, _), size in zip(parts, sizes)], axis=1)
    # lexsort's last key is the primary one.
    order = np.lexsort((ids, -distances if descending else distances, padding), axis=-1)[:, :k]
    return (np.take_along_axis(distances, order, axis=1),
            np.take_along_axis(ids, order, axis=1))
