"""Timing and memory helpers shared by the benchmark scripts."""

import contextlib
import ctypes
import os
import statistics
import time

import numpy as np


def median_seconds(fn, repeats=5, warmup=1):
    """Median wall time of fn() over `repeats` runs after `warmup` untimed runs."""
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def memory_read_rate(megabytes=512, repeats=5):
    """Bytes per second NumPy reaches summing an array far larger than the caches.

    This is the single-threaded streaming read rate: the ceiling for a scan
    that reads its codes once from main memory on one core.
    """
    data = np.ones(megabytes * (1 << 20) // 8, dtype=np.float64)
    seconds = median_seconds(data.sum, repeats=repeats)
    return data.nbytes / seconds


def print_table(headers, rows):
    """Print rows of already formatted cells as a markdown table, numbers right-aligned."""
    widths = [max(len(cell) for cell in column) for column in zip(headers, *rows)]

    def line(cells):
        return "| " + " | ".join(cell.rjust(width) for cell, width in zip(cells, widths)) + " |"

    print(line(headers))
    print("|" + "|".join("-" * (width + 1) + ":" for width in widths) + "|")
    for row in rows:
        print(line(row))


class OtherProcessesCpu:
    """CPU time the rest of the machine spends while a with-block runs (Linux).

    The machine is shared, so a figure is only as good as the quiet around it:
    printing this beside the tables says how much others took.
    """

    def __enter__(self):
        self._start = (_machine_busy_seconds(), _own_cpu_seconds(), time.perf_counter())
        return self

    def __exit__(self, *exc_info):
        machine, own, wall = self._start
        self.seconds = (_machine_busy_seconds() - machine) - (_own_cpu_seconds() - own)
        self.wall_seconds = time.perf_counter() - wall

    def summary(self):
        return (f"other processes used {self.seconds:.1f} CPU s during the "
                f"{self.wall_seconds:.0f} s run "
                f"({100 * self.seconds / self.wall_seconds:.0f}% of one core)")


def _machine_busy_seconds():
    """Non-idle CPU seconds of all cores since boot: user, nice, system, irq, softirq."""
    with open("/proc/stat") as stat:
        ticks = [int(field) for field in stat.readline().split()[1:8]]
    user, nice, system, _idle, _iowait, irq, softirq = ticks
    return (user + nice + system + irq + softirq) / os.sysconf("SC_CLK_TCK")


def _own_cpu_seconds():
    times = os.times()
    return times.user + times.system


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} missing from /proc/self/status")


M_MMAP_THRESHOLD = -3  # mallopt parameter number in glibc's malloc.h
MMAP_THRESHOLD_BYTES = 128 * 1024


def return_large_blocks_to_os():
    """Make glibc map every allocation of 128 KiB or more on its own and unmap it when freed.

    By default glibc raises that threshold (up to 32 MiB) after the first large
    free and then keeps such blocks in its heap, so a step that reuses memory an
    earlier method freed would show no growth in resident size. A fixed
    threshold lets each step's peak show what the step itself allocates.
    """
    if ctypes.CDLL("libc.so.6").mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD_BYTES) != 1:
        raise RuntimeError("mallopt(M_MMAP_THRESHOLD) failed")


class PeakMemory:
    """Peak resident memory a step adds on top of what the process held when it began.

    Writing 5 to /proc/self/clear_refs resets the kernel's high-water mark
    (VmHWM) to the current resident size, so VmHWM at the end of the step is
    the step's own peak, sampled by the kernel rather than by polling.
    """

    def __enter__(self):
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        self.start_kib = status_kib("VmRSS")
        return self

    def __exit__(self, *exc):
        self.extra_bytes = (status_kib("VmHWM") - self.start_kib) * 1024
        return False


@contextlib.contextmanager
def stderr_silenced():
    """File descriptor 2 on /dev/null: native code writes there, bypassing sys.stderr."""
    saved = os.dup(2)
    try:
        with open(os.devnull, "w") as devnull:
            os.dup2(devnull.fileno(), 2)
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)
