"""`vantorel.IVFIndex` against the partitioned and graph indexes of faiss, ScaNN and hnswlib.

    .venv/bin/python bench/bench_ivf.py [--quick] [--out DIR] [--cache DIR]

Run by `make bench` after the side-by-side comparison (`make bench IVF_ARGS=--quick`
for a smoke run). Writes `IVF.md` (the goal table of centred codes, the tables and the
goal table of the partitioned index) and one recall@10-versus-queries/s plot per data set,
`ivf_<set>.png`, to `bench/results/`.

Data sets
---------
- minilm-debian and e5small-debian (`../shared/data/`, `--real`): 49,379 real 384-d
  sentence embeddings each, of the same texts by two models (MiniLM's spread in every
  direction, E5's crowd into a narrow cone), 1,000 queries, the exact top 10 shipped
  with them; read by compare/datasets.py, each skipped with a line when missing.
- off-origin d = 128, 768 and 1536 (`--offset-dims`): the comparison's off-origin
  synthetic sets (compare/datasets.py, the same cached draws, 200,000 vectors), on
  which only the default is weighed against the exact mode (below).
- synthetic: 1,000,000 x 384 vectors and 1,000 queries drawn from one seeded
  mixture shaped like embeddings (see `Mixture`): 2,000 overlapping clusters
  grouped under 40 topics, Dirichlet cluster sizes (a few clusters hold many
  times the average), each cluster spread mostly along 16 directions of its own
  with a log-normal per-cluster scale, a decaying variance spectrum in a random
  orthonormal frame, and log-normal vector norms.
  The exact top 10 is computed here by a blocked float32 matrix product whose
  shortlist is re-ranked by direct differences. Vectors and neighbours are cached
  under `bench/.cache/` keyed by every generator parameter, so re-runs skip them.

Methods (k = 10; every index built on 2 threads; nlist = round(2 sqrt(n)) for all)
-----------------------------------------------------------------------------------
- vantorel `IVFIndex`, 4 bits, swept over `nprobe` at its default candidates and
  at a third, half and twice them (`candidates` is the knob a user turns beside
  `nprobe`: fewer re-rank faster and lose a little recall at the top; the goals
  take the fastest of the four curves at each recall);
  the 1-thread runs search a copy loaded with `IVFIndex.load(num_threads=1)`.
- vantorel `IVFIndex`, refine (vectors kept): the same configuration built with
  `keep_vectors=True` on the first index's centroids (one partition, trained
  once; its build time counts that training), swept over `nprobe` with
  `refine=True` at the default candidates and at a fifth, third and half of them: the
  first pass's candidates re-ranked by their exact squared distance, as ScaNN
  re-ranks with the vectors it keeps (exact distances need fewer candidates
  than the 4-bit estimate for a recall; its goal rows take the fastest of
  these four curves). Its memory per vector includes the float32 vectors
  (1,536 B at d = 384).
- vantorel `Index`, 4 bits (flat): its recall and rate as the reference point.
- faiss 1.13.2 `IndexIVFPQFastScan` (M = d, 4 bits) and `IndexIVFRaBitQFastScan`
  (4 bits, 8-bit queries, behind a random rotation), swept over `nprobe`.
- ScaNN 1.4.2: tree (num_leaves = nlist) + AH (2 dims a block, 16 centres) +
  exact reorder of 100, swept over `leaves_to_search`.
- hnswlib 0.8.0: M = 16, ef_construction = 200, swept over `ef`.

The default against the exact mode: on the real and off-origin sets, a fresh 4-bit and
8-bit `IVFIndex` (nlist = round(2 sqrt(n))) each search the first 300 queries with their
defaults and with candidates = len at the same nprobe (every code of the probed lists
ranked by its estimate); the goal is the share of the latter's top 10 that the former
returns, beside the mean candidates re-ranked and the default nprobe.

Each library trains with its own default sample (faiss's coarse k-means: at most
256 nlist rows; ScaNN's tree and AH: 100,000; ours: at most 128 nlist).

Every point is a batch search of all queries: one untimed call (its result gives
the recall), then the median of `--repeats` timed calls; a call slower than
`SLOW_CALL_SECONDS` is timed once. A sweep stops at recall@10 >= 0.95, when
three more steps gain less than 0.002, or when a 1-thread call exceeds
`MAX_CALL_SECONDS`. The host's load comes in bursts of tens of seconds, and the
methods of a set are swept minutes apart, so one burst could decide a ratio (a run
saw faiss's million-vector rates at nprobe 3 to 8 all near 8,000 q/s, against
11,600 to 16,300 in the runs before): once a set's sweeps are done, every method's
points that a goal rate of the comparison is read from are timed again in
`--retime-rounds` rounds (see `retime_goal_points`), and keep the median of their
rounds; points whose calls are slower than `SLOW_CALL_SECONDS`, and the scale
points other than the main set's, keep their sweep rates.

The goal ratios compare rates at recall@10 = 0.80 and 0.90 (0.80 and 0.88 for the goals
of centred codes, on e5small-debian at 1 thread and, at 0.80, on the million synthetic
vectors, whose 4-bit curves must also reach 0.90; `IVF_GOALS`), each interpolated
linearly in log(queries/s) between the two sweep points that bracket the recall
(a curve whose first point is already above it contributes that point's rate;
one that never reaches it has no rate there). Our rate is that of the 4-bit
curves; the refined curves have rows of their own, labelled so, with their own
verdicts. Memory per vector is what each
index stores for its vectors: our arrays' bytes (ids, codes, coarse plane and
norms) over n, with the centroids and list sizes counted apart; the peers'
saved files' bytes over n, less the centroids (nlist x d float32) for the
partitioned ones.

Scale: our `IVFIndex` alone, on the synthetic generator at 250,000, 1,000,000
(the points of the comparison above) and 4,000,000 vectors, one thread: time a
query at recall 0.90 and the least-squares exponent of its growth in n. Both
configurations are swept at every size; when the 4-bit curves miss 0.90 at any
size (their codes cap recall below it on these sets), every size takes the
fastest refined curve's rate, so that the exponent compares like with like. The scale's
refined indexes are built on the one thread they are searched with: a copy
loaded for it would hold the 4,000,000 kept vectors (6 GB) twice.

Duration: before e5small-debian and the off-origin sets, a full run took 35 to 45
minutes (2,129 to 2,655 s in four runs) on two
AMD EPYC cores with the synthetic sets cached (31 before the goal points were
re-timed; the re-timing rounds of the two sets add several minutes): hnswlib's build of the million synthetic vectors takes
about 6 minutes of it (it is not capped, since the build goal needs the whole
build), faiss's two IVF builds about 2 and 3 (their coarse k-means trains on up
to 512,000 rows); the 250,000- and 4,000,000-vector scale points take most of
the rest (at 4,000,000 the refined index is added on one thread and swept four
times). The first run also draws the synthetic sets and their exact neighbours (about 8 more minutes and 8 GB under
`bench/.cache/`). Memory peaks near 14 GB (the 4,000,000-vector set and the
refined index with its vectors; the 4-bit index is freed before it is built).
The comparison keeps every index of a set until its goal points are re-timed.
e5small-debian's comparison should add about as much as minilm-debian's (5 minutes, an
estimate), and the default-against-exact builds and exact-mode searches about 5 more (most
of them the 200,000 x 1,536 set): 45 to 55 minutes, estimated, not yet measured.
`--skip hnswlib` saves about 7 minutes. `--quick` (100,000 synthetic vectors,
200 queries, off-origin sets of 20,000, scale at 50,000 / 100,000 / 200,000, every other
sweep point, one timed call) takes 5 to 10 minutes.
"""

import argparse
import contextlib
import dataclasses
import datetime
import math
import os
import platform
import shlex
import statistics
import sys
import tempfile
import time
from importlib import metadata
from pathlib import Path

import numpy as np

from common import OtherProcessesCpu, stderr_silenced
from compare import goals
from compare.datasets import OFF_ORIGIN_OFFSET, mean_pairwise_cosine, real_arrays, synthetic_arrays
from compare.datasets import cached_array as cached
from compare.recall import recall_at
from compare.settings import DEFAULT_BASE, OFF_ORIGIN_DIMS, OFF_ORIGIN_PREFIX, REAL_SETS, Setting

