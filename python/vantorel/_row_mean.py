"""The mean of rows as an index's center, taken over rows that come in
parts (the chunks of a file or of a Dask array): each part's rows summed in
float64 as the index stores them, then one division, rounded to float32."""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

import numpy as np
import numpy.typing as npt


def stored_rows_sum(rows: npt.ArrayLike, metric: str) -> npt.NDArray[np.float64]:
    """The float64 sum of the rows (n, dim) as float32, scaled to unit norm
    first under "cosine" as the engine scales them (``x * (1 / |x|)`` in
    float64, rounded to float32).  Zero rows, which "cosine" refuses, add
    nothing."""
    # Values beyond float32 become infinite here, and the mean then is
    # refused: the add names the row.
    with np.errstate(over="ignore", divide="ignore", invalid="ignore"):
        x = np.asarray(rows).astype(np.float32).astype(np.float64)
        if metric == "cosine":
            norms = np.sqrt((x * x).sum(axis=1, keepdims=True))
            x = np.where(norms > 0, x * (1.0 / norms), 0.0).astype(np.float32).astype(np.float64)
        result: npt.NDArray[np.float64] = x.sum(axis=0)
    return result


def mean_of_sums(sums: Iterable[npt.NDArray[np.floating[Any]]], count: int
                 ) -> npt.NDArray[np.float32] | None:
    """The mean of `count` rows from their parts' sums, or None when it is
    not finite (a part held NaN or infinity: the add that stores that row
    names it) or there are no rows."""
    total = sum(sums, start=np.float64(0.0))
    if count == 0:
        return None
    mean = np.asarray(total / count, np.float32)
    return mean if np.isfinite(mean).all() else None
