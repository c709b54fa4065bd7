"""Arrays computed once and kept under the cache directory (bench/.cache by default)."""

import hashlib
from pathlib import Path

import numpy as np


def content_key(*arrays):
    """Short hex digest of the arrays' shapes, dtypes and bytes."""
    digest = hashlib.blake2b(digest_size=10)
    for array in arrays:
        digest.update(repr((array.shape, array.dtype.str)).encode())
        digest.update(np.ascontiguousarray(array).data)
    return digest.hexdigest()


def cached_array(cache_dir, name, compute):
    """Load `name`.npy from cache_dir, or compute it and store it there."""
    path = Path(cache_dir) / f"{name}.npy"
    if path.exists():
        return np.load(path)
    array = compute()
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = path.with_suffix(".partial.npy")
    np.save(partial, array)
    partial.replace(path)  # a run stopped mid-write leaves no truncated cache entry
    return array