ROOT = Path(__file__).resolve().parents[1]
K = 10
THREADS = (1, 2)
BUILD_THREADS = 2
BITS = 4
GOAL_RECALLS = (0.80, 0.90)
# The recalls of centred codes' rate goals; a rate is read, and its points re-timed, at each
# recall of either list.
CENTERED_RECALLS = (0.80, 0.88)
RATE_RECALLS = tuple(sorted({*GOAL_RECALLS, *CENTERED_RECALLS}))
# Queries whose default top 10 is weighed against the exact mode's (every code of every list
# ranked by its estimate), and the bit widths it is weighed at.
AGREEMENT_QUERIES = 300
AGREEMENT_BITS = (4, 8)
SCALE_RECALL = 0.90
STOP_RECALL = 0.95
PLATEAU_STEPS, PLATEAU_GAIN = 3, 0.002
SLOW_CALL_SECONDS = 3.0
# Rounds in which the points the goal rates are read from are timed again,
# one after another across every method of a set (see retime_goal_points).
RETIME_ROUNDS = 5
MAX_CALL_SECONDS = 20.0
# Idle OpenMP and OpenBLAS workers spin for a while before they sleep; a pause
# before each sweep keeps the last library's spinning threads off the cores the
# next one is timed on.
SETTLE_SECONDS = 0.5
SCANN_REORDER = 100
SCANN_DIMS_PER_BLOCK = 2
HNSW_M, HNSW_EF_CONSTRUCTION = 16, 200
# Our further 4-bit curves re-rank these multiples of the default candidates,
# and our further refined curves these (exact distances need fewer).
CANDIDATE_FACTORS = (1 / 3, 1 / 2, 2)
REFINED_FACTORS = (1 / 5, 1 / 3, 1 / 2)
REFINED_NAME = "vantorel IVFIndex, refine (vectors kept)"
SHM = Path("/dev/shm") if Path("/dev/shm").is_dir() else None

# Knob values, swept in order until the stop rule; --quick keeps every other one.
NPROBES = (1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024,
           1536, 2048, 3072, 4096)
EFS = (10, 12, 16, 20, 24, 32, 40, 48, 64, 80, 96, 128, 160, 192, 256, 320, 384, 512, 640,
       768, 1024, 1536, 2048)

GOAL_THROUGHPUT = {"faiss IVFPQFastScan": 1.5, "faiss IVFRaBitQFastScan": 1.5,
                   "ScaNN tree+AH+reorder": 1.0, "hnswlib": 1.0}
GOAL_BUILD = {"faiss IVFPQFastScan": 0.5, "hnswlib": 0.1}
GOAL_MEMORY_EXTRA = 8.0  # bytes per vector over the flat Index's
GOAL_DEFAULT_NPROBE_GAP, GOAL_HALF_LISTS_GAP = 0.05, 0.02
GOAL_SCALE_EXPONENT = 0.5


@dataclasses.dataclass(frozen=True)
class Mixture:
    """Parameters of the synthetic generator; all of them key the cache.

    Centres sit around `topics` topic centres (related subjects lie near each
    other, so neighbouring clusters overlap as they do in real embeddings), and
    cluster probabilities are Dirichlet(`size_concentration`) (below 1: very
    uneven sizes). Within a cluster, vectors vary mostly along `local_dims`
    random directions of its own (embeddings lie near a low-dimensional
    surface; isotropic noise in all 384 directions would make every neighbour
    about as far as the tenth, unlike real sets), with scales falling as
    (1 + j) ** -0.5, times `spread` and a log-normal factor per cluster, plus a
    little noise in every direction (`noise` times that spread). The principal
    directions' scales fall as (1 + i) ** -`spectrum_decay` in a random
    orthonormal frame, and each vector's norm is scaled by a log-normal factor.

    The values are set so that, as on minilm-debian, the nearest neighbour of
    a query lies at about half its squared norm (median 0.49 here, 0.61 there),
    the first neighbour is clearly nearer than the tenth (median squared
    distance ratio 0.77, 0.70 there) and the flat 4-bit `Index` finds about the
    same share of the true top 10 (0.92 at 50,000 vectors, 0.93 there).
    """

    dim: int = 384
    centres: int = 2000
    topics: int = 40
    topic_spread: float = 0.5
    centre_spread: float = 0.3
    spread: float = 8.0
    spread_sigma: float = 0.35
    local_dims: int = 16
    noise: float = 0.05
    size_concentration: float = 0.5
    spectrum_decay: float = 0.5
    norm_sigma: float = 0.2
    seed: int = 14
    version: int = 1  # bump when the sampling code changes

    def key(self):
        return "-".join(f"{f.name}{getattr(self, f.name)}" for f in dataclasses.fields(self))


SAMPLE_CHUNK = 4096  # bounds the (rows, local_dims, dim) gather


class MixtureSampler:
    """Draws from a `Mixture`. Row chunks have seeds of their own, so the first
    n rows of a larger draw equal a draw of n rows."""

    def __init__(self, mixture):
        self.m = mixture
        rng = np.random.default_rng([mixture.seed, 0])
        d = mixture.dim
        self.rotation = np.linalg.qr(rng.standard_normal((d, d)))[0].astype(np.float32)
        self.spectrum = ((1.0 + np.arange(d)) ** -mixture.spectrum_decay).astype(np.float32)
        self.mean = (0.5 * rng.standard_normal(d) * self.spectrum).astype(np.float32)
        topics = mixture.topic_spread * rng.standard_normal((mixture.topics, d))
        self.centres = (topics[rng.integers(0, mixture.topics, mixture.centres)]
                        + mixture.centre_spread * rng.standard_normal((mixture.centres, d))
                        ).astype(np.float32)
        self.spreads = (mixture.spread * rng.lognormal(0.0, mixture.spread_sigma,
                                                       mixture.centres)).astype(np.float32)
        local_scales = (1.0 + np.arange(mixture.local_dims)) ** -0.5
        self.local = (rng.standard_normal((mixture.centres, mixture.local_dims, d))
                      * (local_scales / math.sqrt(d))[:, None]).astype(np.float32)
        self.weights = rng.dirichlet(np.full(mixture.centres, mixture.size_concentration))

    def sample(self, count, stream):
        out = np.empty((count, self.m.dim), dtype=np.float32)
        for chunk, start in enumerate(range(0, count, SAMPLE_CHUNK)):
            rng = np.random.default_rng([self.m.seed, stream, chunk])
            rows = min(SAMPLE_CHUNK, count - start)
            labels = rng.choice(self.m.centres, size=rows, p=self.weights)
            along = rng.standard_normal((rows, self.m.local_dims), dtype=np.float32)
            noise = rng.standard_normal((rows, self.m.dim), dtype=np.float32)
            local = np.einsum("rj,rjd->rd", along, self.local[labels]) + self.m.noise * noise
            local *= self.spreads[labels, None]
            local += self.centres[labels]
            vectors = (local * self.spectrum) @ self.rotation.T + self.mean
            vectors *= rng.lognormal(0.0, self.m.norm_sigma, (rows, 1)).astype(np.float32)
            out[start:start + rows] = vectors
        return out


BASE_STREAM, QUERY_STREAM = 1, 2

# -- exact neighbours --------------------------------------------------------

TRUTH_BASE_BLOCK = 65_536
TRUTH_SHORTLIST_FACTOR = 4


def exact_top_k(base, queries, k=K):
    """Row numbers of the k nearest base rows of each query, nearest first.

    Blocks of the base are ranked by |x|^2 - 2 x.q (one matrix product each),
    keeping a running shortlist of 4 k per query; the shortlist is ranked again
    by sum((x - q)^2) computed directly, since the product form loses digits to
    cancellation. Ties go to the lower row.
    """
    nq, shortlist_size = len(queries), TRUTH_SHORTLIST_FACTOR * k
    best_d = np.empty((nq, 0), np.float32)
    best_i = np.empty((nq, 0), np.int64)
    for start in range(0, len(base), TRUTH_BASE_BLOCK):
        block = np.asarray(base[start:start + TRUTH_BASE_BLOCK], dtype=np.float32)
        d = queries @ block.T
        d *= -2.0
        d += np.einsum("ij,ij->i", block, block)
        keep = min(shortlist_size, d.shape[1])
        part = np.argpartition(d, keep - 1, axis=1)[:, :keep]
        best_d = np.concatenate([best_d, np.take_along_axis(d, part, 1)], axis=1)
        best_i = np.concatenate([best_i, part + start], axis=1)
        if best_d.shape[1] > shortlist_size:
            top = np.argpartition(best_d, shortlist_size - 1, axis=1)[:, :shortlist_size]
            best_d = np.take_along_axis(best_d, top, 1)
            best_i = np.take_along_axis(best_i, top, 1)
    out = np.empty((nq, k), np.int64)
    for row, (query, shortlist) in enumerate(zip(queries, best_i)):
        rows = np.sort(shortlist)
        diffs = np.asarray(base[rows], np.float32) - query
        direct = np.einsum("ij,ij->i", diffs, diffs)
        out[row] = rows[np.lexsort((rows, direct))[:k]]
    return out


