"""The search options of `vantorel.Index`: the "ip" and "cosine" metrics and `allow` filters.

    .venv/bin/python bench/bench_query_options.py [--quick] [--out DIR] [--cache DIR]

Run by `make bench` after bench_ivf.py (`make bench OPTIONS_ARGS=--quick` for a
smoke run). Writes `QUERY_OPTIONS.md` to `bench/results/`: the machine, the
goal table (each goal, the figure measured in this run, its target and
whether it is met), then the tables the figures come from.

Data sets
---------
- minilm-debian (`../shared/data/minilm-debian`): 49,379 real 384-d sentence
  embeddings (norms about 1) and their 1,000 queries, float16 widened to
  float32.
- minilm-debian, norms 0.5-2.0: the same rows rescaled so that inner
  products no longer order like distances:
      rng = np.random.default_rng(RESCALE_SEED)   # RESCALE_SEED = 20261217
      base *= rng.uniform(0.5, 2.0, n)[:, None] / norm(base, axis=1)[:, None]
  The queries are left as they are (norms about 1).
- synthetic d=128: 200,000 x 128 vectors and 1,000 queries from the seeded
  embedding-like mixture of `compare/datasets.py` (seed 0, log-normal norms),
  the set `python -m bench.compare.run` draws; both read it from the same
  `bench/.cache/` entry.

Exact answers: l2 by `compare.exact.exact_neighbours`, cached under
`bench/.cache/` (the real set's shipped top 10 when its whole base is used);
inner product by `exact_inner_product_top_k` (a float32 product shortlists
4 k rows per query, ranked again in float64, ties to the lower row); cosine
as inner product of the rows and queries scaled to unit norm; the exact top
10 among allowed ids by `exact_allowed_top_k` (l2 brute force over the
allowed rows alone).

Methods (k = 10, 4 bits, default candidates unless said)
---------------------------------------------------------
- vantorel `Index(dim, 4, num_threads=t, metric=m)` for m in "l2", "ip",
  "cosine"; one index per thread count t (1 and 2), filled with the same rows.
- faiss 1.13.2 `IndexPQFastScan(d, M=d, nbits=4)`, with `METRIC_INNER_PRODUCT`
  for the metric goals and L2 for the filter tables (trained on one thread,
  searched on t via `faiss.omp_set_num_threads`). It refuses
  `SearchParameters(sel=IDSelectorBatch(ids))` ("search params not supported
  for this index"); the report records the refusal, and faiss
  `IndexScalarQuantizer(QT_4bit)` (also 4 bits a coordinate, and it honours
  the selector) stands in as the filtered faiss row.

Every rate is a batch search of all queries, in queries/s: one untimed call
(its result gives the recall), then the median of 5, 3 or 1 timed calls, as
many as fit in `--budget` seconds by the untimed call's time
(`compare.benchmark.budgeted_run`); a pause of `SETTLE_SECONDS` comes before
each method so that idle OpenMP workers of the last one stop spinning.
Single-query rates loop over the first `SINGLE_QUERIES` queries one call each
(m = 1), timed the same way.

Goals and how each figure is computed
-------------------------------------
1. Metric rates, on minilm-debian with norms 0.5-2.0 and on synthetic d=128,
   on 1 and 2 threads: q/s of "ip" and of "cosine" over q/s of "l2" (target
   >= 0.95), and over faiss IndexPQFastScan IP's q/s (target >= 1.5).  The
   four methods take turns, `METRIC_ROUNDS` rounds, and each rate is the
   median of its rounds.
2. Recall@10 against NumPy's exact inner-product top 10, on minilm-debian
   with norms 0.5-2.0: ours ("ip", default candidates) >= the faiss IP
   index's, and >= our full scan's (`candidates=len(index)`, every estimate
   ranked) less 0.005. How the estimate's error grows with ‖q‖‖x‖: the rows
   are split at the quartiles of their norms, and for each quartile the
   report gives the share of the exact top 10 that lies in it, the recall of
   those neighbours, and the RMS error of the estimated inner product over
   every (query, row) pair of `ERROR_QUERIES` queries (from a full scan with
   k = n), alone and over the mean ‖q‖‖x‖. The goal table also sets recall@10
   of "ip" on the rescaled rows beside "l2" on the original rows.
3. Filters (l2), on minilm-debian and synthetic d=128: `allow` holds the
   first round(f n) ids (at least 10) of one seeded permutation of the ids
   (`ALLOW_SEED`; so every smaller subset lies in each larger one), f in
   `FRACTIONS`.
   Batch q/s at f = 1 % over the unfiltered q/s (target >= 10) and at 50 %
   (>= 0.8), on 1 and 2 threads; recall@10 against the exact top 10 among
   the allowed ids at 1 % and 50 % no more than 0.005 below the unfiltered
   recall@10 (against the unfiltered exact top 10). The sweep over every f
   gives batch and single-query q/s, to show where the engine switches from
   scanning with a mask to copying the allowed codes out.
   Beside it, vantorel `IVFIndex(dim, nlist = round(2 sqrt(n)), 4 bits)` at
   its default nprobe (`default_nprobe()`) under the same filters: it scans a
   selective filter's allowed rows directly and applies a laxer one inside
   its probed lists. At each f the flat Index and the IVFIndex take
   `FILTER_ROUNDS` turns, each rate timed on a share of the budget, and each
   keeps the median of its turns; the report gives the IVFIndex's rates over
   the flat Index's and, at the fractions faiss is measured, over faiss SQ
   4-bit's filtered rate (measured once, after).

Duration: about 10 minutes on two quiet cores for the full run (estimated
from `--quick` and from timing its slow parts at full size), over 2 of them
faiss's 4-bit scalar quantizer, whose every call takes 8 to 12 s on one
thread; under 1 GB of memory. `--quick` (the first 10,000 rows of the real
set and 10,000 synthetic rows, 100 queries each, 1 s a rate) takes about a
minute.
"""

