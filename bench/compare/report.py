"""REPORT.md: the goals, the headline ratios, the run's facts, the tables per setting and how
they were measured; and the lines printed at the end of a run.

The tables are Markdown, for the report and the terminal. Issue 13's goals are each judged
from the figures of one run: the measured ratio, the target, and whether it is met. The
run's facts are what the report says about the machine, the software and the run.
"""

import datetime
import os
import platform
import shlex
import sys
from dataclasses import dataclass
from importlib import metadata

from .centered_goals import FLAT_GOALS, views
from .datasets import COSINE_SAMPLE, OFF_ORIGIN_OFFSET
from .exact import QUERY_BLOCK
from .figures import SettingView
from .goals import HEADER as GOAL_HEADER
from .goals import goal_rows as centered_goal_rows
from .settings import (ADD_BUDGET_SECONDS, ADD_RUNS, CANDIDATE_SWEEP, ENCODE_SAMPLE,
                       INDEX_NEIGHBOURS, INDEX_QUERIES, INDEX_THREADS, K100_MAX_DIM,
                       LATENCY_QUERIES, MAX_QUERIES, MEASURE_BUDGET_SECONDS, MIN_QUERIES,
                       NEIGHBOURS, QUERY_BUDGET_DIMS, RABITQ_QUERY_BITS, RECALL_TOLERANCE,
                       REFINE_RECALL, RERANK_GRID, SCANN_DIMS_PER_BLOCK, SCANN_TRAINING_SAMPLE,
                       SETTLE_SECONDS, STAGE_QUERIES, SWEEP_BUDGET_SECONDS, SWEEP_QUERIES,
                       SYMMETRIC_BLOCK, TIMED_RUNS)


# -- the tables, as Markdown ------------------------------------------------

MB = 1e6