# -- data sets ---------------------------------------------------------------

@dataclasses.dataclass
class DataSet:
    name: str
    slug: str
    base: np.ndarray
    queries: np.ndarray
    truth: np.ndarray  # (queries, K) row numbers of the exact neighbours
    description: str

    def __post_init__(self):
        self.n = len(self.base)
        self.nlist = nlist_for(self.n)

    def release(self):
        """Drop the vectors; the report needs only the sizes."""
        self.base = self.queries = None


def nlist_for(n):
    return max(1, round(2 * math.sqrt(n)))


def real_set(directory, num_base, num_queries, cache_dir):
    """The real set in `directory` (minilm-debian, e5small-debian, ...), named after it."""
    rows = len(np.load(directory / "base.f16.npy", mmap_mode="r"))
    base, queries, truth = real_arrays(directory, min(num_base or rows, rows), num_queries)
    slug = directory.name.removesuffix("-debian")
    if truth is None:
        truth = cached(cache_dir, f"ivf-{slug}-n{len(base)}-q{num_queries}-top{K}",
                       lambda: exact_top_k(base, queries))
        described = f"first {len(base):,} base rows, exact top 10 computed here"
    else:
        described = "shipped exact top 10"
    return DataSet(directory.name, slug, base, queries, truth,
                   f"{len(base):,} x {base.shape[1]} real embeddings, mean pairwise cosine "
                   f"{mean_pairwise_cosine(base):.3f}, {len(queries):,} queries ({described})")


def real_sets(directories, num_base, num_queries, cache_dir):
    """A loader of each real set found, in order; a line for each one missing."""
    found = []
    for directory in directories:
        if not directory.is_dir():
            print(f"{directory} not found: the {directory.name} set is skipped", file=sys.stderr)
            continue
        found.append(lambda d=directory: real_set(d, num_base, num_queries, cache_dir))
    return found


def synthetic_set(mixture, num_base, num_queries, cache_dir):
    sampler = None

    def draw(count, stream):
        nonlocal sampler
        sampler = sampler or MixtureSampler(mixture)
        return sampler.sample(count, stream)

    key = mixture.key()
    base = cached(cache_dir, f"ivf-synthetic-{key}-base{num_base}",
                  lambda: draw(num_base, BASE_STREAM))
    queries = cached(cache_dir, f"ivf-synthetic-{key}-queries{num_queries}",
                     lambda: draw(num_queries, QUERY_STREAM))
    truth = cached(cache_dir, f"ivf-synthetic-{key}-base{num_base}-queries{num_queries}-top{K}",
                   lambda: exact_top_k(base, queries))
    return DataSet("synthetic", "synthetic", base, queries, truth,
                   f"{num_base:,} x {mixture.dim} synthetic embedding-like vectors "
                   f"({mixture.centres:,} clusters under {mixture.topics} topics), "
                   f"{num_queries:,} queries from the same mixture")


# -- timing ------------------------------------------------------------------

def timed_search(search, repeats):
    """(result of an untimed first call, median seconds of `repeats` more calls);
    a first call slower than SLOW_CALL_SECONDS is timed itself, once."""
    start = time.perf_counter()
    result = search()
    first = time.perf_counter() - start
    if first > SLOW_CALL_SECONDS or repeats == 0:
        return result, first
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        search()
        times.append(time.perf_counter() - start)
    return result, statistics.median(times)


def scratch_dir():
    """A temporary directory in memory where there is one: saved files are sized
    and reloaded, and a disk would add its own speed to neither."""
    return tempfile.TemporaryDirectory(prefix="vantorel-ivf-", dir=SHM)


def tree_bytes(path):
    path = Path(path)
    if path.is_file():
        return path.stat().st_size
    return sum(p.stat().st_size for p in path.rglob("*") if p.is_file())


# -- methods -----------------------------------------------------------------
# Each builds on BUILD_THREADS threads, then searches all queries at a knob value
# on 1 or 2 threads; bytes_per_vector() and centroid_bytes() size what it stores.

def on_each_thread_count(index, cls, built_on=BUILD_THREADS, threads=THREADS):
    """{threads: index} for `threads`: the index built on `built_on` threads and
    copies loaded with the other counts, which are fixed when an index is made."""
    by_threads = {built_on: index}
    for count in threads:
        if count != built_on:
            with scratch_dir() as tmp:
                index.save(Path(tmp) / "index.vtr")
                by_threads[count] = cls.load(Path(tmp) / "index.vtr", num_threads=count)
    return by_threads


def stored_bytes(index):
    """(bytes of the arrays that grow with the vectors: ids, codes, coarse plane and
    norms, and the float32 vectors of an index that keeps them; bytes of the
    centroids and list sizes, 0 for a flat index), summed over views of the
    index's own memory: a copy (`_core.state()`) of an index that keeps its
    vectors would be as large as the index."""
    guard = index._core.read()
    try:
        sections = index._core.section_views(guard)
        per_vector = sum(view.nbytes for name in ("ids", "codes", "coarse", "coarse_norms",
                                                  "vectors") for view in sections[name])
        per_list = sum(sections[name].nbytes for name in ("centroids", "list_sizes")
                       if sections.get(name) is not None)
    finally:
        guard.release()
    return per_vector, per_list


class Ours:
    family = "ours"
    knob = "nprobe"
    knobs = NPROBES

    def __init__(self, dim, nlist):
        self.dim, self.nlist = dim, nlist
        self.factor, self.refine = 1, False
        self.centroids = None  # None: trained by the build; else another index's, adopted
        self.built_on, self.threads = BUILD_THREADS, THREADS
        self.by_threads = {}
        self.name = "vantorel IVFIndex"
        self.train_seconds = self.add_seconds = None

    def build(self, base):
        import vantorel
        with warnings_ignored():  # dim 384 pads to 512: the PaddingWarning is expected
            index = vantorel.IVFIndex(self.dim, self.nlist, BITS, num_threads=self.built_on,
                                      keep_vectors=self.refine, train_seed=0)
        start = time.perf_counter()
        if self.centroids is None:
            index.train(base)
            self.train_seconds = time.perf_counter() - start
        else:
            # No public call takes trained centroids; the Dask shards share one
            # partition through this one, and so do our two indexes here, so
            # that the refined curve differs from the 4-bit one by its re-ranking only.
            index._use_centroids(self.centroids)
        middle = time.perf_counter()
        index.add(base)
        self.add_seconds = time.perf_counter() - middle
        self.by_threads = on_each_thread_count(index, vantorel.IVFIndex, self.built_on,
                                               self.threads)
        return self.train_seconds + self.add_seconds

    def with_candidates(self, factor):
        """The same built indexes (4-bit or refined), searched with `factor` times the
        default candidates."""
        other = Ours(self.dim, self.nlist)
        other.factor, other.refine, other.family = factor, self.refine, self.family
        other.built_on, other.threads = self.built_on, self.threads
        other.by_threads = self.by_threads
        other.train_seconds, other.add_seconds = self.train_seconds, self.add_seconds
        other.name = f"{self.name}, candidates {other.candidates(self.by_threads[self.built_on])}"
        return other

    def candidates(self, index):
        """The candidates this curve re-ranks (None: the default)."""
        if self.factor == 1:
            return None
        return max(K, round(self.factor * index.default_candidates(K)))

    def refined(self, threads=THREADS):
        """The same configuration on these built indexes' centroids, keeping the
        float32 vectors and searched with `refine=True` at the default candidates,
        for `threads`. Its build time counts this one's training, which it shares.
        Searched on one thread count only, it is built on that count rather than
        copied from a build on BUILD_THREADS, so that its vectors are never held twice."""
        other = Ours(self.dim, self.nlist)
        other.refine, other.threads = True, threads
        other.built_on = BUILD_THREADS if BUILD_THREADS in threads else threads[0]
        other.centroids = self.by_threads[self.built_on].centroids
        other.train_seconds = self.train_seconds
        other.family, other.name = "refined", REFINED_NAME
        return other

    def search(self, queries, knob, threads):
        index = self.by_threads[threads]
        return index.search(queries, K, nprobe=knob, candidates=self.candidates(index),
                            refine=self.refine)[1]

    def bytes_per_vector(self, n):
        return stored_bytes(self.by_threads[self.built_on])[0] / n

    def centroid_bytes(self):
        return stored_bytes(self.by_threads[self.built_on])[1]

    def release(self):
        self.by_threads = {}


