"""Merging the top-k results of searches over disjoint parts of one set."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

__all__ = ["merge_top_k"]


def merge_top_k(
    parts: Sequence[tuple[npt.NDArray[np.float32], npt.NDArray[np.int64]]],
    sizes: Sequence[int],
    k: int,
) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.int64]]:
    """The k nearest over all parts, as one search over their union finds them.

    Parameters
    ----------
    parts : sequence of (D, I)
        Each part's search result for the same queries: float32 and int64
        arrays of shape (m, k), rows ascending by distance, ties by smaller
        id, padded with (+inf, -1) after the part's stored vectors.
    sizes : sequence of int
        Vectors stored in each part: row j of a part is padding from column
        ``sizes[j]`` on.  Padding is told apart by position because a stored
        vector may have id -1 and distance +inf too.
    k : int
        Neighbours per query.

    Returns
    -------
    D : ndarray of float32, shape (m, k)
    I : ndarray of int64, shape (m, k)
        Ascending by distance, ties by smaller id, then padding.
    """
    if not parts:
        raise ValueError("merge_top_k: no parts")
    distances = np.concatenate([d for d, _ in parts], axis=1)
    ids = np.concatenate([i for _, i in parts], axis=1)
    padding = np.concatenate([np.arange(d.shape[1]) >= size
                              for (d, _), size in zip(parts, sizes)])
    padding_key = np.broadcast_to(padding, distances.shape)
    # lexsort's last key is the primary one.
    order = np.lexsort((ids, distances, padding_key), axis=-1)[:, :k]
    return (np.take_along_axis(distances, order, axis=1),
            np.take_along_axis(ids, order, axis=1))
