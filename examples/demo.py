"""Compress a clustered embedding set and search it, at 4 and 8 bits.

Builds a seeded synthetic data set shaped like real embeddings (clusters
with anisotropic spread and varied norms), encodes it, finds the 10 nearest
codes of every query with distance_m_to_n, and compares with exact float32
search done in NumPy.
"""

import time

import numpy as np

import _vantorel

NUM_BASE = 100_000
NUM_QUERIES = 1_000
DIM = 384
NUM_CLUSTERS = 200
K = 10


def clustered_embeddings(rng, count, centers, axes):
    """Points around random centers, each cluster stretched along its own axes."""
    labels = rng.integers(0, len(centers), size=count)
    noise = rng.standard_normal((count, centers.shape[1])).astype(np.float32)
    spread = np.einsum("nd,nde->ne", noise[:, :16], axes[labels])
    points = centers[labels] + spread + 0.05 * noise
    norms = rng.lognormal(mean=0.0, sigma=0.25, size=(count, 1)).astype(np.float32)
    return (points * norms).astype(np.float32)


def exact_top_k(base, queries, k):
    base_sq = np.einsum("ij,ij->i", base, base)
    distances = base_sq[None, :] - 2.0 * (queries @ base.T)
    return np.argpartition(distances, k, axis=1)[:, :k]


def approximate_top_k(distances, k):
    return np.argpartition(distances, k, axis=1)[:, :k]


def recall(found, truth):
    hits = sum(len(np.intersect1d(f, t)) for f, t in zip(found, truth))
    return hits / truth.size


def main():
    rng = np.random.default_rng(2026)
    centers = rng.standard_normal((NUM_CLUSTERS, DIM)).astype(np.float32)
    axes = (0.35 * rng.standard_normal((NUM_CLUSTERS, 16, DIM))).astype(np.float32)
    base = clustered_embeddings(rng, NUM_BASE, centers, axes)
    queries = clustered_embeddings(rng, NUM_QUERIES, centers, axes)

    start = time.perf_counter()
    truth = exact_top_k(base, queries, K)
    exact_seconds = time.perf_counter() - start

    # Built before the table so that their padding notice (dim 384 is padded
    # to 512 inside the space) comes first instead of splitting the rows.
    spaces = {bits: _vantorel.VantorelSpace(DIM, bits_per_coord=bits) for bits in (4, 8)}

    print(f"\n{NUM_BASE:,} vectors and {NUM_QUERIES:,} queries of dim {DIM}, "
          f"top-{K} search; exact float32 search with NumPy: "
          f"{NUM_QUERIES / exact_seconds:,.0f} queries/s\n")
    header = (f"{'bits':>4}  {'bytes/vector':>12}  {'vs float32':>10}  "
              f"{'encode (vectors/s)':>18}  {'search (queries/s)':>18}  {'recall@10':>9}")
    print(header, flush=True)
    print("-" * len(header))
    for bits, space in spaces.items():
        start = time.perf_counter()
        codes = space.encode_batch(base)
        encode_seconds = time.perf_counter() - start

        start = time.perf_counter()
        distances = space.distance_m_to_n(queries, codes)
        found = approximate_top_k(distances, K)
        search_seconds = time.perf_counter() - start

        code_bytes = space.code_size_bytes()
        print(f"{bits:>4}  {code_bytes:>12}  {4 * DIM / code_bytes:>9.1f}x  "
              f"{NUM_BASE / encode_seconds:>18,.0f}  {NUM_QUERIES / search_seconds:>18,.0f}  "
              f"{recall(found, truth):>9.3f}", flush=True)
    print(f"\nthreads: {space.num_threads()}; float32 takes {4 * DIM} bytes per vector.")


if __name__ == "__main__":
    main()
