"""The base vectors and queries of each setting: synthetic and cached, the real minilm-debian
set with its exact neighbours, or the user's own."""

from pathlib import Path

import numpy as np

from .cache import cached_array
from .settings import TRUTH_NEIGHBOURS
from .synthetic import synthetic_set

SYNTHETIC_VERSION = 1  # bump when synthetic.py changes, so stale cache entries are not reused


def synthetic_arrays(setting, seed, cache_dir):
    """(base, queries) of a synthetic setting, drawn once and then read from the cache."""
    name = (f"synthetic-v{SYNTHETIC_VERSION}-seed{seed}-d{setting.dim}"
            f"-n{setting.num_base}-q{setting.num_queries}")
    both = cached_array(cache_dir, name, lambda: np.concatenate(synthetic_set(
        setting.dim, setting.num_base, setting.num_queries, seed)))
    return both[:setting.num_base], both[setting.num_base:]


def load_vectors(path):
    """A 2-D array of float32 vectors from a .npy file; other float types are converted."""
    array = np.load(Path(path))
    if array.ndim != 2 or not np.issubdtype(array.dtype, np.floating):
        raise SystemExit(f"{path}: expected a 2-D array of floats, got {array.dtype} {array.shape}")
    return np.ascontiguousarray(array, dtype=np.float32)


def user_arrays(data, queries_path, num_base, num_queries, seed):
    """The user's vectors; without a queries file, num_queries random rows are held out."""
    if queries_path is not None:
        queries = load_vectors(queries_path)
        if queries.shape[1] != data.shape[1]:
            raise SystemExit(f"{queries_path}: dim {queries.shape[1]}, the data's is {data.shape[1]}")
        return data[:num_base], queries[:num_queries]
    if num_queries >= len(data):
        raise SystemExit(f"{len(data)} rows of data cannot spare {num_queries} as queries")
    held_out = np.zeros(len(data), dtype=bool)
    held_out[np.random.default_rng(seed).choice(len(data), num_queries, replace=False)] = True
    return data[~held_out][:num_base], data[held_out]


REAL_FILES = ("base.f16.npy", "queries.f16.npy", "gt_ids.i32.npy")


def real_set_shape(directory):
    """(base rows, queries, dim) of the real set, read from the headers alone."""
    base = np.load(directory / REAL_FILES[0], mmap_mode="r")
    queries = np.load(directory / REAL_FILES[1], mmap_mode="r")
    return len(base), len(queries), base.shape[1]


def real_arrays(directory, num_base, num_queries):
    """(base, queries, truth) of the real set, widened from float16 to float32.

    truth is its shipped exact top TRUTH_NEIGHBOURS, or None when only the first
    num_base rows are used: the shipped neighbours are of the whole base.
    """
    base, queries, neighbours = (np.load(directory / name) for name in REAL_FILES)
    queries = queries[:num_queries].astype(np.float32)
    if num_base < len(base):
        return base[:num_base].astype(np.float32), queries, None
    truth = neighbours[:num_queries, :TRUTH_NEIGHBOURS].astype(np.int64)
    return base.astype(np.float32), queries, truth
