"""One benchmark run: every setting, every method, then the report, the plots and the table."""

import time
from contextlib import contextmanager

import faiss
from tqdm import tqdm

from bench.common import OtherProcessesCpu, memory_read_rate, return_large_blocks_to_os

from .benchmark import (index_row_steps, measure_costs, measure_index_row, measure_method,
                        measure_sweep, steps_of, sweep_candidates)
from .datasets import mean_pairwise_cosine
from .exact import NumpyExact, ground_truth
from .figures import SettingFigures
from .ours import VantorelIndex, VantorelScan
from .peers import faiss_peers, k10_peers
from .plots import write_plots
from .report import (centered_goal_lines, describe, goal_lines, headline_lines, index_table,
                     load_average, main_table, sweep_table, write_report)
from .settings import INDEX_THREADS, SETTLE_SECONDS, SWEEP_BITS


def methods_for(setting, threads):
    """The k = 100 methods, ours first; none where the setting leaves those tables out."""
    if not setting.k100_queries:
        return []
    ours = [VantorelScan(setting.dim, bits, threads) for bits in (4, 8)]
    return ours + [NumpyExact(setting.dim)] + faiss_peers(setting.dim)


def index_methods_for(dim, threads):
    """vantorel.Index with and without refine, then the peers."""
    indexes = [VantorelIndex(dim, bits, refine) for refine in (False, True) for bits in (4, 8)]
    return indexes + k10_peers(dim, threads)


def run_benchmark(plan, threads, out_dir, cache_dir, caveat=None):
    """plan: (setting, load) pairs, load() giving the setting's (base, queries, truth or None).
    caveat: why the run's verdicts cannot settle the goals, or None."""
    return_large_blocks_to_os()
    facts = describe(threads)
    # Built before the progress bar starts: a padded dimension makes our space print a line.
    work = [(setting, load, methods_for(setting, threads), index_methods_for(setting.dim, threads))
            for setting, load in plan]
    progress = Progress(1 + sum(setting_steps(setting, *rest) for setting, _, *rest in work))
    durations = []
    with OtherProcessesCpu() as others:
        with progress.step("memory read rate"):
            memory_rate = memory_read_rate()
        figures_by_setting = {}
        for setting, load, methods, index_methods in work:
            start = time.perf_counter()
            figures_by_setting[setting.name] = measure_setting(
                setting, load, methods, index_methods, threads, memory_rate, cache_dir, progress)
            durations.append(f"{setting.name} {(time.perf_counter() - start) / 60:.1f}")
    progress.close()

    out_dir.mkdir(parents=True, exist_ok=True)
    plot_files = write_plots(figures_by_setting, out_dir)
    report_path = out_dir / "REPORT.md"
    facts += [("Load average at end (1, 5, 15 min)", load_average()),
              ("Other processes (timing noise)", others.summary()),
              ("Minutes per setting", ", ".join(durations)),
              ("Memory read rate (NumPy sum, one thread)", f"{memory_rate / 1e9:.2f} GB/s")]
    write_report(report_path, facts, [setting for setting, *_ in work], figures_by_setting,
                 plot_files, caveat)
    for setting, figures in figures_by_setting.items():
        print(f"\n{setting}\n")
        if figures.methods:
            print(f"{main_table(figures.methods)}\n")
        print(index_table(figures.index_rows))
        for sweep in figures.sweeps:
            print(f"\n{sweep_table(sweep)}")
    if any(figures.methods for figures in figures_by_setting.values()):
        print("\n" + "\n".join(headline_lines(figures_by_setting)))
    print("\n" + "\n".join(goal_lines(figures_by_setting, caveat)))
    print("\n".join(centered_goal_lines(figures_by_setting, caveat)))
    print(f"Report: {report_path}")


def setting_steps(setting, methods, index_methods):
    """Progress-bar steps of measure_setting."""
    return (2 + len(SWEEP_BITS) + sum(len(steps_of(m)) for m in methods)
            + sum(len(index_row_steps(m)) for m in index_methods)
            # The default joins the sweep's points (its value needs the index).
            + len(SWEEP_BITS) * (len(sweep_candidates(setting.num_base, setting.num_base)) + 1))


def measure_setting(setting, load, methods, index_methods, threads, memory_rate, cache_dir,
                    progress):
    with progress.step(f"{setting.name} | data"):
        base, queries, truth = load()
    with progress.step(f"{setting.name} | exact top 10"):
        if truth is None:
            truth = ground_truth(base, queries, cache_dir)
    figures = SettingFigures(dim=setting.dim, methods=[], index_rows=[], sweeps=[],
                             mean_cosine=mean_pairwise_cosine(base), costs=[])
    faiss.omp_set_num_threads(threads)  # the last setting's k = 10 rows changed it
    k100_queries, k100_truth = queries[:setting.k100_queries], truth[:setting.k100_queries]
    for method in methods:
        settle(threads)
        figures.methods.append(measure_method(setting, method, base, k100_queries, k100_truth,
                                              memory_rate, progress))
    for method in index_methods:
        settle(max(INDEX_THREADS))
        figures.index_rows.append(measure_index_row(setting, method, base, queries, truth,
                                                    progress))
    for bits in SWEEP_BITS:
        settle(threads)
        figures.sweeps.append(measure_sweep(setting, bits, base, queries, truth, threads,
                                            progress))
    for bits in SWEEP_BITS:
        with progress.step(f"{setting.name} | {bits}-bit default and plain codes | add"):
            figures.costs.append(measure_costs(bits, base))
    return figures


def settle(threads):
    if threads > 1:  # a single thread leaves no idle workers spinning
        time.sleep(SETTLE_SECONDS)


class Progress:
    """One progress bar over every long step of the run."""

    def __init__(self, total_steps):
        self.bar = tqdm(total=total_steps, unit="step", dynamic_ncols=True)

    @contextmanager
    def step(self, label):
        self.bar.set_description(label)
        yield
        self.bar.update(1)

    def close(self):
        self.bar.close()
