"""recall@10 against bytes per vector, and search rate against recall@10 with the k = 10 rows
and vantorel.Index's recall-throughput curves over the first-pass candidates."""

from dataclasses import dataclass

import matplotlib

matplotlib.use("Agg")  # files only; no display on a build machine
import matplotlib.pyplot as plt  # noqa: E402  (the backend must be chosen first)
from matplotlib.ticker import LogLocator, NullFormatter, ScalarFormatter  # noqa: E402

MARKERS = {"vantorel": "o", "faiss": "s", "exact": "^", "scann": "D"}
COLOURS = plt.get_cmap("tab20").colors


@dataclass(frozen=True)
class Axis:
    field: str  # attribute of MethodFigures
    label: str
    scale: str


RECALL = Axis("recall_10", "recall@10", "linear")
SEARCH_RATE = Axis("search_queries_per_s", "search rate, queries/s", "log")
BYTES_PLOT = "recall10_vs_bytes.png"
RATE_PLOT = "search_rate_vs_recall10.png"
PLOTS = {BYTES_PLOT: (Axis("bytes_per_vector", "bytes per vector", "log"), RECALL),
         RATE_PLOT: (RECALL, SEARCH_RATE)}


def _panel(axes, title, figures, x, y):
    # A legend rather than labels at the points: exact methods share one point.
    for index, f in enumerate(figures.methods):
        axes.scatter(getattr(f, x.field), getattr(f, y.field), marker=MARKERS[f.family],
                     color=COLOURS[index % len(COLOURS)],
                     s=70 if f.family == "vantorel" else 40,
                     label=f"{f.method} (k=100)", edgecolors="black", linewidths=0.5)
    axes.set(title=title, xlabel=x.label, ylabel=y.label, xscale=x.scale, yscale=y.scale)
    for axis, scale in ((axes.xaxis, x.scale), (axes.yaxis, y.scale)):
        if scale == "log":  # labelled at 1, 2 and 5 times each power of ten, in plain numbers
            axis.set_major_locator(LogLocator(subs=(1.0, 2.0, 5.0)))
            axis.set_major_formatter(ScalarFormatter())
            axis.set_minor_formatter(NullFormatter())
    axes.grid(True, alpha=0.3)


def _k10_overlay(axes, figures):
    """The candidates curves, and the k = 10 rows at the curves' thread count, hollow."""
    first = len(figures.methods)
    for index, sweep in enumerate(figures.sweeps):
        colour = COLOURS[(first + index) % len(COLOURS)]
        axes.plot([p.recall_10 for p in sweep.points], [p.queries_per_s for p in sweep.points],
                  marker=".", color=colour,
                  label=f"{sweep.method}, candidates {sweep.points[0].candidates}"
                        f" to {sweep.full_scan.candidates:,} (k=10, {sweep.threads} thr)")
        for point in sweep.points:
            label = "all" if point is sweep.full_scan else str(point.candidates)
            axes.annotate(label, (point.recall_10, point.queries_per_s), fontsize=5.5,
                          color=colour, xytext=(3, 0), textcoords="offset points",
                          va="center")
    first += len(figures.sweeps)
    curve_threads = figures.sweeps[0].threads
    for index, row in enumerate(figures.index_rows):
        threads = curve_threads if curve_threads in row.queries_per_s else max(row.queries_per_s)
        axes.scatter(row.recall_10, row.queries_per_s[threads], marker=MARKERS[row.family],
                     facecolors="none", edgecolors=COLOURS[(first + index) % len(COLOURS)],
                     linewidths=1.5, s=60, label=f"{row.method} (k=10, {threads} thr)")


def write_plots(figures_by_setting, out_dir):
    """One PNG per plot, one panel per setting; returns the file names. The bytes plot shows
    the k = 100 methods alone, so it has panels only for the settings that have them."""
    written = []
    for file_name, (x, y) in PLOTS.items():
        shown = {setting: figures for setting, figures in figures_by_setting.items()
                 if file_name == RATE_PLOT or figures.methods}
        if not shown:
            continue
        fig, axes_row = plt.subplots(1, len(shown), figsize=(6.5 * len(shown), 8.5),
                                     squeeze=False)
        for axes, (setting, figures) in zip(axes_row[0], shown.items()):
            _panel(axes, setting, figures, x, y)
            if file_name == RATE_PLOT:
                _k10_overlay(axes, figures)
            # Below the panel: the rate plot's many entries would hide its points.
            axes.legend(fontsize=6.5, loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=1)
        fig.tight_layout()
        fig.savefig(out_dir / file_name, dpi=120)
        plt.close(fig)
        written.append(file_name)
    return written