import argparse
import dataclasses
import os
import shlex
import sys
import time
import warnings
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:  # run as a script: bench/ is on the path, the project root is not
    sys.path.insert(0, str(ROOT))

import vantorel  # noqa: E402
from bench.common import OtherProcessesCpu  # noqa: E402
from bench.compare.benchmark import budgeted_run, recall_at  # noqa: E402
from bench.compare.datasets import real_arrays, synthetic_arrays  # noqa: E402
from bench.compare.exact import (  # noqa: E402
    exact_neighbours, ground_truth, nearest_sorted, query_blocks)
from bench.compare.report import (  # noqa: E402
    GoalRow, describe, markdown, misses, number, verdict)
from bench.compare.settings import (  # noqa: E402
    DEFAULT_BASE, INDEX_QUERIES, MEASURE_BUDGET_SECONDS, QUICK_BASE, QUICK_QUERIES, REAL_SET,
    SETTLE_SECONDS, Setting)

K = 10
BITS = 4
THREADS = (1, 2)
METRICS = ("l2", "ip", "cosine")
SYNTHETIC_DIM, SYNTHETIC_SEED = 128, 0
RESCALE_SEED = 20261217
# Turns each metric method takes in metric_rows (the median is kept).
METRIC_ROUNDS = 3
# Turns the flat Index and the IVFIndex take at each allowed fraction in filter_sweep.
FILTER_ROUNDS = 3
NORM_RANGE = (0.5, 2.0)
ALLOW_SEED = 11
FRACTIONS = (0.001, 0.01, 0.05, 0.2, 0.5, 0.9, 1.0)
SINGLE_QUERIES = 200
ERROR_QUERIES = 32
SHORTLIST_FACTOR = 4  # rows per query the float32 product keeps for the float64 ranking

METRIC_TARGET = 0.95  # "ip" and "cosine" q/s over "l2"
FAISS_TARGET = 1.5  # "ip" and "cosine" q/s over faiss PQFastScan IP
RECALL_GAP = 0.005  # default candidates below the full scan; filtered below unfiltered
FILTER_TARGETS = {0.01: (10.0, "≥ 10×"), 0.5: (0.8, "≥ 0.8×")}  # q/s over unfiltered

FAISS_IP = "faiss PQFastScan M=d IP"
FAISS_SQ = "faiss SQ QT_4bit L2"
IVF = "vantorel IVFIndex"


def ours(metric):
    return f'vantorel "{metric}"'


# -- data and exact answers --------------------------------------------------

@dataclasses.dataclass
class DataSet:
    name: str
    base: np.ndarray
    queries: np.ndarray
    description: str


def rescaled(base, seed=RESCALE_SEED, norms=NORM_RANGE):
    """A copy of the rows with norms drawn uniformly from `norms` (seeded); directions kept."""
    rng = np.random.default_rng(seed)
    scale = rng.uniform(*norms, len(base)) / np.linalg.norm(base, axis=1)
    return (base * scale[:, None]).astype(np.float32)


