"""Time, peak memory and recall of one step."""

import ctypes

from bench.common import median_seconds

from .settings import TIMED_RUNS, TRUTH_NEIGHBOURS


def median_run(fn, repeats=TIMED_RUNS):
    """(median seconds of `repeats` timed calls after one warm-up call, the last call's result)."""
    results = []
    seconds = median_seconds(lambda: results.append(fn()), repeats=repeats)
    return seconds, results[-1]


def _status_kib(field):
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
        self.start_kib = _status_kib("VmRSS")
        return self

    def __exit__(self, *exc):
        self.extra_bytes = (_status_kib("VmHWM") - self.start_kib) * 1024
        return False


def recall_at(found, truth, at):
    """Share of the exact top min(at, 10) that appears among the first `at` results.

    recall@1: the first result is the exact nearest neighbour; recall@10: the
    overlap of the returned and exact top 10, over 10; recall@100: how many of
    the exact top 10 are among the 100 returned, over 10. Averaged over queries.
    """
    wanted = truth[:, :min(at, TRUTH_NEIGHBOURS)]
    hits = (wanted[:, :, None] == found[:, None, :at]).any(axis=2)
    return float(hits.mean())
