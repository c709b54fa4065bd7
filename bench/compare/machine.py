"""What the report says about the machine, the software and the run."""

import datetime
import os
import platform
import shlex
import sys
from importlib import metadata

from .settings import INDEX_THREADS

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