def unit_rows(x):
    return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)


def exact_inner_product_top_k(base, queries, k=K):
    """Rows of the k largest inner products with each query, largest first, ties to the
    lower row: a float32 product keeps SHORTLIST_FACTOR * k rows a query, which are ranked
    again by inner products in float64."""
    keep = min(len(base), SHORTLIST_FACTOR * k)
    found = []
    for block in query_blocks(queries):
        products = block @ base.T
        np.negative(products, out=products)
        shortlist = nearest_sorted(products, keep)
        exact = np.einsum("qcd,qd->qc", base[shortlist].astype(np.float64),
                          block.astype(np.float64))
        order = np.lexsort((shortlist, -exact))[:, :k]
        found.append(np.take_along_axis(shortlist, order, axis=1))
    return np.concatenate(found)


def exact_allowed_top_k(base, queries, allowed, k=K):
    """Rows of the k nearest (l2) among the `allowed` rows, nearest first, ties to the
    lower row; fewer columns when fewer rows are allowed."""
    allowed = np.unique(allowed)
    return allowed[exact_neighbours(base[allowed], queries, k)]


def allowed_ids(n, fraction, seed=ALLOW_SEED):
    """The first round(fraction n) ids (at least K, at most n) of one seeded permutation of
    range(n), sorted: a smaller fraction's ids are among a larger one's."""
    count = min(n, max(K, round(fraction * n)))
    return np.sort(np.random.default_rng(seed).permutation(n)[:count])


def real_set(args):
    base, queries, shipped = real_arrays(args.real, args.real_base, args.queries)
    truth = shipped if shipped is not None else ground_truth(base, queries, args.cache)
    return DataSet("minilm-debian", base, queries,
                   f"{len(base):,} x {base.shape[1]} real MiniLM embeddings, "
                   f"{len(queries):,} queries"), truth


def synthetic_set(args):
    setting = Setting(f"synthetic d={SYNTHETIC_DIM}", SYNTHETIC_DIM, args.synthetic_base,
                      args.queries, 0)
    base, queries = synthetic_arrays(setting, SYNTHETIC_SEED, args.cache)
    data = DataSet(setting.name, base, queries,
                   f"{len(base):,} x {SYNTHETIC_DIM} embedding-like vectors of "
                   f"compare/datasets.py (seed {SYNTHETIC_SEED}), {len(queries):,} queries")
    return data, ground_truth(base, queries, args.cache)


# -- methods -----------------------------------------------------------------

@dataclasses.dataclass
class Row:
    """One method's figures on one set: q/s by thread count, recall@10 of its first call."""

    method: str
    qps: dict
    recall: float | None
    found: np.ndarray | None = None  # ids of the 1-thread warm-up call
    single: dict | None = None  # q/s one query a call, by thread count
    note: str = ""


def settle():
    time.sleep(SETTLE_SECONDS)


def batch_rate(search, count, budget):
    """(queries/s of `search`, the result of its untimed call)."""
    seconds, result = budgeted_run(search, budget)
    return count / seconds, result


def our_index(base, threads, metric="l2"):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vantorel.PaddingWarning)  # dim 384 pads to 512
        index = vantorel.Index(base.shape[1], BITS, num_threads=threads, metric=metric)
    index.add(base)
    return index