class Flat:
    """vantorel.Index (4 bits): every code read by every query; no knob."""

    family = "flat"
    knob = None
    knobs = (None,)
    name = "vantorel Index (flat)"

    def __init__(self, dim):
        self.dim = dim
        self.by_threads = {}

    def build(self, base):
        import vantorel
        with warnings_ignored():
            index = vantorel.Index(self.dim, BITS, num_threads=BUILD_THREADS)
        start = time.perf_counter()
        index.add(base)
        seconds = time.perf_counter() - start
        self.by_threads = on_each_thread_count(index, vantorel.Index)
        return seconds

    def search(self, queries, knob, threads):
        return self.by_threads[threads].search(queries, K)[1]

    def bytes_per_vector(self, n):
        return stored_bytes(self.by_threads[BUILD_THREADS])[0] / n

    def centroid_bytes(self):
        return 0

    def release(self):
        self.by_threads = {}


class FaissIVF:
    family = "faiss"
    knob = "nprobe"
    knobs = NPROBES

    def __init__(self, name, make):
        self.name = name
        self.make = make
        self.index = self.ivf = None

    def build(self, base):
        import faiss
        faiss.omp_set_num_threads(BUILD_THREADS)
        self.index = self.make()
        self.ivf = faiss.extract_index_ivf(self.index)
        start = time.perf_counter()
        self.index.train(base)
        self.index.add(base)
        return time.perf_counter() - start

    def search(self, queries, knob, threads):
        import faiss
        faiss.omp_set_num_threads(threads)
        self.ivf.nprobe = knob
        return self.index.search(queries, K)[1]

    def bytes_per_vector(self, n):
        import faiss
        return (faiss.serialize_index(self.index).size - self.centroid_bytes()) / n

    def centroid_bytes(self):
        return self.ivf.nlist * self.ivf.d * 4

    def release(self):
        self.index = self.ivf = None


def faiss_ivfpq_fast_scan(dim, nlist):
    import faiss

    def make():
        # M = d sub-quantizers of 4 bits: the same 0.5 byte a coordinate as our codes
        return faiss.IndexIVFPQFastScan(faiss.IndexFlatL2(dim), dim, nlist, dim, 4)
    return FaissIVF("faiss IVFPQFastScan", make)


def faiss_ivf_rabitq_fast_scan(dim, nlist):
    import faiss

    def make():
        # (quantizer, d, nlist, metric, bbs, own_invlists, nb_bits); its queries
        # default to 8 bits (qb). RaBitQ's error bound assumes randomly rotated
        # data, which faiss leaves to a rotation in front of it.
        ivf = faiss.IndexIVFRaBitQFastScan(faiss.IndexFlatL2(dim), dim, nlist, faiss.METRIC_L2,
                                           32, True, 4)
        return faiss.IndexPreTransform(faiss.RandomRotationMatrix(dim, dim), ivf)
    return FaissIVF("faiss IVFRaBitQFastScan", make)


class Scann:
    family = "scann"
    knob = "leaves"
    knobs = NPROBES
    name = "ScaNN tree+AH+reorder"

    def __init__(self, dim, nlist):
        self.dim, self.nlist = dim, nlist
        self.searcher = None

    def build(self, base):
        import scann
        start = time.perf_counter()
        builder = (scann.scann_ops_pybind.builder(base, K, "squared_l2")
                   .tree(num_leaves=self.nlist, num_leaves_to_search=1)
                   .score_ah(SCANN_DIMS_PER_BLOCK,
                             anisotropic_quantization_threshold=float("nan"))
                   .reorder(SCANN_REORDER))
        builder.set_n_training_threads(BUILD_THREADS)
        with stderr_silenced():  # absl logs every training step
            self.searcher = builder.build()
        return time.perf_counter() - start

    def search(self, queries, knob, threads):
        self.searcher.set_num_threads(threads)
        return self.searcher.search_batched_parallel(
            queries, final_num_neighbors=K, leaves_to_search=knob,
            pre_reorder_num_neighbors=SCANN_REORDER)[0]

    def bytes_per_vector(self, n):
        with scratch_dir() as tmp, stderr_silenced():
            self.searcher.serialize(tmp)
            return (tree_bytes(tmp) - self.centroid_bytes()) / n

    def centroid_bytes(self):
        return self.nlist * self.dim * 4

    def release(self):
        self.searcher = None


class Hnsw:
    family = "hnswlib"
    knob = "ef"
    knobs = EFS
    name = "hnswlib"

    def __init__(self, dim):
        self.dim = dim
        self.index = None

    def build(self, base):
        import hnswlib
        start = time.perf_counter()
        self.index = hnswlib.Index(space="l2", dim=self.dim)
        self.index.init_index(max_elements=len(base), ef_construction=HNSW_EF_CONSTRUCTION,
                              M=HNSW_M, random_seed=100)
        self.index.add_items(base, np.arange(len(base)), num_threads=BUILD_THREADS)
        return time.perf_counter() - start

    def search(self, queries, knob, threads):
        self.index.set_ef(knob)
        return self.index.knn_query(queries, k=K, num_threads=threads)[0]

    def bytes_per_vector(self, n):
        with scratch_dir() as tmp:
            path = Path(tmp) / "hnsw.bin"
            self.index.save_index(str(path))
            return path.stat().st_size / n

    def centroid_bytes(self):
        return 0

    def release(self):
        self.index = None


@contextlib.contextmanager
def warnings_ignored():
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


# -- sweeps ------------------------------------------------------------------

@dataclasses.dataclass
class Point:
    knob: object
    recall: float
    qps: dict  # threads -> queries per second
    retimed: tuple = ()  # thread counts whose qps is the median of the re-timing rounds


@dataclasses.dataclass
class Curve:
    name: str
    family: str
    knob: str
    build_seconds: float
    bytes_per_vector: float
    centroid_bytes: int
    points: list
    note: str = ""
    # What searched it, kept until its set's goal points are re-timed.
    method: object = dataclasses.field(default=None, repr=False, compare=False)


def sweep(method, data, knobs, repeats, threads=THREADS, log=print):
    """Recall and rate at each knob value, in order, until the stop rule."""
    points = []
    time.sleep(SETTLE_SECONDS)
    for knob in knobs:
        if method.knob in ("nprobe", "leaves") and knob > data.nlist:
            break
        qps = {}
        recall = None
        for t in threads:
            found, seconds = timed_search(lambda: method.search(data.queries, knob, t), repeats)
            if recall is None:
                recall = recall_at(np.asarray(found, dtype=np.int64), data.truth, K)
            qps[t] = len(data.queries) / seconds
        points.append(Point(knob, recall, qps))
        log(f"    {method.knob or 'flat'}={knob}: recall@10 {recall:.3f}, "
            + ", ".join(f"{qps[t]:,.0f} q/s on {t} thr" for t in threads))
        if (recall >= STOP_RECALL
                or len(points) > PLATEAU_STEPS
                and recall - points[-1 - PLATEAU_STEPS].recall < PLATEAU_GAIN
                or len(data.queries) / qps[min(threads)] > MAX_CALL_SECONDS):
            break
    return points


def bracket(points, recall):
    """The points the rate at `recall` is read from (points in knob order): the two
    that bracket it, the first alone if it is already above, or none."""
    for i, point in enumerate(points):
        if point.recall >= recall:
            return points[max(i - 1, 0):i + 1]
    return []


