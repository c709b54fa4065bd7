"""The side-by-side benchmark, run end to end on tiny data sets.

Its packages (faiss, matplotlib, tqdm) are installed by `make bench`, which
runs this file before the benchmark; without them the test is skipped.
"""

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
MISSING = [name for name in ("faiss", "matplotlib", "tqdm") if importlib.util.find_spec(name) is None]
pytestmark = [
    pytest.mark.skipif(bool(MISSING), reason=f"benchmark packages not installed "
                       f"({', '.join(MISSING)}); `make bench` installs them and runs this test"),
    # The sanitized run preloads ASan into every child: it would time instrumented
    # code and report faiss's and matplotlib's own allocations as ours.
    pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                       reason="the benchmark runs against the release build only"),
]

METHODS = ["vantorel 4-bit", "vantorel 8-bit", "NumPy X @ q", "faiss IndexFlatL2",
           "faiss SQ QT_8bit", "faiss SQ QT_4bit", "faiss RaBitQ 1-bit", "faiss RaBitQ 4-bit",
           "faiss PQFastScan M="]
EXACT = ["NumPy X @ q", "faiss IndexFlatL2"]
PLOTS = ["recall10_vs_bytes.png", "search_rate_vs_recall10.png"]


def user_data_file(tmp_path):
    """Clustered float64 vectors (converted by the benchmark), dim 40, 3,000 rows."""
    rng = np.random.default_rng(7)
    centres = rng.standard_normal((30, 40)) * 3
    data = centres[rng.integers(0, 30, 3000)] + rng.standard_normal((3000, 40))
    path = tmp_path / "mine.npy"
    np.save(path, data)
    return ["--data", str(path)], ["mine.npy"]


def synthetic_sets(tmp_path):
    # 48 is padded by our space; both need a PQ code size chosen among the divisors.
    return ["--dims", "32", "48", "--num-base", "3000"], ["synthetic d=32", "synthetic d=48"]


def main_table_rows(report, setting):
    """{method: row cells} of the first table under the setting's heading."""
    section = report.split(f"## {setting}\n\n", 1)[1].split("\n\n")[0]
    rows = [line.strip("|").split("|") for line in section.splitlines()[2:]]
    return {cells[0].strip(): [cell.strip() for cell in cells[1:]] for cells in rows}


@pytest.mark.parametrize("data_args", [synthetic_sets, user_data_file])
def test_quick_run_reports_every_method_and_draws_the_plots(tmp_path, data_args):
    args, settings = data_args(tmp_path)
    out = tmp_path / "results"
    # One thread: this checks what the run writes, not its speed, and OpenMP teams on
    # a machine busy with other tests slow faiss's training many times over.
    run = subprocess.run(
        [sys.executable, "-m", "bench.compare.run", "--quick", "--num-queries", "80",
         "--threads", "1", "--out", str(out), "--cache-dir", str(tmp_path / "cache"), *args],
        cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]

    report = (out / "REPORT.md").read_text()
    for setting in settings:
        rows = main_table_rows(report, setting)
        for method in METHODS:
            assert [name for name in rows if name.startswith(method)], (setting, method)
        for exact in EXACT:
            recall_1, recall_10, recall_100 = rows[exact][5:8]
            assert (recall_1, recall_10, recall_100) == ("1.000", "1.000", "1.000"), exact
        assert f"{setting}\n\n| method |" in run.stdout  # the main table reaches the terminal
    assert re.search(r"Biggest gap: .* at [0-9.]+× the rate of ", report)
    for plot in PLOTS:
        assert (out / plot).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        assert f"]({plot})" in report