def our_ivf(base, threads):
    """IVFIndex of nlist = round(2 sqrt(n)) lists (bench_ivf.py's), trained and filled."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vantorel.PaddingWarning)
        index = vantorel.IVFIndex(base.shape[1], max(1, round(2 * np.sqrt(len(base)))), BITS,
                                  num_threads=threads)
    index.add(base)
    return index


def faiss_fast_scan(base, inner_product):
    """faiss IndexPQFastScan, M = d, 4 bits, trained (on one thread) and filled."""
    import faiss

    from bench.compare.peers import FaissIndex
    metric = faiss.METRIC_INNER_PRODUCT if inner_product else faiss.METRIC_L2
    peer = FaissIndex(FAISS_IP if inner_product else "faiss PQFastScan M=d L2",
                      faiss.IndexPQFastScan(base.shape[1], base.shape[1], 4, metric))
    peer.prepare(base)
    return peer


def faiss_sq4(base):
    import faiss

    from bench.compare.peers import FaissIndex
    peer = FaissIndex(FAISS_SQ,
                      faiss.IndexScalarQuantizer(base.shape[1], faiss.ScalarQuantizer.QT_4bit))
    peer.prepare(base)
    return peer


def faiss_filtered(peer, queries, allowed):
    import faiss
    params = faiss.SearchParameters(sel=faiss.IDSelectorBatch(allowed))
    return peer.index.search(queries, K, params=params)[1]


def measure(method, search, truth, count, budget, single=None):
    """A Row of `search(threads)` on each thread count, and of `single(threads)` (a loop
    over SINGLE_QUERIES queries, one a call) when given; the recall is of the first call
    on 1 thread."""
    qps, single_qps, found = {}, {}, None
    for threads in THREADS:
        settle()
        qps[threads], result = batch_rate(lambda: search(threads), count, budget)
        found = result if found is None else found
        if single is not None:
            single_qps[threads], _ = batch_rate(lambda: single(threads), single.count, budget)
    return Row(method, qps, recall_at(found, truth, K), found, single_qps or None)


def named(rows, method):
    return next(row for row in rows if row.method == method)


def median_row(measured):
    """The first of one method's Rows, its rates the medians of all of them."""
    def medians(rates):
        return {t: float(np.median([r[t] for r in rates])) for t in THREADS}
    singles = [row.single for row in measured]
    return dataclasses.replace(measured[0], qps=medians([row.qps for row in measured]),
                               single=medians(singles) if singles[0] else None)


def rate_list(qps):
    """'1,234, 2,345' for the progress lines: q/s by thread count."""
    return ", ".join(f"{rate:,.0f}" for rate in qps.values())


# -- 1 and 2: metrics --------------------------------------------------------

def metric_rows(data, truths, budget, log):
    """Our three metrics and faiss PQFastScan IP, on 1 and 2 threads.  The methods take
    turns, METRIC_ROUNDS rounds of each in the same order, and each keeps the median of
    its rounds: the goals are ratios of methods a few percent apart, and a machine's
    speed drifts more than that over the minute one method would take alone."""
    searches = {}
    for metric in METRICS:
        indexes = {t: our_index(data.base, t, metric) for t in THREADS}
        searches[ours(metric)] = (lambda t, i=indexes: i[t].search(data.queries, K)[1],
                                  truths[metric])
    peer = faiss_fast_scan(data.base, inner_product=True)

    def peer_search(threads):
        peer.use_threads(threads)
        return peer.search(data.queries, K)

    searches[peer.name] = (peer_search, truths["ip"])
    rounds = {name: [] for name in searches}
    for _ in range(METRIC_ROUNDS):
        for name, (search, truth) in searches.items():
            rounds[name].append(measure(name, search, truth, len(data.queries), budget))
    rows = [median_row(measured) for measured in rounds.values()]
    for row in rows:
        log(f"  {data.name} {row.method}: {rate_list(row.qps)} q/s")
    return rows


@dataclasses.dataclass
class NormStudy:
    full_scan_recall: float  # ours "ip", candidates = n
    l2_original: tuple  # recall@10 of "l2" on the original rows: (default, full scan)
    quartiles: list  # per norm quartile: (low, high, share, recall by method, rms, relative)


def norm_study(original, l2_truth, scaled, ip_truth, rows, log):
    """Recall of "ip" at a full scan, of "l2" on the original rows, and per norm quartile of
    the rescaled rows: who finds the exact neighbours there, and the estimate's RMS error."""
    n = len(scaled.base)
    index = our_index(scaled.base, max(THREADS), "ip")
    full = index.search(scaled.queries, K, candidates=n)[1]
    l2_index = our_index(original.base, max(THREADS), "l2")
    l2 = tuple(recall_at(l2_index.search(original.queries, K, candidates=c)[1], l2_truth, K)
               for c in (None, n))
    sample = scaled.queries[:ERROR_QUERIES]
    estimates, ids = index.search(sample, n, candidates=n)
    exact = np.take_along_axis(sample.astype(np.float64) @ scaled.base.T.astype(np.float64),
                               ids, axis=1)
    errors = estimates - exact
    norms = np.linalg.norm(scaled.base, axis=1)
    scales = np.linalg.norm(sample, axis=1)[:, None] * norms[ids]
    edges = np.quantile(norms, [0.25, 0.5, 0.75])
    truth_quartile = np.searchsorted(edges, norms[ip_truth[:, :K]], side="right")
    pair_quartile = np.searchsorted(edges, norms[ids], side="right")
    found = {"vantorel, default": named(rows, ours("ip")).found, "vantorel, full scan": full,
             FAISS_IP: named(rows, FAISS_IP).found}
    bounds = np.concatenate([[norms.min()], edges, [norms.max()]])
    quartiles = []
    for q in range(4):
        in_q = truth_quartile == q
        recalls = {name: float(hits[in_q].mean()) if in_q.any() else None
                   for name, hits in ((name, (ip_truth[:, :K, None] == f[:, None, :K]).any(2))
                                      for name, f in found.items())}
        pairs = pair_quartile == q
        rms = float(np.sqrt(np.mean(errors[pairs] ** 2)))
        quartiles.append((bounds[q], bounds[q + 1], float(in_q.mean()), recalls, rms,
                          rms / float(scales[pairs].mean())))
    log(f"  norm study: full scan {recall_at(full, ip_truth, K):.3f}, l2 original "
        f"{l2[0]:.3f} / {l2[1]:.3f}")
    return NormStudy(recall_at(full, ip_truth, K), l2, quartiles)