def rate_at(points, recall, threads):
    """(queries/s at `recall`, how it was found) from points in knob order, or
    (None, reason): interpolated linearly in log(rate) between the bracketing
    points, or the first point's rate if it is already above `recall`."""
    around = bracket(points, recall)
    if not around:
        return None, f"never reaches {recall:.2f} (best {max(p.recall for p in points):.3f})"
    if len(around) == 1:
        return around[0].qps[threads], "first point"
    below, point = around
    share = (recall - below.recall) / (point.recall - below.recall)
    log_rate = ((1 - share) * math.log(below.qps[threads])
                + share * math.log(point.qps[threads]))
    return math.exp(log_rate), "interpolated"


def best_of(curves, recall, threads):
    """The fastest of several of our curves at `recall`: (rate, curve name), or (None, reason)."""
    found = [(rate_at(c.points, recall, threads)[0], c.name) for c in curves]
    reached = [f for f in found if f[0] is not None]
    if not reached:
        return None, rate_at(curves[0].points, recall, threads)[1]
    return max(reached)


def measure(method, data, knobs, repeats, log, threads=THREADS):
    log(f"  {method.name}: building on {data.n:,} vectors")
    build = method.build(data.base)
    log(f"    built in {build:.1f} s")
    points = sweep(method, data, knobs, repeats, threads, log)
    return Curve(method.name, method.family, method.knob, build,
                 method.bytes_per_vector(data.n), method.centroid_bytes(), points,
                 method=method)


def retime_goal_points(curves, data, rounds, log):
    """Times again, in `rounds` rounds, every sweep point a goal rate of `curves` is
    read from (ours and the peers' alike, on each thread count), and gives each the
    median of its rounds. A round takes every such point once, an untimed call then a
    timed one, the methods one after another (the next round in reverse order): a
    burst of load on the host that fell on one library's sweep, minutes from another's,
    moves every method's rounds alike instead of deciding a ratio. Points whose sweep
    call took over SLOW_CALL_SECONDS keep their sweep rate."""
    targets, seen = [], set()
    for c in curves:
        if c.family == "flat" or c.method is None:
            continue
        for recall in RATE_RECALLS:
            for point in bracket(c.points, recall):
                if id(point) not in seen:
                    seen.add(id(point))
                    targets.append((c, point))
    n = len(data.queries)
    calls = [(c, point, t) for c, point in targets for t in THREADS
             if n / point.qps[t] <= SLOW_CALL_SECONDS]
    if rounds == 0 or not calls:
        return
    log(f"  re-timing {len(calls)} goal points in {rounds} rounds")
    seconds = {(id(point), t): [] for _, point, t in calls}
    time.sleep(SETTLE_SECONDS)
    last = None
    for r in range(rounds):
        for c, point, t in (calls if r % 2 == 0 else calls[::-1]):
            if last is not None and type(c.method) is not type(last):
                time.sleep(SETTLE_SECONDS)  # the last library's workers off the cores
            last = c.method
            with warnings_ignored():
                seconds[id(point), t].append(
                    timed_search(lambda: c.method.search(data.queries, point.knob, t), 1)[1])
    for c, point, t in calls:
        swept = point.qps[t]
        point.qps[t] = n / statistics.median(seconds[id(point), t])
        point.retimed += (t,)
        log(f"    {c.name}, {c.knob or 'flat'}={point.knob}, {t} thr: "
            f"{swept:,.0f} -> {point.qps[t]:,.0f} q/s")


def compare_on(data, config, log):
    """Every method's curve on one data set; ours first."""
    dim, nlist = data.base.shape[1], data.nlist
    log(f"{data.name}: {data.description}; nlist {nlist}")
    knobs = config.knobs
    curves, checks = our_curves(data, config, log)
    flat = Flat(dim)
    curves.append(measure(flat, data, (None,), config.repeats, log))
    flat.release()
    peers = [faiss_ivfpq_fast_scan(dim, nlist), faiss_ivf_rabitq_fast_scan(dim, nlist),
             Scann(dim, nlist), Hnsw(dim)]
    for peer in peers:
        if peer.family in config.skip:
            continue
        with warnings_ignored():
            curves.append(measure(peer, data, knobs(peer.knobs), config.repeats, log))
    retime_goal_points(curves, data, config.retime_rounds, log)
    release_methods(curves)
    return curves, checks


def release_methods(curves):
    """Releases what searched each of `curves`, and forgets it: the curves of one
    index at several candidate settings share its indexes (Ours.with_candidates),
    which stay until every one of them is released."""
    for c in curves:
        if c.method is not None:
            c.method.release()
            c.method = None


def our_curves(data, config, log, threads=THREADS):
    """Our curves on `data`, searched on `threads`: the 4-bit index at the default
    candidates and at CANDIDATE_FACTORS times them, then the refined index on its
    centroids at the default candidates and at REFINED_FACTORS times them; and, searched on
    every count (the comparison, not the scale), the
    4-bit index's `default_nprobe_check`. The comparison keeps both indexes for the
    re-timing of its goal points (the caller releases them); the scale frees each as
    soon as its curves are swept."""
    knobs = config.knobs(NPROBES)
    ours = Ours(data.base.shape[1], data.nlist)
    first = measure(ours, data, knobs, config.repeats, log, threads)
    first.note = (f"train {ours.train_seconds:.1f} s + add {ours.add_seconds:.1f} s; "
                  f"default nprobe {ours.by_threads[BUILD_THREADS].default_nprobe()}")
    curves = [first, *other_candidates(ours, first, CANDIDATE_FACTORS, data, config, threads,
                                       log)]
    comparison = threads == THREADS
    checks = default_nprobe_check(ours, data, log) if comparison else None
    refined = ours.refined(threads)
    if not comparison:
        # The 4-bit curves' indexes, freed before the refined build, which holds the
        # float32 vectors besides (6 GB at the 4,000,000-vector scale point).
        release_methods(curves)
    third = measure(refined, data, knobs, config.repeats, log, threads)
    third.note = (f"the 4-bit index's centroids (its train {refined.train_seconds:.1f} s "
                  f"counted) + add {refined.add_seconds:.1f} s on {refined.built_on} thr")
    curves += [third, *other_candidates(refined, third, REFINED_FACTORS, data, config, threads,
                                        log)]
    if not comparison:
        release_methods(curves)
    return curves, checks


def other_candidates(ours, first, factors, data, config, threads, log):
    """Curves of `ours`'s built indexes (whose default-candidates curve is `first`)
    searched with each of `factors` times the default candidates."""
    curves = []
    for factor in factors:
        other = ours.with_candidates(factor)
        log(f"  {other.name}")
        curves.append(Curve(other.name, first.family, "nprobe", first.build_seconds,
                            first.bytes_per_vector, first.centroid_bytes,
                            sweep(other, data, config.knobs(NPROBES), config.repeats, threads,
                                  log), method=other))
    return curves


