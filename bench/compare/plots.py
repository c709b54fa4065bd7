"""recall@10 against bytes per vector, and search rate against recall@10."""

from dataclasses import dataclass

import matplotlib

matplotlib.use("Agg")  # files only; no display on a build machine
import matplotlib.pyplot as plt  # noqa: E402  (the backend must be chosen first)
from matplotlib.ticker import LogLocator, NullFormatter, ScalarFormatter  # noqa: E402

MARKERS = {"vantorel": "o", "faiss": "s", "exact": "^"}


@dataclass(frozen=True)
class Axis:
    field: str  # attribute of MethodFigures
    label: str
    scale: str


PLOTS = {
    "recall10_vs_bytes.png": (Axis("bytes_per_vector", "bytes per vector", "log"),
                              Axis("recall_10", "recall@10", "linear")),
    "search_rate_vs_recall10.png": (Axis("recall_10", "recall@10", "linear"),
                                    Axis("search_queries_per_s", "search rate, queries/s", "log")),
}


def _panel(axes, title, figures, x, y):
    # A legend rather than labels at the points: exact methods share one point.
    colours = plt.get_cmap("tab10").colors
    for index, f in enumerate(figures):
        axes.scatter(getattr(f, x.field), getattr(f, y.field), marker=MARKERS[f.family],
                     color=colours[index % len(colours)], s=70 if f.family == "vantorel" else 40,
                     label=f.method, edgecolors="black", linewidths=0.5)
    axes.set(title=title, xlabel=x.label, ylabel=y.label, xscale=x.scale, yscale=y.scale)
    for axis, scale in ((axes.xaxis, x.scale), (axes.yaxis, y.scale)):
        if scale == "log":  # labelled at 1, 2 and 5 times each power of ten, in plain numbers
            axis.set_major_locator(LogLocator(subs=(1.0, 2.0, 5.0)))
            axis.set_major_formatter(ScalarFormatter())
            axis.set_minor_formatter(NullFormatter())
    axes.grid(True, alpha=0.3)
    axes.legend(fontsize=7, loc="best")


def write_plots(figures_by_setting, out_dir):
    """One PNG per plot, one panel per setting; returns the file names."""
    for file_name, (x, y) in PLOTS.items():
        panels = len(figures_by_setting)
        fig, axes_row = plt.subplots(1, panels, figsize=(6.5 * panels, 4.8), squeeze=False)
        for axes, (setting, figures) in zip(axes_row[0], figures_by_setting.items()):
            _panel(axes, setting, figures, x, y)
        fig.tight_layout()
        fig.savefig(out_dir / file_name, dpi=120)
        plt.close(fig)
    return list(PLOTS)