# -- 3: filters --------------------------------------------------------------

@dataclasses.dataclass
class FilterPoint:
    label: str
    allowed: int
    row: Row
    ivf: Row


def filter_sweep(data, truth, budget, log):
    """Our Index and IVFIndex unfiltered, then at every fraction of FRACTIONS: batch and
    single-query q/s, the two taking FILTER_ROUNDS turns (medians kept)."""
    methods = {"vantorel": {t: our_index(data.base, t) for t in THREADS},
               IVF: {t: our_ivf(data.base, t) for t in THREADS}}
    queries, single = data.queries, data.queries[:SINGLE_QUERIES]

    def one_by_one(indexes, allow):
        def run(threads):
            for query in single:
                indexes[threads].search(query, K, allow=allow)
        run.count = len(single)
        return run

    def point(label, allow, point_truth):
        rounds = {name: [] for name in methods}
        for _ in range(FILTER_ROUNDS):
            for name, indexes in methods.items():
                rounds[name].append(measure(
                    name, lambda t, i=indexes: i[t].search(queries, K, allow=allow)[1],
                    point_truth, len(queries), budget / FILTER_ROUNDS, one_by_one(indexes, allow)))
        flat, ivf = (median_row(rounds[name]) for name in methods)
        log(f"  {data.name} allow {label}: batch {rate_list(flat.qps)} q/s, single "
            f"{rate_list(flat.single)} q/s, R@10 {flat.recall:.3f}; {IVF} batch "
            f"{rate_list(ivf.qps)}, single {rate_list(ivf.single)}, R@10 {ivf.recall:.3f}")
        return FilterPoint(label, len(data.base) if allow is None else len(allow), flat, ivf)

    points = [point("none (unfiltered)", None, truth)]
    for fraction in FRACTIONS:
        allow = allowed_ids(len(data.base), fraction)
        points.append(point(f"{100 * fraction:g} %", allow,
                            exact_allowed_top_k(data.base, queries, allow)))
    return points


def faiss_filter_rows(data, truth, budget, log):
    """faiss PQFastScan L2 (unfiltered; its filtered search is tried and refused) and
    faiss SQ 4-bit, unfiltered and at the goal fractions."""
    rows = []
    queries = data.queries
    for peer in (faiss_fast_scan(data.base, inner_product=False), faiss_sq4(data.base)):
        def search(threads, allow=None, peer=peer):
            peer.use_threads(threads)
            return peer.search(queries, K) if allow is None else faiss_filtered(peer, queries,
                                                                                 allow)
        rows.append(("none (unfiltered)",
                     measure(peer.name, search, truth, len(queries), budget)))
        for fraction in FILTER_TARGETS:
            allow = allowed_ids(len(data.base), fraction)
            label = f"{100 * fraction:g} %"
            try:
                faiss_filtered(peer, queries[:1], allow)
            except RuntimeError as error:
                reason = str(error).rsplit("failed: ", 1)[-1].strip()
                rows.append((label, Row(peer.name, {}, None, note=f"refused: {reason}")))
                continue
            rows.append((label, measure(peer.name, lambda t, a=allow: search(t, a),
                                        exact_allowed_top_k(data.base, queries, allow),
                                        len(queries), budget)))
        log(f"  {data.name} {peer.name}: " + "; ".join(
            f"{label} {rate_list(row.qps) or row.note}" for label, row in rows
            if row.method == peer.name))
        peer.release()
    return rows