def default_nprobe_check(ours, data, log):
    """Recall at the default nprobe and with half the lists probed (the flat
    Index's, beside them in the report, is measured with the curves)."""
    index = ours.by_threads[BUILD_THREADS]
    rows = {}
    for label, nprobe in (("default", index.default_nprobe()),
                          ("half the lists", -(-index.nlist // 2))):
        rows[label] = (nprobe, recall_at(index.search(data.queries, K, nprobe=nprobe)[1],
                                         data.truth, K))
    log("    " + "; ".join(f"{k} nprobe {v[0]}: recall {v[1]:.3f}" for k, v in rows.items()))
    return rows


@dataclasses.dataclass(frozen=True)
class Agreement:
    """How much of the exact mode's top 10 our default search returns, at one bit width."""

    bits: int
    nlist: int
    nprobe: int  # the default
    candidates: float  # codes the default ranked exactly, the mean over the queries
    share: float  # of the exact mode's top 10 the default returns, over the queries
    queries: int


def exact_mode_agreement(base, queries, log):
    """An Agreement at each of AGREEMENT_BITS: a fresh IVFIndex (nlist_for(n)) searched with
    its defaults and with every code of the same probed lists ranked (candidates = len),
    on the first AGREEMENT_QUERIES queries."""
    import vantorel
    found, nlist, queries = [], nlist_for(len(base)), queries[:AGREEMENT_QUERIES]
    for bits in AGREEMENT_BITS:
        with warnings_ignored():
            index = vantorel.IVFIndex(base.shape[1], nlist, bits, num_threads=BUILD_THREADS,
                                      train_seed=0)
        index.train(base)
        index.add(base)
        # The exact mode of the default's own probes: every code of the lists it probes
        # ranked by its estimate, so that the share measures the candidates alone (how
        # many lists to probe is the default nprobe's own goal, against the flat index).
        default = index.search(queries, K)[1]
        exact = index.search(queries, K, candidates=len(index))[1]
        # The default ranks default_candidates first, then those its first pass's error
        # bound cannot rule out: a count of its own a query, which the engine reports.
        reranked = statistics.mean(
            index._core.stage_times(q, K, 0, index.default_nprobe())["reranked"]
            for q in queries)
        found.append(Agreement(bits, nlist, index.default_nprobe(), reranked,
                               recall_at(default, exact, K), len(queries)))
        log(f"  {bits}-bit: default (nprobe {found[-1].nprobe}, {found[-1].candidates:.0f} "
            f"re-ranked) returns {found[-1].share:.4f} of its exact mode's top {K}")
        del index  # freed before the next one fills
    return found


def off_origin_agreements(dims, num_base, num_queries, cache_dir, log):
    """{set name: (mean pairwise cosine, its Agreements)} of the off-origin synthetic sets of
    compare/datasets.py at `dims` (the comparison's cached draws at its sizes)."""
    found = {}
    for dim in dims:
        name = f"{OFF_ORIGIN_PREFIX}d={dim}"
        base, queries = synthetic_arrays(Setting(name, dim, num_base, num_queries, 0), 0,
                                         cache_dir, OFF_ORIGIN_OFFSET)
        log(f"{name}: {num_base:,} vectors, nlist {nlist_for(num_base)}")
        found[name] = (mean_pairwise_cosine(base), exact_mode_agreement(base, queries, log))
    return found


def scale_points(mixture, sizes, num_queries, config, cache_dir, main, log):
    """(rows (n, nlist, queries/s or None, our curve or why none), whether they are the
    refined curves'): our rate at recall SCALE_RECALL on 1 thread at each size, the
    size of the main synthetic set reusing its curves. The fastest 4-bit curve's rates
    unless they miss the recall at some size; then the fastest refined curve's at every
    size, so that the growth compares one configuration."""
    four_bit, refined = [], []
    for n in sizes:
        if n == main[0].n:
            data, curves = main
        else:
            data = synthetic_set(mixture, n, num_queries, cache_dir)
            log(f"scale: {n:,} vectors, nlist {data.nlist}")
            curves = our_curves(data, config, log, threads=(1,))[0]
            data.release()
        four_bit.append((n, data.nlist,
                         *best_of([c for c in curves if c.family == "ours"], SCALE_RECALL, 1)))
        refined.append((n, data.nlist,
                        *best_of([c for c in curves if c.family == "refined"], SCALE_RECALL, 1)))
    if all(rate for _, _, rate, _ in four_bit):
        return four_bit, False
    return refined, True


def growth_exponent(rows):
    """Least-squares slope of log(time per query) against log(n), or None unless
    every size reaches the recall."""
    points = [(math.log(n), math.log(1 / rate)) for n, _, rate, _ in rows if rate]
    if len(points) < max(2, len(rows)):
        return None
    x, y = np.array(points).T
    return float(np.polyfit(x, y, 1)[0])


# -- report ------------------------------------------------------------------

def table(headers, rows, numbers=True):
    """Markdown; with `numbers`, every column but the first is right-aligned."""
    lines = ["| " + " | ".join(headers) + " |",
             "|" + "|".join("---:" if i and numbers else "---"
                            for i in range(len(headers))) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def fmt_rate(rate):
    return "—" if rate is None else f"{rate:,.0f}"


def peer_curves(curves):
    return [c for c in curves if c.family not in ("ours", "refined", "flat")]


def throughput_row(label, set_name, ours, peer, recall):
    """A goal row: the best of our curves `ours` against `peer` at `recall`."""
    target = GOAL_THROUGHPUT[peer.name]
    parts, failures, missing = [], [], []
    for t in THREADS:
        mine, mine_how = best_of(ours, recall, t)
        theirs, theirs_how = rate_at(peer.points, recall, t)
        if mine is None:
            parts.append(f"{t} thr: ours {mine_how}")
            failures.append(f"ours {mine_how}")
        elif theirs is None:
            parts.append(f"{t} thr: ours {mine:,.0f} q/s, peer {theirs_how}")
            missing.append(t)
        else:
            ratio = mine / theirs
            parts.append(f"{ratio:.2f}× on {t} thr")
            if ratio < target:
                failures.append(f"{ratio:.2f}× on {t} thr")
    verdict = ("not met: " + "; ".join(failures) if failures
               else "met" + (" (the peer never reaches it)" if missing else ""))
    return label, set_name, ", ".join(parts), f"≥ {target:.1f}×", verdict


def goal_rows(results, scale, scale_refined, exponent):
    rows = []
    for data, (curves, checks) in results:
        ours = [c for c in curves if c.family == "ours"]
        refined = [c for c in curves if c.family == "refined"]
        flat = next(c for c in curves if c.family == "flat")
        for peer in peer_curves(curves):
            for recall in GOAL_RECALLS:
                label = f"queries/s at R@10 {recall:.2f} vs {peer.name}"
                rows.append(throughput_row(label, data.name, ours, peer, recall))
                # The refined configuration pays 4 d bytes a vector for its recall:
                # its own rows, with that cost in the label, leave the 4-bit
                # rows' verdicts as they are.
                rows.append(throughput_row(
                    f"{label} (ours refined, vectors kept: "
                    f"{refined[0].bytes_per_vector:,.0f} B / vector)", data.name, refined, peer,
                    recall))
        for peer in peer_curves(curves):
            if peer.name in GOAL_BUILD:
                ratio = ours[0].build_seconds / peer.build_seconds
                target = GOAL_BUILD[peer.name]
                rows.append((f"build time vs {peer.name}", data.name,
                             f"{ratio:.3f}× ({ours[0].build_seconds:.1f} s / "
                             f"{peer.build_seconds:.1f} s)", f"≤ {target}×",
                             "met" if ratio <= target else f"not met: {ratio:.3f}×"))
        extra = ours[0].bytes_per_vector - flat.bytes_per_vector
        rows.append(("memory per vector over the flat Index's", data.name,
                     f"+{extra:.2f} B ({ours[0].bytes_per_vector:.1f} vs "
                     f"{flat.bytes_per_vector:.1f}), centroids {ours[0].centroid_bytes / 2**20:.2f} MiB",
                     f"≤ +{GOAL_MEMORY_EXTRA:.0f} B", "met" if extra <= GOAL_MEMORY_EXTRA
                     else f"not met: +{extra:.2f} B"))
        if data.slug == "minilm":
            full = flat.points[0].recall
            for label, gap in (("default", GOAL_DEFAULT_NPROBE_GAP),
                               ("half the lists", GOAL_HALF_LISTS_GAP)):
                nprobe, recall = checks[label]
                rows.append((f"recall@10 at {label} nprobe ({nprobe}) vs flat", data.name,
                             f"{recall:.3f} vs {full:.3f} (−{full - recall:.3f})",
                             f"within {gap}",
                             "met" if full - recall <= gap else f"not met: −{full - recall:.3f}"))
    if scale:
        sizes = ", ".join(f"{n:,}" for n, *_ in scale)
        label = (f"time per query at R@10 {SCALE_RECALL} grows ≤ √n"
                 + (" (ours refined, vectors kept)" if scale_refined else ""))
        if exponent is None:
            short = "; ".join(f"{n:,}: {how}" for n, _, rate, how in scale if not rate)
            rows.append((label, sizes,
                         short or "fewer than two sizes", f"≤ n^{GOAL_SCALE_EXPONENT}",
                         "not measured: recall not reached at every size"))
        else:
            rows.append((label, sizes,
                         f"n^{exponent:.2f}", f"≤ n^{GOAL_SCALE_EXPONENT}",
                         "met" if exponent <= GOAL_SCALE_EXPONENT
                         else f"not met: n^{exponent:.2f}"))
    return rows


@dataclasses.dataclass
class CenteredView:
    """What the goals of centred codes read from one set: its curves (None where only the
    agreement was measured) and its Agreements (None where not measured)."""

    curves: list | None = None
    agreements: list | None = None


def rates_against(peer_name, recalls, threads):
    """Figures of the fastest of our 4-bit curves against `peer_name`'s at each recall and
    thread count."""
    def figures(view):
        if view.curves is None:
            return []
        ours = [c for c in view.curves if c.family == "ours"]
        peer = next((c for c in view.curves if c.name == peer_name), None)
        found = []
        for recall in recalls:
            for t in threads:
                mine, mine_how = best_of(ours, recall, t)
                theirs, theirs_how = ((None, "left out of this run") if peer is None
                                      else rate_at(peer.points, recall, t))
                found.append(goals.Figure(f"R@10 {recall:.2f}, {t} thr", mine, theirs,
                                          peer_name, mine_how if mine is None else theirs_how))
        return found
    return figures


def best_recall(view):
    if view.curves is None:
        return []
    return [goals.Figure("4-bit, best of every nprobe and candidates",
                         max(p.recall for c in view.curves if c.family == "ours"
                             for p in c.points))]


def agreement_shares(view):
    return [goals.Figure(f"{a.bits}-bit, first {a.queries:,} queries", a.share)
            for a in view.agreements or []]


def agreement_candidates(view):
    return [goals.Figure(f"{a.bits}-bit, nprobe {a.nprobe} of {a.nlist}", a.candidates)
            for a in view.agreements or []]


E5SMALL, MINILM, SYNTHETIC = "e5small-debian", "minilm-debian", "synthetic"
IVF_GOALS = (
    *(goals.Goal(f"IVFIndex 4-bit queries/s against {peer}", (E5SMALL,),
                 goals.RatioAtLeast(target), rates_against(peer, CENTERED_RECALLS, (1,)),
                 goals.rate)
      for peer, target in (("faiss IVFPQFastScan", 1.5), ("ScaNN tree+AH+reorder", 1.0),
                           ("hnswlib", 1.0))),
    goals.Goal("IVFIndex 4-bit R@10 reached", (SYNTHETIC,), goals.AtLeast(0.90), best_recall,
               goals.recall),
    goals.Goal("IVFIndex 4-bit queries/s against faiss IVFPQFastScan", (SYNTHETIC,),
               goals.RatioAtLeast(1.5), rates_against("faiss IVFPQFastScan", (0.80,), THREADS),
               goals.rate),
    goals.Goal("Share of the exact mode's top 10 (the default's probed lists, candidates = "
               "len) the default returns", (MINILM, E5SMALL, OFF_ORIGIN_PREFIX), goals.AtLeast(0.99),
               agreement_shares, goals.recall),
    goals.Goal("Mean candidates the default re-ranks per query",
               (MINILM, E5SMALL, OFF_ORIGIN_PREFIX), goals.Reported(), agreement_candidates,
               goals.count),
)


def centered_section(results, agreements):
    """The goals of centred codes (IVF_GOALS), then the agreement of every set measured."""
    views = {data.name: CenteredView(curves=curves) for data, (curves, _) in results}
    for name, (_, found) in agreements.items():
        views.setdefault(name, CenteredView()).agreements = found
    rows = [(name, f"{cosine:.3f}", a.bits, a.nlist, a.nprobe, f"{a.candidates:.0f}",
             f"{a.share:.4f}")
            for name, (cosine, found) in agreements.items() for a in found]
    return ["## Goals of centred codes", "",
            "Ours and the peer's figures from this run; a rate is the fastest of our 4-bit "
            "curves at that recall, interpolated as below.", "",
            table(goals.HEADER, goals.goal_rows(IVF_GOALS, views), numbers=False), "",
            "### The default against the exact mode", "",
            "A fresh `IVFIndex` (nlist = round(2 √n), trained with seed 0) a bit width, "
            "searched at its defaults and with every code of the lists it probes ranked "
            f"(candidates = len), on at most the first {AGREEMENT_QUERIES} queries; the share "
            "is that of the latter's top 10 the default returns. The mean pairwise cosine is "
            "that of two base rows, over a seeded sample.", "",
            table(["set", "mean pairwise cosine", "bits", "nlist", "default nprobe",
                   "mean re-ranked", "share of the exact top 10"], rows), ""]


def set_section(data, curves, checks, plot_name):
    lines = [f"## {data.name}", "", f"{data.description}; nlist = {data.nlist} "
             f"(round(2 √n)).", "", f"![recall@10 against queries/s]({plot_name})", "",
             "### Build and memory", ""]
    rows = []
    for c in curves:
        if ", candidates " in c.name:
            continue
        rows.append((c.name, f"{c.build_seconds:.1f}", f"{c.bytes_per_vector:.1f}",
                     f"{c.centroid_bytes / 2**20:.2f}" if c.centroid_bytes else "—", c.note))
    lines += [table(["method", "build s (2 thr)", "bytes / vector", "centroids MiB", "note"],
                    rows), ""]
    lines += [f"### Rate at recall@10 {', '.join(f'{r:.2f}' for r in RATE_RECALLS)}", "",
              "Queries/s, interpolated in log(rate) between the bracketing sweep points.", ""]
    rows = []
    for c in curves:
        if c.family == "flat":
            continue
        cells = [c.name]
        for recall in RATE_RECALLS:
            for t in THREADS:
                rate, how = rate_at(c.points, recall, t)
                cells.append(fmt_rate(rate) if rate else "not reached")
        rows.append(cells)
    lines += [table(["method"] + [f"R {r:.2f}, {t} thr" for r in RATE_RECALLS for t in THREADS],
                    rows), ""]
    lines += ["### Curves", ""]
    rows = []
    for c in curves:
        for p in c.points:
            rows.append((c.name, "—" if p.knob is None else f"{c.knob} {p.knob}",
                         f"{p.recall:.3f}",
                         *(fmt_rate(p.qps[t]) + (" *" if t in p.retimed else "")
                           for t in THREADS)))
    lines += [table(["method", "knob", "recall@10", *(f"q/s {t} thr" for t in THREADS)], rows),
              "", "\\* a rate a goal rate is read from: the median of the re-timing rounds.", ""]
    flat = next(c for c in curves if c.family == "flat")
    lines += ["### Default nprobe", "",
              table(["search", "nprobe", "recall@10"],
                    [(label, v[0], f"{v[1]:.3f}") for label, v in checks.items()]
                    + [("flat Index", "—", f"{flat.points[0].recall:.3f}")]), ""]
    return lines


def scale_section(scale, scale_refined, exponent):
    if not scale:
        return []
    rows = [(f"{n:,}", nlist, fmt_rate(rate) if rate else "—",
             f"{1e6 / rate:,.1f}" if rate else "—", how) for n, nlist, rate, how in scale]
    growth = ("not measured (not every size reaches the recall)" if exponent is None else f"time per query ∝ n^{exponent:.2f} "
              "(least-squares slope of log time against log n)")
    which = (f"The 4-bit curves miss recall@10 {SCALE_RECALL:.2f} at some size, so every size "
             "takes the refined configuration's rate (vectors kept, candidates re-ranked by "
             "exact distance; the fastest of its candidate settings)." if scale_refined else
             f"The 4-bit curves reach recall@10 {SCALE_RECALL:.2f} at every size; the rate is "
             "the fastest of their candidate settings.")
    return [f"## Scale (vantorel IVFIndex, synthetic, 1 thread, R@10 {SCALE_RECALL})", "",
            which, "",
            table(["n", "nlist", "queries/s", "µs / query", "our curve, or why none"], rows), "",
            f"Growth: {growth}; √n would be n^0.50.", ""]


def machine_lines(command, other_cpu, quick):
    cpu = "unknown"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    packages = ", ".join(f"{p} {metadata.version(p)}" for p in
                         ("vantorel", "numpy", "faiss-cpu", "scann", "hnswlib", "matplotlib"))
    lines = []
    if quick:
        lines += ["> **Quick run (`--quick`)**: small sizes, every other sweep point and one "
                  "timed call a point; a placeholder for the layout, not the figures of record. The "
                  "full run is `make bench` (or the command below without `--quick`).", ""]
    lines += [f"- Date (UTC): {datetime.datetime.now(datetime.UTC):%Y-%m-%d %H:%M}",
              f"- Command: `{command}`",
              f"- CPU: {cpu}; {os.cpu_count()} logical cores",
              f"- System: {platform.platform()}, Python {platform.python_version()}",
              f"- Packages: {packages}",
              f"- Load average at the end (1, 5, 15 min): "
              + ", ".join(f"{v:.2f}" for v in os.getloadavg()),
              f"- Quiet: {other_cpu}", ""]
    return lines


HOW_TO_READ = """\
Every index is built on 2 threads with nlist = round(2 √n) (hnswlib has no
lists); each curve is a batch search of all queries at k = 10, one untimed call
then the median of the timed ones, on 1 and on 2 threads. Knobs: ours `nprobe`
(default candidates, and a third, half and twice them; and, on the same centroids, an index that
keeps the float32 vectors and re-ranks its default candidates, or a fifth, third or half of them, by
exact distance, "refine (vectors kept)"), faiss `nprobe`, ScaNN `leaves_to_search` (exact reorder
of 100), hnswlib `ef`. A rate at a recall is interpolated linearly in
log(queries/s) between the two sweep points that bracket it (a curve already
above it at its first point gives that point's rate); our rate is the fastest of
our four 4-bit candidate settings, and the refined goal rows, labelled so, the
fastest of their four. Memory per vector: our stored arrays (ids, codes, coarse
plane and norms, and the refined index's float32 vectors) over n, centroids and
list sizes apart; the peers' saved files over n, less nlist × d float32
centroids for the partitioned ones. Builds use each library's default training sample.
After a set's sweeps, every point a goal rate is read from (each curve's two
points bracketing 0.80 and 0.90) is timed again in rounds that take all of them,
every method's one after another, and keeps the median of its rounds (marked * in
the curves; a call slower than 3 s keeps its sweep rate, unmarked): a burst of
load on the host then falls on every method's rounds alike instead of on one
library's sweep.
`bench/bench_ivf.py`'s docstring describes the data and every setting."""


def write_report(out_dir, results, agreements, scale, scale_refined, exponent, command, other_cpu,
                 quick):
    lines = ["# IVFIndex against faiss, ScaNN and hnswlib", "",
             *machine_lines(command, other_cpu, quick), HOW_TO_READ, "",
             *centered_section(results, agreements),
             "## Goals", "",
             table(["goal", "set", "measured", "target", "verdict"],
                   goal_rows(results, scale, scale_refined, exponent), numbers=False), ""]
    for data, (curves, checks) in results:
        lines += set_section(data, curves, checks, f"ivf_{data.slug}.png")
    lines += scale_section(scale, scale_refined, exponent)
    (out_dir / "IVF.md").write_text("\n".join(lines))


def plot(out_dir, data, curves):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(1, len(THREADS), figsize=(6 * len(THREADS), 4.8), sharey=True)
    styles = {"ours": "-", "refined": "-", "faiss": "--", "scann": "-.", "hnswlib": ":"}
    for ax, t in zip(np.atleast_1d(axes), THREADS):
        # Our seven curves and the peers' four outnumber the default ten colours.
        ax.set_prop_cycle(color=plt.cm.tab20.colors)
        for c in curves:
            recalls = [p.recall for p in c.points]
            rates = [p.qps[t] for p in c.points]
            if c.family == "flat":
                ax.plot(recalls, rates, "k*", markersize=11, label=c.name)
            else:
                ax.plot(recalls, rates, styles[c.family],
                        marker="s" if c.family == "refined" else "o", markersize=3.5,
                        linewidth=2.2 if c.family in ("ours", "refined") else 1.4,
                        label=c.name)
        for recall in RATE_RECALLS:
            ax.axvline(recall, color="grey", linewidth=0.6)
        ax.set_yscale("log")
        ax.set_xlabel("recall@10")
        ax.set_title(f"{data.name}, n = {data.n:,}, {t} thread{'s' * (t > 1)}")
        ax.grid(True, which="both", alpha=0.3)
    np.atleast_1d(axes)[0].set_ylabel("queries / s (batch)")
    np.atleast_1d(axes)[0].legend(fontsize=7.5, loc="lower left")
    fig.tight_layout()
    fig.savefig(out_dir / f"ivf_{data.slug}.png", dpi=110)
    plt.close(fig)


# -- driver ------------------------------------------------------------------

@dataclasses.dataclass
class Config:
    repeats: int
    thin: bool
    skip: tuple
    retime_rounds: int

    def knobs(self, values):
        return values[::2] if self.thin else values


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true",
                   help="smoke run: 100,000 synthetic vectors, 200 queries, scale at "
                        "50,000/100,000/200,000, every other sweep point, one timed call")
    p.add_argument("--synthetic-base", type=int, help="synthetic vectors (1,000,000)")
    p.add_argument("--queries", type=int, help="queries of both sets (1,000)")
    p.add_argument("--scale", type=int, nargs="*",
                   help="synthetic sizes of the scale section (250,000 1,000,000 4,000,000)")
    p.add_argument("--real", type=Path, nargs="*", default=[ROOT / path for path in REAL_SETS[:2]],
                   help="directories of the real sets, each skipped with a line when missing "
                        "(minilm-debian and e5small-debian)")
    p.add_argument("--real-base", type=int,
                   help="use only the first rows of each real base (neighbours computed here)")
    p.add_argument("--offset-dims", type=int, nargs="*", default=list(OFF_ORIGIN_DIMS),
                   help="dims of the off-origin synthetic sets whose default is weighed "
                        "against the exact mode (128 768 1536)")
    p.add_argument("--offset-base", type=int,
                   help=f"vectors of each off-origin set ({DEFAULT_BASE:,}; --quick: 20,000)")
    p.add_argument("--repeats", type=int, help="timed calls per point after the first (3)")
    p.add_argument("--retime-rounds", type=int,
                   help=f"rounds re-timing the goal points ({RETIME_ROUNDS}; --quick: 1)")
    p.add_argument("--skip", nargs="*", default=(), choices=("faiss", "scann", "hnswlib"),
                   help="peers left out")
    p.add_argument("--out", type=Path, default=ROOT / "bench/results")
    p.add_argument("--cache", type=Path, default=ROOT / "bench/.cache")
    args = p.parse_args(argv)
    quick = args.quick
    args.synthetic_base = args.synthetic_base or (100_000 if quick else 1_000_000)
    args.queries = args.queries or (200 if quick else 1000)
    args.offset_base = args.offset_base or (20_000 if quick else DEFAULT_BASE)
    if args.scale is None:
        args.scale = [50_000, 100_000, 200_000] if quick else [250_000, 1_000_000, 4_000_000]
    args.repeats = (1 if quick else 3) if args.repeats is None else args.repeats
    if args.retime_rounds is None:
        args.retime_rounds = 1 if quick else RETIME_ROUNDS
    if args.retime_rounds < 0:
        p.error("--retime-rounds must be at least 0")
    return args


def main(argv=None):
    args = parse_args(argv)
    config = Config(repeats=args.repeats, thin=args.quick, skip=tuple(args.skip),
                    retime_rounds=args.retime_rounds)
    args.out.mkdir(parents=True, exist_ok=True)
    command = shlex.join([os.path.relpath(sys.executable), "bench/bench_ivf.py",
                          *sys.argv[1:]] if argv is None else ["bench/bench_ivf.py", *argv])
    mixture = Mixture()

    def log(message):
        print(message, flush=True)

    started = time.perf_counter()
    results, agreements = [], {}
    with OtherProcessesCpu() as other:
        for load in real_sets(args.real, args.real_base, args.queries, args.cache):
            real = load()
            results.append((real, compare_on(real, config, log)))
            log(f"{real.name}: the default against the exact mode")
            agreements[real.name] = (mean_pairwise_cosine(real.base),
                                     exact_mode_agreement(real.base, real.queries, log))
            real.release()
        agreements.update(off_origin_agreements(args.offset_dims, args.offset_base,
                                                args.queries, args.cache, log))
        synthetic = synthetic_set(mixture, args.synthetic_base, args.queries, args.cache)
        results.append((synthetic, compare_on(synthetic, config, log)))
        synthetic.release()
        for data, (curves, _) in results:
            plot(args.out, data, curves)
        scale, scale_refined = scale_points(mixture, args.scale, args.queries, config,
                                            args.cache, (synthetic, results[-1][1][0]), log)
    exponent = growth_exponent(scale)
    write_report(args.out, results, agreements, scale, scale_refined, exponent, command,
                 other.summary(), args.quick)
    log(f"wrote {args.out / 'IVF.md'} and its plots in {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