def markdown(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def number(value, digits=3):
    """A value with `digits` significant digits and thousands separators; '—' when absent."""
    if value is None:
        return "—"
    if abs(value) >= 10 ** digits:
        return f"{value:,.0f}"
    return f"{value:,.{digits}g}"


def ratio(ours, theirs):
    if ours is None or theirs is None or theirs == 0:
        return "—"
    return f"{ours / theirs:.2f}×"


def main_table(figures):
    header = ["method", "bytes/vec", "train s", "encode vec/s", "search q/s", "latency ms",
              "R@1", "R@10", "R@100", "add peak MB", "search peak MB"]
    rows = [[f.method, str(f.bytes_per_vector), number(f.train_seconds), number(f.encode_per_s),
             number(f.search_queries_per_s), number(1e3 * f.latency_seconds),
             f"{f.recall_1:.3f}", f"{f.recall_10:.3f}", f"{f.recall_100:.3f}",
             number(f.add_peak_bytes / MB), number(f.search_peak_bytes / MB)]
            for f in figures]
    return markdown(header, rows)


def nearest_in_bytes(ours, peer):
    """Our method whose code size is closest to the peer's (the smaller code on a tie)."""
    return min(ours, key=lambda f: (abs(f.bytes_per_vector - peer.bytes_per_vector),
                                    f.bytes_per_vector))


def ratio_table(ours, peers):
    """Each of our methods against each peer, ours divided by theirs."""
    header = ["peer", "peer bytes/vec"]
    for mine in ours:
        header += [f"{mine.method}: {what}" for what in
                   ("search rate", "latency", "encode rate", "R@10")]
    rows = []
    for peer in peers:
        row = [peer.method, str(peer.bytes_per_vector)]
        for mine in ours:
            row += [ratio(mine.search_queries_per_s, peer.search_queries_per_s),
                    ratio(mine.latency_seconds, peer.latency_seconds),
                    ratio(mine.encode_per_s, peer.encode_per_s),
                    ratio(mine.recall_10, peer.recall_10)]
        rows.append(row)
    return markdown(header, rows)


def scan_table(ours):
    header = ["method", "m_to_n M pairs/s", "m_to_n code GB/s", "m_to_n share of read rate",
              "m_to_n share of search time", "1_to_n ms", "1_to_n code GB/s",
              "1_to_n share of read rate", "symmetric M pairs/s"]
    rows = [[f.method, number(f.scan.batch_pairs_per_s / 1e6),
             number(f.scan.batch_code_bytes_per_s / 1e9),
             f"{100 * f.scan.batch_share_of_memory_rate:.0f}%",
             f"{100 * f.scan.batch_share_of_search_time:.0f}%",
             number(1e3 * f.scan.single_seconds), number(f.scan.single_code_bytes_per_s / 1e9),
             f"{100 * f.scan.single_share_of_memory_rate:.0f}%",
             number(f.scan.symmetric_pairs_per_s / 1e6)] for f in ours]
    return markdown(header, rows)


def index_table(rows):
    """The k = 10 rows: what each ran at, batch search rate and latency per thread count,
    recall, our add rate, peak memory."""
    threads = list(rows[0].queries_per_s)
    header = (["method", "run at", "bytes/vec"] + [f"search q/s, {t} thr" for t in threads]
              + [f"latency ms, {t} thr" for t in threads] + ["R@10"]
              + [f"add vec/s, {t} thr" for t in threads] + ["search peak MB"])
    body = [[r.method, r.setting_label or "—", number(r.bytes_per_vector, 4)]
            + [number(r.queries_per_s[t]) for t in threads]
            + [number(1e3 * r.latency_seconds[t]) for t in threads] + [f"{r.recall_10:.3f}"]
            + [number((r.add_per_s or {}).get(t)) for t in threads]
            + [number(r.search_peak_bytes / MB)] for r in rows]
    return markdown(header, body)


def index_pairs(rows):
    """(ours, theirs) among the k = 10 rows: each Index row against the peer; each refine row
    against the peers that also re-rank."""
    pairs = []
    for mine in rows:
        if mine.role == "index":
            pairs += [(mine, r) for r in rows if r.role == "peer"]
        elif mine.role == "index refine":
            pairs += [(mine, r) for r in rows if r.role == "re-ranking peer"]
    return pairs


def index_ratio_table(rows):
    threads = list(rows[0].queries_per_s)
    header = (["ours", "theirs"] + [f"search rate, {t} thr" for t in threads]
              + [f"latency, {t} thr" for t in threads] + ["R@10 ours", "R@10 theirs"])
    body = [[mine.method, peer.method]
            + [ratio(mine.queries_per_s[t], peer.queries_per_s[t]) for t in threads]
            + [ratio(mine.latency_seconds[t], peer.latency_seconds[t]) for t in threads]
            + [f"{mine.recall_10:.3f}", f"{peer.recall_10:.3f}"]
            for mine, peer in index_pairs(rows)]
    return markdown(header, body)


STAGES = ("prepare", "tables", "first_pass", "rerank")  # as IndexCore.stage_times names them


def stage_table(figures_by_setting):
    """Median time of each stage of one query, beside the whole Index.search call."""
    body = []
    for setting, figures in figures_by_setting.items():
        for row in (r for r in figures.index_rows if r.stages):
            stages = [1e6 * row.stages[name] for name in STAGES]
            body.append([setting, f"{row.bits}", row.setting_label]
                        + [number(value) for value in stages]
                        + [number(sum(stages)),
                           number(1e6 * row.latency_seconds[1]),
                           number(row.stages["reranked"])])
    return markdown(["set", "bits", "run at"] + [f"{name} µs" for name in STAGES]
                    + ["sum µs", "Index.search µs, 1 thr", "re-ranked / query"], body)


def memory_table(figures_by_setting):
    """Bytes per stored vector of each array of our indexes."""
    body = []
    for setting, figures in figures_by_setting.items():
        for row in (r for r in figures.index_rows if r.memory):
            m = row.memory
            body.append([setting, row.method, str(m.code_size)]
                        + [number(m.parts.get(name), 4) for name in
                           ("codes", "coarse", "coarse_norms")]
                        + [number(m.search_bytes, 4), f"{m.search_bytes / m.code_size:.3f}×",
                           number(m.parts["ids"], 4), number(m.parts.get("vectors"), 4)])
    return markdown(["set", "method", "standard code B", "codes B", "coarse plane B",
                     "coarse norms B", "search bytes B", "÷ standard code", "ids B",
                     "vectors B"], body)


def calibration_table(figures_by_setting, target):
    """The re-ranked counts each method that re-ranks tried, and the one it ran at."""
    body = []
    for setting, figures in figures_by_setting.items():
        for row in (r for r in figures.index_rows if r.calibration):
            c = row.calibration
            tried = ", ".join(f"{count:,}: {recall:.4f}" for count, recall in c.recalls.items())
            fewest = f"{c.chosen:,}" if c.chosen is not None else "none on the grid"
            body.append([setting, row.method, tried, fewest, row.setting_label])
    return markdown(["set", "method", "re-ranked: R@10 tried", f"fewest reaching {target}",
                     "run at"], body)


def sweep_table(sweep):
    """Recall@10 and search rate against the first-pass candidates, with the full scan's."""
    full = sweep.full_scan

    def label(point):
        if point is full:
            return f"{point.candidates:,} (full scan)"
        return f"{point.candidates:,}" + (" (default)" if
                                          point.candidates == sweep.default_candidates else "")

    body = [[label(p), f"{p.recall_10:.4f}", f"{p.recall_10 - full.recall_10:+.4f}",
             number(p.queries_per_s)] for p in sweep.points]
    return "\n".join([
        f"{sweep.method}, k = 10, {sweep.threads} thread(s), the first {sweep.queries:,} "
        "queries: recall@10 against candidates",
        "", markdown(["candidates", "R@10", "R@10 − full scan", "search q/s"], body), "",
        sweep_verdict(sweep)])


def within_tolerance(sweep, point):
    return sweep.full_scan.recall_10 - point.recall_10 <= RECALL_TOLERANCE


def fewest_within(sweep):
    """The first point whose recall@10 is within RECALL_TOLERANCE of the full scan's."""
    return next(p for p in sweep.points if within_tolerance(sweep, p))


def sweep_verdict(sweep):
    """Which candidates keep recall@10 within RECALL_TOLERANCE of the full scan's."""
    full = sweep.full_scan
    default = [p for p in sweep.points if p.candidates == sweep.default_candidates]
    line = (f"Fewest candidates within {RECALL_TOLERANCE} of the full scan's recall@10 "
            f"({full.recall_10:.4f}): {fewest_within(sweep).candidates:,}.")
    if default:
        verdict = "within" if within_tolerance(sweep, default[0]) else "NOT within"
        line += (f" The default, {sweep.default_candidates:,}, is {verdict} it "
                 f"({default[0].recall_10:.4f}).")
    else:
        line += f" The default, {sweep.default_candidates:,}, ranks every code of this base."
    return line


def sweep_summary_table(figures_by_setting):
    """Recall@10 of every set and bit width against the candidates, in one table."""
    columns = sorted({p.candidates for figures in figures_by_setting.values()
                      for sweep in figures.sweeps for p in sweep.points[:-1]})
    header = (["set", "method"] + [f"{c:,}" for c in columns]
              + ["full scan", "fewest within", "default"])
    body = []
    for setting, figures in figures_by_setting.items():
        for sweep in figures.sweeps:
            recall = {p.candidates: f"{p.recall_10:.4f}" for p in sweep.points[:-1]}
            body.append([setting, sweep.method] + [recall.get(c, "—") for c in columns]
                        + [f"{sweep.full_scan.recall_10:.4f}",
                           f"{fewest_within(sweep).candidates:,}",
                           f"{sweep.default_candidates:,}"])
    return markdown(header, body)


# -- the scan's goals --------------------------------------------------------

BATCH_TARGET = 1.5  # 4-bit batch rate over IndexPQFastScan's (M = d)
WIDE_DIM, WIDE_BATCH_TARGET = 1536, 3.5  # ... at d = 1536, where our code is padded to 2048
LATENCY_TARGET = 0.8  # single query, ours over IndexPQFastScan's
REFINE_FAISS_TARGET = 1.0  # refine over PQFastScan (M = d/2) + RefineFlat, both at R@10 0.99
REFINE_SCANN_TARGET = 1.5  # refine over ScaNN's AH + reorder, both at R@10 0.99
EIGHT_BIT_BATCH_TARGET = 1.0  # our 8-bit batch rate over the peer's 4-bit
EIGHT_BIT_LATENCY_TARGET = 1.5  # our 8-bit single query over our 4-bit single query
MEMORY_TARGET = 1.25  # search bytes per vector over the standard code
SEARCH_ROOM_MIB = 64  # what a search may add over the index
ADD_DIM, ADD_TARGET = 384, 500_000  # the "about 0.5-1.0 M vectors/s" at d = 384
TWO_THREAD_TARGET = 1.8  # batch rate on two threads over one
MIB = 1 << 20


@dataclass
class GoalRow:
    goal: str
    setting: str
    measured: str
    target: str
    verdict: str  # "met", "not met: ..." or "not measured: ..."


def verdict(failures):
    """'met', or 'not met' with the parts that fell short."""
    return "not met: " + "; ".join(failures) if failures else "met"


def per_thread(ratios):
    return ", ".join(f"{ratios[t]:.2f}× on {t} thr" for t in INDEX_THREADS)


def misses(values, target, at_most=False):
    """[] when every thread count's value meets the target, else one line naming those that
    miss it."""
    short = [f"{t} thr" for t in INDEX_THREADS
             if (values[t] > target if at_most else values[t] < target)]
    side = "above" if at_most else "below"
    return [f"{side} {target}× on {', '.join(short)}"] if short else []


def rate_ratios(mine, theirs):
    return {t: mine.queries_per_s[t] / theirs.queries_per_s[t] for t in INDEX_THREADS}


def latency_ratios(mine, theirs):
    return {t: mine.latency_seconds[t] / theirs.latency_seconds[t] for t in INDEX_THREADS}


def batch_goal(name, view):
    target = WIDE_BATCH_TARGET if view.dim == WIDE_DIM else BATCH_TARGET
    ratios = rate_ratios(view.index[4], view.fast_scan)
    default, full, close = view.recall_gap(4)
    failures = misses(ratios, target)
    if not close:
        failures.append(f"R@10 {full - default:.4f} below the full scan's")
    return GoalRow(
        f"4-bit batch search rate ÷ {view.fast_scan.method}", name,
        f"{per_thread(ratios)}; R@10 {default:.4f} at the default vs {full:.4f} full scan "
        f"({view.sweeps[4].queries:,} queries)",
        f"≥ {target}× on 1 and 2 thr, R@10 ≥ full scan − {RECALL_TOLERANCE}", verdict(failures))


def latency_goal(name, view):
    ratios = latency_ratios(view.index[4], view.fast_scan)
    return GoalRow(f"4-bit single-query latency ÷ {view.fast_scan.method}'s", name,
                   per_thread(ratios), f"≤ {LATENCY_TARGET}× on 1 and 2 thr",
                   verdict(misses(ratios, LATENCY_TARGET, at_most=True)))


def refine_goal(name, view, peer, target):
    mine = view.refine[4]
    settings = (f"ours {mine.setting_label} (R@10 {mine.recall_10:.4f}), theirs "
                f"{peer.setting_label} (R@10 {peer.recall_10:.4f})")
    goal = f"4-bit refine=True batch search rate ÷ {peer.method}, both at R@10 ≥ {REFINE_RECALL}"
    target_text = f"≥ {target}× on 1 and 2 thr"
    if peer.calibration.chosen is None:
        return GoalRow(goal, name, settings, target_text,
                       f"not measured: {peer.method} does not reach R@10 {REFINE_RECALL}")
    ratios = rate_ratios(mine, peer)
    failures = ([f"ours does not reach R@10 {REFINE_RECALL}"]
                if mine.calibration.chosen is None else [])
    failures += misses(ratios, target)
    return GoalRow(goal, name, f"{per_thread(ratios)}; {settings}", target_text,
                   verdict(failures))


def eight_bit_goals(name, view):
    rates = rate_ratios(view.index[8], view.fast_scan)
    latencies = latency_ratios(view.index[8], view.index[4])
    return [
        GoalRow(f"8-bit batch search rate ÷ {view.fast_scan.method} (4-bit)", name,
                per_thread(rates), f"≥ {EIGHT_BIT_BATCH_TARGET}× on 1 and 2 thr",
                verdict(misses(rates, EIGHT_BIT_BATCH_TARGET))),
        GoalRow("8-bit single-query latency ÷ our 4-bit's", name, per_thread(latencies),
                f"≤ {EIGHT_BIT_LATENCY_TARGET}× on 1 and 2 thr",
                verdict(misses(latencies, EIGHT_BIT_LATENCY_TARGET, at_most=True))),
    ]


def default_recall_goal(name, view):
    parts, failures = [], []
    for bits in sorted(view.sweeps):
        default, full, close = view.recall_gap(bits)
        parts.append(f"{bits}-bit {default:.4f} vs {full:.4f} "
                     f"({view.sweeps[bits].queries:,} queries)")
        if not close:
            failures.append(f"{bits}-bit {full - default:.4f} below")
    return GoalRow("R@10 at the default candidates vs the full scan", name, "; ".join(parts),
                   f"at most {RECALL_TOLERANCE} below", verdict(failures))


def memory_goals(name, view):
    parts, failures = [], []
    for bits, row in sorted(view.index.items()):
        m = row.memory
        share = m.search_bytes / m.code_size
        parts.append(f"{bits}-bit {m.search_bytes:.1f} B ÷ {m.code_size} B = {share:.3f}×")
        if share > MEMORY_TARGET:
            failures.append(f"{bits}-bit above")
    ids = view.index[4].memory.parts["ids"]
    largest = max([*view.index.values(), *view.refine.values()],
                  key=lambda r: r.search_peak_bytes)
    added = largest.search_peak_bytes / MIB
    return [
        GoalRow("Bytes per vector the search reads (code, coarse plane, norm) ÷ standard code",
                name, "; ".join(parts) + f" (ids add {ids:g} B)",
                f"≤ {MEMORY_TARGET}× (code + {MEMORY_TARGET - 1:.0%})", verdict(failures)),
        GoalRow("Memory a batch search adds over the index (largest of our rows)", name,
                f"{added:.1f} MiB ({largest.method})", f"≤ {SEARCH_ROOM_MIB} MiB",
                verdict([] if added <= SEARCH_ROOM_MIB else ["above"])),
    ]


def two_thread_goal(name, view):
    ratios = {bits: row.queries_per_s[2] / row.queries_per_s[1]
              for bits, row in sorted(view.index.items())}
    short = [f"{bits}-bit" for bits, r in ratios.items() if r < TWO_THREAD_TARGET]
    return GoalRow("Our batch search rate on 2 threads ÷ 1 thread", name,
                   ", ".join(f"{bits}-bit {r:.2f}×" for bits, r in ratios.items()),
                   f"≥ {TWO_THREAD_TARGET}×",
                   verdict([f"below for {', '.join(short)}"] if short else []))


def add_goal(figures_by_setting):
    rows = [(name, SettingView(f).index[4]) for name, f in figures_by_setting.items()
            if f.dim == ADD_DIM]
    goal = f"Index.add rate, 4-bit, d = {ADD_DIM}, 1 thread"
    target = (f"≥ {ADD_TARGET:,} vectors/s, the low end of the issue's 0.5–1.0 M/s for the "
              "previous engine (not re-measured here)")
    if not rows:
        return [GoalRow(goal, "—", "—", target, f"not measured: no d = {ADD_DIM} set in this run")]
    return [GoalRow(goal, name, f"{row.add_per_s[1]:,.0f} vectors/s", target,
                    verdict([] if row.add_per_s[1] >= ADD_TARGET else ["below"]))
            for name, row in rows]


def goal_rows(figures_by_setting):
    """Every goal, set by set; the add rate on the d = 384 sets."""
    rows = []
    views = [(name, SettingView(figures)) for name, figures in figures_by_setting.items()]
    for name, view in views:
        rows.append(batch_goal(name, view))
    for name, view in views:
        rows.append(latency_goal(name, view))
    for name, view in views:
        rows.append(refine_goal(name, view, view.faiss_refine, REFINE_FAISS_TARGET))
        rows.append(refine_goal(name, view, view.scann, REFINE_SCANN_TARGET))
    for name, view in views:
        rows += eight_bit_goals(name, view)
    for name, view in views:
        rows += memory_goals(name, view)
    rows += add_goal(figures_by_setting)
    for name, view in views:
        rows.append(default_recall_goal(name, view))
    for name, view in views:
        rows.append(two_thread_goal(name, view))
    return rows


def goal_table(rows):
    return markdown(["goal", "set", "measured", "target", "verdict"],
                    [[r.goal, r.setting, r.measured, r.target, r.verdict] for r in rows])


# -- the run's facts --------------------------------------------------------

PACKAGES = ("vantorel", "numpy", "faiss-cpu", "scann", "matplotlib", "tqdm")


def _first_field(path, key):
    with open(path) as lines:
        for line in lines:
            if line.startswith(key):
                return line.split(":", 1)[1].strip()
    return "unknown"


def describe(threads):
    """Facts of this run as (label, value) pairs, in report order."""
    memory_kib = int(_first_field("/proc/meminfo", "MemTotal").split()[0])
    return [
        ("Date (UTC)", datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M")),
        ("Command", shlex.join([os.path.relpath(sys.executable), "-m", "bench.compare.run",
                                *sys.argv[1:]])),
        ("CPU", _first_field("/proc/cpuinfo", "model name")),
        ("Cores", f"{os.cpu_count()} logical, {len(os.sched_getaffinity(0))} usable"),
        ("Memory", f"{memory_kib / 2**20:.1f} GiB"),
        ("System", platform.platform()),
        ("Python", platform.python_version()),
        ("Packages", ", ".join(f"{name} {metadata.version(name)}" for name in PACKAGES)),
        ("Threads", f"{threads} for every method at k = 100 (faiss.omp_set_num_threads, our "
                    "num_threads, OpenBLAS/OpenMP environment) and for the candidates curves; "
                    "the k = 10 rows on " + " and on ".join(map(str, INDEX_THREADS))),
        ("Load average at start (1, 5, 15 min)", load_average()),
    ]


def load_average():
    """The 1, 5 and 15 minute load averages: other work on the machine makes timings noisy."""
    return ", ".join(f"{value:.2f}" for value in os.getloadavg())


# -- REPORT.md --------------------------------------------------------------

METHOD_NOTES = f"""\
- Every figure is measured in one process, on the same base vectors and queries. Each
  setting has {INDEX_QUERIES:,} queries (fewer when given or when the set has fewer); the
  k = {INDEX_NEIGHBOURS} rows use them all, the other tables a prefix, as said below. With
  more than one thread, each method starts after a {SETTLE_SECONDS} s pause, so that the idle
  worker threads of the previous library have stopped spinning.

The k = {NEIGHBOURS} tables (today's scan path and every faiss index):

- They run on settings up to d = {K100_MAX_DIM:,} (`--k100-max-dim`), the same thread count
  and k = {NEIGHBOURS} for every method, on a prefix of the queries: about
  {QUERY_BUDGET_DIMS:,} / dim, between {MIN_QUERIES} and {MAX_QUERIES:,}, so that the slowest
  methods (faiss's 4-bit RaBitQ, our 8-bit scan) fit the run's time.
- Search rate: all those queries searched for their {NEIGHBOURS} nearest codes,
  one warm-up call, then the median of {TIMED_RUNS}, 3 or 1 timed calls, as many as fit in
  about {MEASURE_BUDGET_SECONDS:g} s by the warm-up's time. vantorel searches with
  `distance_m_to_n` over blocks of at most {QUERY_BLOCK} queries, each followed by
  `numpy.argpartition` and a sort of the {NEIGHBOURS} selected, row by row; that top-k
  step is single-threaded NumPy and is included in the search time. faiss runs
  `index.search`. NumPy computes `|x|^2 - 2 X q` per block and takes the same top-k step.
- Latency: one query, top {NEIGHBOURS}, warm-up then median of {TIMED_RUNS}; for vantorel
  `distance_1_to_n` followed by the same top-k step.
- Encode rate: the first {ENCODE_SAMPLE:,} base vectors (fewer when the base is smaller),
  timed as the search rate; faiss runs `sa_encode` (vectors to codes, the
  index untouched), vantorel `encode_batch`.
- Training time: one run on the whole base, on one thread (an OpenMP team training PQ's
  many tiny k-means slows down tens of times when another process shares the cores);
  vantorel needs no training. Scalar quantizers, RaBitQ (its centroid and the rotation) and
  PQ are trained on the whole base.
- Recall against the exact top 10 of each query (brute force in float32, each query's
  best candidates ranked again by directly computed sum((x - q)^2)):
  recall@1 = share of queries whose first result is the exact nearest neighbour;
  recall@10 = |returned top 10 ∩ exact top 10| / 10; recall@100 = |returned top 100 ∩
  exact top 10| / 10; each averaged over the queries.
- Peak memory of a step ("add": the whole base into the index or codes; "search"):
  the kernel's high-water mark of resident memory (VmHWM), reset by writing 5 to
  /proc/self/clear_refs as the step begins, minus the resident size at that moment, so
  it is what the step adds. glibc is told to map every block of 128 KiB or more on its
  own, so memory freed by an earlier step cannot hide a later step's growth.
- Our kernels alone, without the top-k step: code bytes read per second = pairs per
  second × code size. `distance_m_to_n` reads every code once per query, so caches may
  serve part of it; `distance_1_to_n` streams the codes once. The share is taken of the
  single-thread NumPy read rate measured in this run. "Share of search time" is the
  part of the search spent in `distance_m_to_n`; the rest is the top-k selection. The
  symmetric rate is `distance_m_to_n_symmetric` on the first {SYMMETRIC_BLOCK[0]} × the
  first {SYMMETRIC_BLOCK[1]:,} codes of the base.
- faiss RaBitQ: `IndexRaBitQ(d, METRIC_L2, bits)` behind `IndexPreTransform` with a
  `RandomRotationMatrix`, queries quantized to qb = {RABITQ_QUERY_BITS} bits (faiss's
  default qb = 0 keeps float queries and is far slower). PQ fast scan: `IndexPQFastScan`
  with M = d 4-bit sub-quantizers (d/2 bytes), the most its layout allows.
- Ratios are ours divided by theirs: above 1 means ours is higher (faster for rates,
  slower for latency, more accurate for recall).

The k = {INDEX_NEIGHBOURS} rows (`vantorel.Index.search` and its peers):

- Each method searches all queries of the setting for their {INDEX_NEIGHBOURS} nearest on one
  thread and on two: `vantorel.Index(..., num_threads=1 or 2)` (built afresh for each count,
  the count being fixed when an index is made), `faiss.omp_set_num_threads`, ScaNN's
  `set_num_threads` with `search_batched_parallel`. A warm-up call, then the median of
  {TIMED_RUNS}, 3 or 1 timed calls, as many as fit in about {MEASURE_BUDGET_SECONDS:g} s by the
  warm-up's time. Search peak memory as above, the larger of the two batch searches: for
  ours, what a search adds over the index (the goal allows {SEARCH_ROOM_MIB} MiB).
- Latency: on each thread count, the first {LATENCY_QUERIES} queries searched one at a time
  after a warm-up; the median.
- `vantorel.Index` rows without refine use the default candidates
  (`Index.default_candidates(10)`). Their bytes/vec is read from the index's arrays
  (`IndexCore.state()`): the standard codes, the coarse plane the first pass scans and its
  bfloat16 norms, per stored vector; the 8 bytes of id per vector are left out, as for every
  peer, and shown in the memory table. Add rate: `Index.add` of the whole base into a fresh
  index, the median of up to {ADD_RUNS} adds as fit in {ADD_BUDGET_SECONDS:g} s.
- Per-stage split: `IndexCore.stage_times(query, 10, 0)` (0: the default rule), which runs
  one search on the calling thread, counts the codes it ranks exactly (the mean over the
  queries is the "re-ranked / query" column) and times its stages: `prepare` (the query's rotation),
  `tables` (the first pass's lookup tables), `first_pass` (the coarse scan), `rerank`
  (candidate selection and exact estimates). After a warm-up of 10 queries, the first
  {STAGE_QUERIES} queries each once; the median of each stage. Beside it, the 1-thread
  latency of the whole `Index.search` call, which adds the Python wrapper and the results;
  the stages are timed one by one, so their sum need not match that call.
- The methods that re-rank by float32 vectors ("refine" rows, built with `keep_vectors=True`
  and searched with `refine=True`; faiss `IndexRefineFlat` over `IndexPQFastScan` with M =
  d/2, two coordinates per sub-quantizer; ScaNN 1.4.2's brute-force asymmetric hashing, no
  tree, `score_ah({SCANN_DIMS_PER_BLOCK}, anisotropic_quantization_threshold=nan)`, plain
  squared-L2 quantisation, 4-bit codes of d/4 bytes, trained on {SCANN_TRAINING_SAMPLE:,}
  sampled rows, its default being 100,000) each run at the fewest re-ranked candidates
  reaching recall@10 ≥ {REFINE_RECALL} on this set's queries: our `candidates`, faiss's
  `k_factor` × 10, ScaNN's `pre_reorder_num_neighbors`, all on one grid
  ({", ".join(f"{c:,}" for c in RERANK_GRID)}), found by binary search (recall grows with
  the count) on the 2-thread index, then timed as above. Their bytes/vec include the 4 bytes
  per coordinate of the vectors.
- Candidates: `vantorel.Index.search(Q, {INDEX_NEIGHBOURS}, candidates=c)` for c in
  {", ".join(map(str, CANDIDATE_SWEEP))}, the default, and the whole base (every code ranked
  exactly: the full scan), on the run's thread count and the first {SWEEP_QUERIES} queries
  (the full scan of 1,000 would take minutes at d = 1536); a warm-up call, then timed calls
  as fit in {SWEEP_BUDGET_SECONDS:g} s; the full scan in one call. The default must keep
  recall@10 within {RECALL_TOLERANCE} of the full scan's: the goals compare the two on these
  queries.
- minilm-debian: real sentence embeddings (`../shared/data/minilm-debian/`, float16 on
  disk, widened to float32), searched with all their queries; recall against the exact
  neighbours shipped with them (`gt_ids.i32.npy`), or computed as for the synthetic sets when
  fewer base rows are used (`--num-base`, `--quick`).
"""


SETTINGS_NOTE = f"""\
The mean pairwise cosine is that of two different base rows, over every pair of
{COSINE_SAMPLE:,} seeded sampled rows: the off-origin sets' clusters sit away from the origin
(shifted by {OFF_ORIGIN_OFFSET:g} times the root mean square norm of today's mixture), in a
narrow cone like E5's; the goals ask 0.7 or more of them."""


def matched_pairs(figures):
    """(ours, peer) for every peer, ours being our method nearest in code size."""
    ours = [f for f in figures if f.family == "vantorel"]
    return [(nearest_in_bytes(ours, peer), peer) for peer in figures if peer.family != "vantorel"]


def pair_line(mine, peer):
    encode = (f", encode rate {ratio(mine.encode_per_s, peer.encode_per_s)}"
              if peer.encode_per_s is not None else "")
    training = (f"; it trains for {number(peer.train_seconds)} s, we need no training"
                if peer.train_seconds is not None else "")
    return (f"{mine.method} ({mine.bytes_per_vector} B) vs {peer.method} "
            f"({peer.bytes_per_vector} B): search rate "
            f"{ratio(mine.search_queries_per_s, peer.search_queries_per_s)}, latency "
            f"{ratio(mine.latency_seconds, peer.latency_seconds)}{encode}; "
            f"R@10 {mine.recall_10:.3f} vs {peer.recall_10:.3f}{training}")


def labelled(row):
    return f"{row.method} ({row.setting_label})" if row.setting_label else row.method


def index_pair_line(mine, peer):
    rates = ", ".join(f"{ratio(mine.queries_per_s[t], peer.queries_per_s[t])} on {t} thr"
                      for t in mine.queries_per_s)
    latencies = ", ".join(f"{ratio(mine.latency_seconds[t], peer.latency_seconds[t])} on {t} thr"
                          for t in mine.latency_seconds)
    return (f"{labelled(mine)} vs {labelled(peer)}: search rate {rates}, latency {latencies}; "
            f"R@10 {mine.recall_10:.3f} vs {peer.recall_10:.3f}")


def biggest_gap(figures_by_setting):
    """The matched pair where our search rate falls furthest below the peer's."""
    pairs = [(setting, mine, peer) for setting, figures in figures_by_setting.items()
             for mine, peer in matched_pairs(figures.methods)]
    setting, mine, peer = min(pairs, key=lambda p: p[1].search_queries_per_s
                              / p[2].search_queries_per_s)
    return (f"{setting}: {mine.method} searches at "
            f"{ratio(mine.search_queries_per_s, peer.search_queries_per_s)} the rate of "
            f"{peer.method} ({mine.search_queries_per_s:,.0f} vs "
            f"{peer.search_queries_per_s:,.0f} queries/s; R@10 {mine.recall_10:.3f} vs "
            f"{peer.recall_10:.3f})")


def headline_lines(figures_by_setting):
    """The k = 100 pairs, on the settings that have those tables."""
    with_methods = {s: f for s, f in figures_by_setting.items() if f.methods}
    lines = [f"Biggest gap: {biggest_gap(with_methods)}.", ""]
    for setting, figures in with_methods.items():
        lines += [f"{setting}:"] + [f"- {pair_line(mine, peer)}"
                                    for mine, peer in matched_pairs(figures.methods)] + [""]
    return lines


def index_headline_lines(figures_by_setting):
    lines = []
    for setting, figures in figures_by_setting.items():
        lines += [f"{setting}:"] + [f"- {index_pair_line(mine, peer)}"
                                    for mine, peer in index_pairs(figures.index_rows)] + [""]
    return lines


def caveat_lines(caveat):
    """A line saying why this run cannot settle the goals, or none."""
    if not caveat:
        return []
    return [f"**This run cannot settle the goals: {caveat}. Its figures only show that "
            "the benchmark runs; they are not the real ones.**", ""]


def goal_lines(figures_by_setting, caveat):
    """The goal table, under a line saying when this run cannot settle the goals."""
    lines = [f"Goals of the scan at k = {INDEX_NEIGHBOURS}, ratios ours ÷ theirs from this run:",
             ""]
    return lines + caveat_lines(caveat) + [goal_table(goal_rows(figures_by_setting)), ""]


def centered_goal_lines(figures_by_setting, caveat):
    """The goals of centred codes (centered_goals.py), each figure beside the peer's from
    this run."""
    lines = [f"Goals of centred codes at k = {INDEX_NEIGHBOURS} (the partitioned index's are in "
             "IVF.md); ours and the peer's figures from this run:", ""]
    rows = centered_goal_rows(FLAT_GOALS, views(figures_by_setting))
    return lines + caveat_lines(caveat) + [markdown(GOAL_HEADER, rows), ""]


def write_report(path, facts, settings, figures_by_setting, plot_files, caveat):
    lines = ["# vantorel against faiss and ScaNN, side by side", "",
             "## Goals of centred codes", ""]
    lines += centered_goal_lines(figures_by_setting, caveat)
    lines += ["## Goals", ""]
    lines += goal_lines(figures_by_setting, caveat)
    lines += ["## Time of one query by stage (4-bit and 8-bit, default candidates, one thread)",
              "", stage_table(figures_by_setting), ""]
    lines += ["## Memory per vector", "", memory_table(figures_by_setting), ""]
    lines += [f"## Re-ranked candidates for recall@10 ≥ {REFINE_RECALL}", "",
              calibration_table(figures_by_setting, REFINE_RECALL), ""]
    lines += [f"## vantorel.Index.search at k = {INDEX_NEIGHBOURS} (ours ÷ theirs)", ""]
    lines += index_headline_lines(figures_by_setting)
    if any(figures.methods for figures in figures_by_setting.values()):
        lines += [f"## Headline at k = {NEIGHBOURS} (ours ÷ theirs, each peer against our "
                  "method nearest in bytes)", ""]
        lines += headline_lines(figures_by_setting)
    lines += ["## Choosing the default candidates", "",
              f"Recall@10 of `vantorel.Index.search(Q, {INDEX_NEIGHBOURS}, candidates=c)`; the "
              f"default must stay within {RECALL_TOLERANCE} of the full scan (every code ranked "
              "exactly). Search rates per set below.", "",
              sweep_summary_table(figures_by_setting), ""]
    for setting, figures in figures_by_setting.items():
        lines += [f"### {setting}", ""]
        for sweep in figures.sweeps:
            lines += [sweep_table(sweep), ""]
    lines += ["## Run", "", markdown(["", ""], facts), ""]
    lines += ["## Settings", "", markdown(
        ["setting", "dim", "base vectors", "queries", f"queries at k = {NEIGHBOURS}",
         "mean pairwise cosine"],
        [[s.name, str(s.dim), f"{s.num_base:,}", f"{s.num_queries:,}",
          f"{s.k100_queries:,}" if s.k100_queries else "— (left out)",
          f"{figures_by_setting[s.name].mean_cosine:.3f}"]
         for s in settings]), "", SETTINGS_NOTE, ""]
    for setting, figures in figures_by_setting.items():
        lines += [f"## {setting}", ""]
        if figures.methods:
            ours = [f for f in figures.methods if f.family == "vantorel"]
            peers = [f for f in figures.methods if f.family != "vantorel"]
            lines += [main_table(figures.methods), "",
                      "Ours ÷ theirs:", "", ratio_table(ours, peers), "",
                      "Our kernels alone:", "", scan_table(ours), ""]
        lines += [f"At k = {INDEX_NEIGHBOURS}, on one thread and on two:", "",
                  index_table(figures.index_rows), "",
                  f"Ours ÷ theirs at k = {INDEX_NEIGHBOURS}:", "",
                  index_ratio_table(figures.index_rows), ""]
    lines += ["## Plots", ""] + [f"![{name}]({name})" for name in plot_files] + [""]
    lines += ["## How it was measured", "", METHOD_NOTES]
    path.write_text("\n".join(lines))
