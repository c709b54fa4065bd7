"""Issue 13's goals, each judged from the figures of one run: the measured ratio, the
target, and whether it is met."""

from dataclasses import dataclass

from .settings import INDEX_THREADS, RECALL_TOLERANCE, REFINE_RECALL
from .tables import markdown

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


class SettingView:
    """The rows and sweeps of one setting that the goals read, by role."""

    def __init__(self, figures):
        rows = figures.index_rows
        self.dim = figures.dim
        self.index = {r.bits: r for r in rows if r.role == "index"}
        self.refine = {r.bits: r for r in rows if r.role == "index refine"}
        self.fast_scan = next(r for r in rows if r.role == "peer")
        self.faiss_refine = next(r for r in rows if r.role == "re-ranking peer"
                                 and r.family == "faiss")
        self.scann = next(r for r in rows if r.family == "scann")
        self.sweeps = {s.bits: s for s in figures.sweeps}

    def recall_gap(self, bits):
        """(R@10 at the default candidates, the full scan's, within tolerance), on the sweep's
        queries."""
        sweep = self.sweeps[bits]
        default, full = sweep.default_point.recall_10, sweep.full_scan.recall_10
        return default, full, full - default <= RECALL_TOLERANCE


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