# -- report ------------------------------------------------------------------

def signed(difference):
    """'+0.012', '-0.004'; a difference that rounds to nothing is '+0.000'."""
    return f"{round(difference, 3) + 0.0:+.3f}"


def per_thread(ratios):
    return ", ".join(f"{ratios[t]:.2f}× on {t} thr" for t in THREADS)


def ratio_goal(goal, set_name, mine, theirs, target, target_text):
    ratios = {t: mine[t] / theirs[t] for t in THREADS}
    return GoalRow(goal, set_name, per_thread(ratios), target_text,
                   verdict(misses(ratios, target)))


def metric_goals(set_name, rows):
    l2, peer = named(rows, ours("l2")), named(rows, FAISS_IP)
    goals = []
    for metric in ("ip", "cosine"):
        mine = named(rows, ours(metric)).qps
        goals.append(ratio_goal(f'"{metric}" q/s over "l2"', set_name, mine, l2.qps,
                                METRIC_TARGET, f"≥ {METRIC_TARGET}×"))
        goals.append(ratio_goal(f'"{metric}" q/s over {peer.method}', set_name, mine, peer.qps,
                                FAISS_TARGET, f"≥ {FAISS_TARGET}×"))
    return goals


def recall_goals(set_name, rows, study):
    mine, peer = named(rows, ours("ip")), named(rows, FAISS_IP)
    gap = study.full_scan_recall - mine.recall
    top, bottom = study.quartiles[-1], study.quartiles[0]
    return [
        GoalRow(f'recall@10 of "ip" vs {peer.method}', set_name,
                f"{mine.recall:.3f} vs {peer.recall:.3f}", "≥ peer",
                "met" if mine.recall >= peer.recall else
                f"not met: {signed(mine.recall - peer.recall)}"),
        GoalRow('recall@10 of "ip" at default candidates vs full scan', set_name,
                f"{mine.recall:.3f} vs {study.full_scan_recall:.3f} ({signed(-gap)})",
                f"within {RECALL_GAP}",
                "met" if gap <= RECALL_GAP else f"not met: {signed(-gap)}"),
        GoalRow("the estimate's error grows with ‖q‖‖x‖", set_name,
                f'R@10 "ip" here {mine.recall:.3f} (full scan {study.full_scan_recall:.3f}) vs '
                f'"l2" on the original rows {study.l2_original[0]:.3f} '
                f"({study.l2_original[1]:.3f}); RMS error {top[4]:.4f} in the top norm "
                f"quartile vs {bottom[4]:.4f} in the bottom ({top[4] / bottom[4]:.2f}×; "
                f"{top[5]:.4f} vs {bottom[5]:.4f} of ‖q‖‖x‖)", "reported", "reported"),
    ]


def filter_goals(set_name, points):
    unfiltered = points[0].row
    by_label = {p.label: p.row for p in points}
    goals = []
    for fraction, (target, text) in FILTER_TARGETS.items():
        label = f"{100 * fraction:g} %"
        goals.append(ratio_goal(f"q/s with {label} allowed over unfiltered", set_name,
                                by_label[label].qps, unfiltered.qps, target, text))
    for fraction in FILTER_TARGETS:
        label = f"{100 * fraction:g} %"
        recall = by_label[label].recall
        drop = unfiltered.recall - recall
        goals.append(GoalRow(f"recall@10 with {label} allowed vs unfiltered", set_name,
                             f"{recall:.3f} vs {unfiltered.recall:.3f} ({signed(-drop)})",
                             f"within {RECALL_GAP}",
                             "met" if drop <= RECALL_GAP else f"not met: {signed(-drop)}"))
    return goals


def rates(values):
    return [number(values[t]) if values and t in values else "—" for t in THREADS]


def metric_table(rows):
    return markdown(["method", *(f"q/s {t} thr" for t in THREADS), "recall@10"],
                    [[row.method, *rates(row.qps), f"{row.recall:.3f}"] for row in rows])


def norm_table(study):
    names = list(study.quartiles[0][3])
    header = ["norm quartile", "norms", "share of exact top 10",
              *(f"recall: {name}" for name in names), "RMS error",
              "RMS error / mean ‖q‖‖x‖"]
    body = []
    for q, (low, high, share, recalls, rms, relative) in enumerate(study.quartiles):
        body.append([str(q + 1), f"{low:.2f}–{high:.2f}", f"{share:.3f}",
                     *(f"{recalls[name]:.3f}" if recalls[name] is not None else "—"
                       for name in names), f"{rms:.4f}", f"{relative:.4f}"])
    return markdown(header, body)


