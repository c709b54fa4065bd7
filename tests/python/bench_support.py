"""What the tests of the benchmark scripts share: where the project and the
real set are, and the marks that skip a run of a script where it cannot run."""

import importlib.util
import os
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
REAL_SET = ROOT.parent / "shared/data/minilm-debian"


def end_to_end_marks(*packages, real_set=False):
    """Skips for a test that runs a benchmark script: without its packages
    (`make bench` installs them), without the real set when it reads it, and
    under the sanitizers, whose preloaded ASan would time instrumented code
    and report the peers' own allocations as ours."""
    missing = [name for name in packages if importlib.util.find_spec(name) is None]
    marks = [
        pytest.mark.skipif(bool(missing), reason=f"benchmark packages not installed "
                           f"({', '.join(missing)}); `make bench` installs them"),
        pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                           reason="the benchmark runs against the release build only"),
    ]
    if real_set:
        marks.append(pytest.mark.skipif(not REAL_SET.is_dir(), reason=f"{REAL_SET} is not there"))
    return marks


def end_to_end(*packages, real_set=True):
    """end_to_end_marks as one decorator."""
    def mark(test):
        for m in end_to_end_marks(*packages, real_set=real_set):
            test = m(test)
        return test
    return mark
