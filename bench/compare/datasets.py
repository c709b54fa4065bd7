"""The base vectors and queries of each setting: synthetic (today's mixture, or the same one
shifted off the origin) and cached, a real set (minilm-debian, e5small-debian, ...) with its
exact neighbours, or the user's own; and the arrays computed once and kept under the cache
directory (bench/.cache by default).

The synthetic sets are seeded vectors shaped like real embeddings rather than white noise.
Real embedding sets have a non-zero mean, a decaying variance spectrum (a few
directions carry most of the spread), many clusters of unequal size whose
spread differs per direction, and norms that vary from vector to vector. The
mixture below has each of those traits, in a random orthonormal frame so that
no coordinate axis is special.

The off-origin sets are draws from the same mixture shifted by one shared offset: a
seeded random direction whose length is OFF_ORIGIN_OFFSET times the root mean square
norm of the mixture's vectors before the shift. Every cluster then sits far from the
origin, in the narrow cone most current embedding models produce (E5's rows have a mean
pairwise cosine of 0.79): the mean pairwise cosine of these sets is 0.7 or more at every
dim, and each run measures and reports it on a sample (`mean_pairwise_cosine`). The
offset is drawn after every other parameter, so the mixture at offset 0 is today's.
"""

import hashlib
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .settings import TRUTH_NEIGHBOURS


# -- the cache --------------------------------------------------------------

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


# -- the synthetic mixture --------------------------------------------------

CLUSTERS = 512
SPECTRUM_DECAY = 0.5  # variance of principal direction i falls as (1 + i) ** -(2 * decay)
CENTRE_SPREAD = 1.0
WITHIN_CLUSTER_SPREAD = 0.6
STRETCH_SIGMA = 0.5  # log-normal spread of a cluster's per-direction scale
NORM_SIGMA = 0.3  # log-normal spread of the vector norms
SAMPLE_CHUNK = 16_384
# The off-origin sets' shift, in root mean square norms of the unshifted vectors: a
# vector then has about 1 / (1 + 1 / 2 ** 2) = 0.8 of its squared norm in the shift.
OFF_ORIGIN_OFFSET = 2.0


@dataclass(frozen=True)
class EmbeddingMixture:
    rotation: np.ndarray  # (dim, dim) orthonormal frame of the principal directions
    spectrum: np.ndarray  # (dim,) scale of each principal direction
    mean: np.ndarray  # (dim,) offset shared by all vectors
    centres: np.ndarray  # (CLUSTERS, dim) cluster centres in the principal frame
    stretches: np.ndarray  # (CLUSTERS, dim) per-cluster scale of each direction
    weights: np.ndarray  # (CLUSTERS,) cluster probabilities


def make_mixture(dim, rng, offset=0.0):
    """The mixture at `dim`; `offset` > 0 shifts it by that many root mean square norms
    (see the module's docstring)."""
    rotation, _ = np.linalg.qr(rng.standard_normal((dim, dim)))
    spectrum = (1.0 + np.arange(dim)) ** -SPECTRUM_DECAY
    mean = 0.5 * rng.standard_normal(dim) * spectrum
    centres = CENTRE_SPREAD * rng.standard_normal((CLUSTERS, dim))
    stretches = WITHIN_CLUSTER_SPREAD * rng.lognormal(0.0, STRETCH_SIGMA, (CLUSTERS, dim))
    weights = rng.dirichlet(np.full(CLUSTERS, 0.7))
    if offset:
        # E|x|^2 before the norms' log-normal factor: each cluster's centre and spread,
        # weighted by its probability, along each principal direction.
        mean_square = weights @ (centres ** 2 + stretches ** 2) @ spectrum ** 2 + mean @ mean
        direction = rng.standard_normal(dim)
        mean = mean + offset * np.sqrt(mean_square) * direction / np.linalg.norm(direction)
    return EmbeddingMixture(
        rotation=rotation.astype(np.float32),
        spectrum=spectrum.astype(np.float32),
        mean=mean.astype(np.float32),
        centres=centres.astype(np.float32),
        stretches=stretches.astype(np.float32),
        weights=weights,
    )


def sample(mixture, count, rng):
    dim = mixture.spectrum.size
    out = np.empty((count, dim), dtype=np.float32)
    for start in range(0, count, SAMPLE_CHUNK):
        rows = min(SAMPLE_CHUNK, count - start)
        labels = rng.choice(CLUSTERS, size=rows, p=mixture.weights)
        noise = rng.standard_normal((rows, dim), dtype=np.float32)
        local = mixture.centres[labels] + noise * mixture.stretches[labels]
        vectors = (local * mixture.spectrum) @ mixture.rotation.T + mixture.mean
        norms = rng.lognormal(0.0, NORM_SIGMA, (rows, 1)).astype(np.float32)
        out[start:start + rows] = vectors * norms
    return out


def synthetic_set(dim, num_base, num_queries, seed, offset=0.0):
    """(base, queries): independent draws from one seeded mixture, shifted by `offset`."""
    mixture_seed, base_seed, query_seed = np.random.SeedSequence([seed, dim]).spawn(3)
    mixture = make_mixture(dim, np.random.default_rng(mixture_seed), offset)
    base = sample(mixture, num_base, np.random.default_rng(base_seed))
    queries = sample(mixture, num_queries, np.random.default_rng(query_seed))
    return base, queries


# -- the sets of a run ------------------------------------------------------

SYNTHETIC_VERSION = 1  # bump when the mixture changes, so stale cache entries are not reused


def synthetic_arrays(setting, seed, cache_dir, offset=0.0):
    """(base, queries) of a synthetic setting, drawn once and then read from the cache."""
    shift = f"-offset{offset:g}" if offset else ""
    name = (f"synthetic-v{SYNTHETIC_VERSION}-seed{seed}{shift}-d{setting.dim}"
            f"-n{setting.num_base}-q{setting.num_queries}")
    both = cached_array(cache_dir, name, lambda: np.concatenate(synthetic_set(
        setting.dim, setting.num_base, setting.num_queries, seed, offset)))
    return both[:setting.num_base], both[setting.num_base:]


COSINE_SAMPLE = 2000  # rows: about two million pairs


def mean_pairwise_cosine(vectors, seed=0, sample=COSINE_SAMPLE):
    """Mean cosine between two different rows, over the pairs of a seeded sample of rows."""
    rng = np.random.default_rng(seed)
    rows = vectors[np.sort(rng.choice(len(vectors), min(sample, len(vectors)), replace=False))]
    units = rows.astype(np.float64)
    units /= np.linalg.norm(units, axis=1, keepdims=True)
    total = units.sum(axis=0)
    count = len(units)
    # The sum over ordered pairs i != j of u_i . u_j is |sum u|^2 less the n self-products.
    return float((total @ total - count) / (count * (count - 1)))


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