def sweep_table(points):
    header = ["allowed", "ids", *(f"batch q/s {t} thr" for t in THREADS),
              *(f"single q/s {t} thr" for t in THREADS), "recall@10"]
    return markdown(header, [[p.label, f"{p.allowed:,}", *rates(p.row.qps),
                              *rates(p.row.single), f"{p.row.recall:.3f}"] for p in points])


def ivf_filter_table(points, peers):
    """The IVFIndex at each fraction: its rates, over the flat Index's and, where faiss SQ
    4-bit was measured filtered, over its rate; its recall beside the flat Index's."""
    sq = {label: row for label, row in peers if row.method == FAISS_SQ and row.qps}

    def over(mine, theirs):
        return [f"{mine[t] / theirs[t]:.2f}×" if theirs and t in theirs else "—"
                for t in THREADS]

    header = ["allowed", "ids", *(f"batch q/s {t} thr" for t in THREADS),
              *(f"batch over Index {t} thr" for t in THREADS),
              *(f"single q/s {t} thr" for t in THREADS),
              *(f"single over Index {t} thr" for t in THREADS),
              *(f"batch over {FAISS_SQ} {t} thr" for t in THREADS),
              "recall@10", "Index recall@10"]
    return markdown(header, [
        [p.label, f"{p.allowed:,}", *rates(p.ivf.qps), *over(p.ivf.qps, p.row.qps),
         *rates(p.ivf.single), *over(p.ivf.single, p.row.single),
         *over(p.ivf.qps, sq[p.label].qps if p.label in sq else None),
         f"{p.ivf.recall:.3f}", f"{p.row.recall:.3f}"] for p in points])


def faiss_filter_table(rows):
    header = ["method", "allowed", *(f"q/s {t} thr" for t in THREADS), "recall@10", "note"]
    return markdown(header, [[row.method, label, *rates(row.qps),
                              "—" if row.recall is None else f"{row.recall:.3f}", row.note]
                             for label, row in rows])


HOW_TO_READ = f"""\
k = {K}, {BITS}-bit codes, default candidates unless said. Each rate is a batch
search of all queries: one untimed call (its result gives the recall), then
the median of 5, 3 or 1 timed calls as fit in the time budget, after a
{SETTLE_SECONDS} s pause. Single-query rates loop over the first
{SINGLE_QUERIES} queries (all, when fewer), one call each. Our thread count is the Index's
`num_threads`; faiss's is `faiss.omp_set_num_threads`. Recall@10 is against the
exact top 10 of the metric searched (inner product: float64 ranking; filtered
rows: the exact l2 top 10 among the allowed ids). Allowed ids are the first
round(f n) (at least {K}) of one seeded permutation. The rescaled set draws
every row's norm uniformly from {NORM_RANGE[0]}–{NORM_RANGE[1]} (seed {RESCALE_SEED}),
queries unchanged. `bench/bench_query_options.py`'s docstring describes every
setting."""


def write_report(path, facts, goals, sections, quick):
    lines = ["# Query options: metrics and allow-lists", ""]
    if quick:
        lines += ["> **Quick run (`--quick`)**: small sets and short timings; a check of the "
                  "layout, not figures to judge the goals by.", ""]
    lines += [f"- {label}: {value}" for label, value in facts] + ["", HOW_TO_READ, "",
                                                                   "## Goals", ""]
    lines += [markdown(["goal", "set", "measured", "target", "verdict"],
                       [[g.goal, g.setting, g.measured, g.target, g.verdict] for g in goals]), ""]
    lines += sections
    path.write_text("\n".join(lines) + "\n")


# -- driver ------------------------------------------------------------------

