"""One benchmark run: every setting, every method, then the report, the plots and the table."""

import time

import faiss

from bench.common import OtherProcessesCpu, memory_read_rate

from .benchmark import measure_method, steps_of
from .headline import headline_lines
from .machine import describe, load_average
from .measure import return_large_blocks_to_os
from .methods import methods_for
from .plots import write_plots
from .progress import Progress
from .report import write_report
from .settings import SETTLE_SECONDS
from .tables import main_table
from .truth import ground_truth


def run_benchmark(plan, threads, out_dir, cache_dir):
    """plan: (setting, load) pairs, load() giving the setting's (base, queries)."""
    faiss.omp_set_num_threads(threads)
    return_large_blocks_to_os()
    facts = describe(threads)
    # Built before the progress bar starts: a padded dimension makes our space print a line.
    work = [(setting, load, methods_for(setting.dim, threads)) for setting, load in plan]
    progress = Progress(1 + sum(2 + sum(len(steps_of(m)) for m in methods)
                                for _, _, methods in work))
    with OtherProcessesCpu() as others:
        with progress.step("memory read rate"):
            memory_rate = memory_read_rate()
        figures_by_setting = {}
        for setting, load, methods in work:
            figures_by_setting[setting.name] = measure_setting(
                setting, load, methods, threads, memory_rate, cache_dir, progress)
    progress.close()

    out_dir.mkdir(parents=True, exist_ok=True)
    plot_files = write_plots(figures_by_setting, out_dir)
    report_path = out_dir / "REPORT.md"
    facts += [("Load average at end (1, 5, 15 min)", load_average()),
              ("Other processes (timing noise)", others.summary()),
              ("Memory read rate (NumPy sum, one thread)", f"{memory_rate / 1e9:.2f} GB/s")]
    write_report(report_path, facts, [setting for setting, _, _ in work], figures_by_setting,
                 plot_files)
    for setting, figures in figures_by_setting.items():
        print(f"\n{setting}\n\n{main_table(figures)}")
    print("\n" + "\n".join(headline_lines(figures_by_setting)))
    print(f"Report: {report_path}")


def measure_setting(setting, load, methods, threads, memory_rate, cache_dir, progress):
    with progress.step(f"{setting.name} | data"):
        base, queries = load()
    with progress.step(f"{setting.name} | exact top 10"):
        truth = ground_truth(base, queries, cache_dir)
    figures = []
    for method in methods:
        if threads > 1:  # a single thread leaves no idle workers spinning
            time.sleep(SETTLE_SECONDS)
        figures.append(measure_method(setting, method, base, queries, truth, memory_rate,
                                      progress))
    return figures
