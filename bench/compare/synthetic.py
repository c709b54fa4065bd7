"""Seeded synthetic vectors shaped like real embeddings rather than white noise.

Real embedding sets have a non-zero mean, a decaying variance spectrum (a few
directions carry most of the spread), many clusters of unequal size whose
spread differs per direction, and norms that vary from vector to vector. The
mixture below has each of those traits, in a random orthonormal frame so that
no coordinate axis is special.
"""

from dataclasses import dataclass

import numpy as np

CLUSTERS = 512
SPECTRUM_DECAY = 0.5  # variance of principal direction i falls as (1 + i) ** -(2 * decay)
CENTRE_SPREAD = 1.0
WITHIN_CLUSTER_SPREAD = 0.6
STRETCH_SIGMA = 0.5  # log-normal spread of a cluster's per-direction scale
NORM_SIGMA = 0.3  # log-normal spread of the vector norms
SAMPLE_CHUNK = 16_384


@dataclass(frozen=True)
class EmbeddingMixture:
    rotation: np.ndarray  # (dim, dim) orthonormal frame of the principal directions
    spectrum: np.ndarray  # (dim,) scale of each principal direction
    mean: np.ndarray  # (dim,) offset shared by all vectors
    centres: np.ndarray  # (CLUSTERS, dim) cluster centres in the principal frame
    stretches: np.ndarray  # (CLUSTERS, dim) per-cluster scale of each direction
    weights: np.ndarray  # (CLUSTERS,) cluster probabilities


def make_mixture(dim, rng):
    rotation, _ = np.linalg.qr(rng.standard_normal((dim, dim)))
    spectrum = (1.0 + np.arange(dim)) ** -SPECTRUM_DECAY
    return EmbeddingMixture(
        rotation=rotation.astype(np.float32),
        spectrum=spectrum.astype(np.float32),
        mean=(0.5 * rng.standard_normal(dim) * spectrum).astype(np.float32),
        centres=(CENTRE_SPREAD * rng.standard_normal((CLUSTERS, dim))).astype(np.float32),
        stretches=(WITHIN_CLUSTER_SPREAD
                   * rng.lognormal(0.0, STRETCH_SIGMA, (CLUSTERS, dim))).astype(np.float32),
        weights=rng.dirichlet(np.full(CLUSTERS, 0.7)),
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


def synthetic_set(dim, num_base, num_queries, seed):
    """(base, queries): independent draws from one seeded mixture."""
    mixture_seed, base_seed, query_seed = np.random.SeedSequence([seed, dim]).spawn(3)
    mixture = make_mixture(dim, np.random.default_rng(mixture_seed))
    base = sample(mixture, num_base, np.random.default_rng(base_seed))
    queries = sample(mixture, num_queries, np.random.default_rng(query_seed))
    return base, queries