def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true",
                   help=f"smoke run: {QUICK_BASE:,} rows of each set, {QUICK_QUERIES} queries, "
                        "1 s a rate")
    p.add_argument("--real", type=Path, default=ROOT / REAL_SET,
                   help="directory of the minilm-debian set")
    p.add_argument("--real-base", type=int, help="first rows of the real set (all of them)")
    p.add_argument("--synthetic-base", type=int, help=f"synthetic rows ({DEFAULT_BASE:,})")
    p.add_argument("--queries", type=int, help=f"queries of each set ({INDEX_QUERIES:,})")
    p.add_argument("--budget", type=float,
                   help=f"seconds of timed calls a rate aims at ({MEASURE_BUDGET_SECONDS:g})")
    p.add_argument("--out", type=Path, default=ROOT / "bench/results")
    p.add_argument("--cache", type=Path, default=ROOT / "bench/.cache")
    args = p.parse_args(argv)
    quick = args.quick
    args.real_base = args.real_base or (QUICK_BASE if quick else 10**9)
    args.synthetic_base = args.synthetic_base or (QUICK_BASE if quick else DEFAULT_BASE)
    args.queries = args.queries or (QUICK_QUERIES if quick else INDEX_QUERIES)
    args.budget = args.budget or (1.0 if quick else MEASURE_BUDGET_SECONDS)
    return args


def run_facts(command, other_cpu):
    facts = [(label, command if label == "Command" else value)
             for label, value in describe(max(THREADS)) if label != "Threads"]
    return facts + [("Threads", "every method on 1 and on 2"), ("Quiet", other_cpu)]


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    args.out.mkdir(parents=True, exist_ok=True)
    command = shlex.join([os.path.relpath(sys.executable), "bench/bench_query_options.py",
                          *(sys.argv[1:] if argv is None else argv)])

    def log(message):
        print(message, flush=True)

    started = time.perf_counter()
    goals, sections = [], []
    with OtherProcessesCpu() as other:
        real, real_truth = real_set(args)
        scaled = DataSet("minilm-debian, norms 0.5–2.0", rescaled(real.base), real.queries,
                         real.description + ", rows rescaled")
        synthetic, synthetic_truth = synthetic_set(args)
        log("exact answers")
        truths = {}
        for data, l2 in ((scaled, None), (synthetic, synthetic_truth)):
            truths[data.name] = {
                "l2": l2 if l2 is not None else ground_truth(data.base, data.queries, args.cache),
                "ip": exact_inner_product_top_k(data.base, data.queries),
                "cosine": exact_inner_product_top_k(unit_rows(data.base),
                                                    unit_rows(data.queries))}
        for data in (scaled, synthetic):
            log(f"metrics on {data.name}")
            rows = metric_rows(data, truths[data.name], args.budget, log)
            goals += metric_goals(data.name, rows)
            sections += [f"## Metrics on {data.name}", "", f"{data.description}.", "",
                         metric_table(rows), ""]
            if data is scaled:
                log("norm study")
                study = norm_study(real, real_truth, scaled, truths[data.name]["ip"], rows, log)
                goals += recall_goals(data.name, rows, study)
                sections += [
                    f"### Inner product by norm, {data.name}", "",
                    f'Recall@10 of "ip": {named(rows, ours("ip")).recall:.3f} at the default '
                    f"candidates, {study.full_scan_recall:.3f} at a full scan, "
                    f"{named(rows, FAISS_IP).recall:.3f} for {FAISS_IP}; "
                    f'"l2" on the original rows (norms about 1): '
                    f"{study.l2_original[0]:.3f} and {study.l2_original[1]:.3f}.", "",
                    "Rows split at the quartiles of their norms: the share of the exact top "
                    "10 in each, the recall of those neighbours, and the RMS error of the "
                    f"estimated inner product over every pair of {ERROR_QUERIES} queries "
                    "and the rows of the quartile.", "", norm_table(study), ""]
        del scaled, truths
        for data, truth in ((real, real_truth), (synthetic, synthetic_truth)):
            log(f"filters on {data.name}")
            points = filter_sweep(data, truth, args.budget, log)
            peers = faiss_filter_rows(data, truth, args.budget, log)
            goals += filter_goals(data.name, points)
            sections += [f"## Filters on {data.name} (l2)", "", f"{data.description}.", "",
                         "vantorel Index, unfiltered and at each allowed fraction:", "",
                         sweep_table(points), "",
                         f"{IVF} (nlist = round(2 sqrt(n)), default nprobe), taking turns "
                         "with the Index above at each fraction:", "",
                         ivf_filter_table(points, peers), "",
                         "faiss:", "", faiss_filter_table(peers), ""]
    write_report(args.out / "QUERY_OPTIONS.md", run_facts(command, other.summary()), goals,
                 sections, args.quick)
    log(f"wrote {args.out / 'QUERY_OPTIONS.md'} in {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
