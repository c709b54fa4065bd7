"""The flat index's goals for centred codes, as one table (see goals.py): recall and rate
of the default search on the real sets against faiss `IndexPQFastScan` (M = d), how much
of the exact mode's top 10 the default keeps, what centring costs beside plain codes, and
the candidates the default re-ranks."""

from .figures import SettingView
from .goals import (AtLeast, Figure, Goal, NotAbovePeer, NotBelowPeer, RatioAtLeast,
                    RatioAtMost, Reported, count, rate, recall)
from .settings import INDEX_THREADS, OFF_ORIGIN_PREFIX, SYNTHETIC_PREFIX

MINILM, E5SMALL = "minilm-debian", "e5small-debian"
ISOTROPIC, OFF_ORIGIN = SYNTHETIC_PREFIX, OFF_ORIGIN_PREFIX
EVERY_SET = ("",)


def recall_against_fast_scan(view):
    peer = view.fast_scan
    return [Figure("4-bit", view.index[4].recall_10, peer.recall_10, peer.method)]


def rate_against_fast_scan(view):
    peer = view.fast_scan
    return [Figure(f"4-bit, {t} thr", view.index[4].queries_per_s[t], peer.queries_per_s[t],
                   peer.method) for t in INDEX_THREADS]


def default_recall(bits):
    return lambda view: [Figure(f"{bits}-bit", view.index[bits].recall_10)]


def exact_agreement(view):
    return [Figure(f"{bits}-bit, first {sweep.queries:,} queries", sweep.exact_agreement)
            for bits, sweep in sorted(view.sweeps.items())]


def plain_name(costs):
    return "plain codes" if costs.plain_available else "plain = default: no `center` here"


def bytes_against_plain(view):
    return [Figure(f"{bits}-bit", c.bytes_per_vector, c.plain_bytes_per_vector, plain_name(c))
            for bits, c in sorted(view.costs.items())]


def add_time_against_plain(view):
    return [Figure(f"{bits}-bit, 1 thr", c.add_seconds, c.plain_add_seconds, plain_name(c))
            for bits, c in sorted(view.costs.items())]


def default_reranked(view):
    return [Figure(f"{bits}-bit", sweep.default_reranked)
            for bits, sweep in sorted(view.sweeps.items())]


def size(value):
    return f"{value:.2f} B"


def seconds(value):
    return f"{value:.3g} s"


FLAT_GOALS = (
    Goal("4-bit default R@10 against IndexPQFastScan (M = d)", (E5SMALL, ISOTROPIC),
         NotBelowPeer(0.005), recall_against_fast_scan, recall),
    Goal("4-bit default batch queries/s against IndexPQFastScan (M = d)",
         (E5SMALL, MINILM, ISOTROPIC), RatioAtLeast(1.5), rate_against_fast_scan, rate),
    Goal("8-bit default R@10", (E5SMALL,), AtLeast(0.985), default_recall(8), recall),
    Goal("4-bit default R@10", (MINILM,), AtLeast(0.928), default_recall(4), recall),
    Goal("Share of the exact mode's top 10 (candidates = len(index)) the default returns",
         (MINILM, E5SMALL, OFF_ORIGIN), AtLeast(0.99), exact_agreement, recall),
    Goal("Index memory per vector against plain codes (center=None)", EVERY_SET,
         NotAbovePeer(4), bytes_against_plain, size),
    Goal("Index.add of the base against plain codes (center=None)", EVERY_SET,
         RatioAtMost(1.1), add_time_against_plain, seconds),
    Goal("Mean candidates the default re-ranks per query", EVERY_SET, Reported(),
         default_reranked, count),
)


def views(figures_by_setting):
    return {name: SettingView(figures) for name, figures in figures_by_setting.items()}
