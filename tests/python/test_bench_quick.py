"""The side-by-side benchmark, run end to end on tiny data sets.

Its packages (faiss, ScaNN, matplotlib, tqdm) are installed by `make bench`,
which runs this file before the benchmark; without them the test is skipped.
"""

import importlib.util
import itertools
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
MISSING = [name for name in ("faiss", "scann", "matplotlib", "tqdm")
           if importlib.util.find_spec(name) is None]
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
INDEX_ROWS = [r"vantorel\.Index [48]-bit", r"vantorel\.Index [48]-bit refine",
              r"vantorel [48]-bit distance_m_to_n \+ argpartition", r"faiss PQFastScan M=\d+",
              r"faiss PQFastScan M=\d+ \+ RefineFlat k_factor 4", r"ScaNN AH .* \+ reorder\(100\)"]
INDEX_ROW_COUNTS = [2, 2, 2, 1, 1, 1]  # rows matching each pattern
PLOTS = ["recall10_vs_bytes.png", "search_rate_vs_recall10.png"]
REAL_SET_NAME = "minilm-debian d=384"


def clustered(rng, rows, dim):
    centres = rng.standard_normal((30, dim)) * 3
    return centres[rng.integers(0, 30, rows)] + rng.standard_normal((rows, dim))


def user_data_file(tmp_path):
    """Clustered float64 vectors (converted by the benchmark), dim 40, 3,000 rows."""
    path = tmp_path / "mine.npy"
    np.save(path, clustered(np.random.default_rng(7), 3000, 40))
    return ["--data", str(path)], ["mine.npy"]


def tiny_real_set(directory):
    """The real set's three files, float16 vectors and int32 exact neighbours, at 2,000 rows."""
    rng = np.random.default_rng(11)
    base, queries = (clustered(rng, rows, 384).astype(np.float16) for rows in (2000, 90))
    x, q = base.astype(np.float64), queries.astype(np.float64)
    distances = (x * x).sum(axis=1) - 2 * q @ x.T  # + |q|^2, the same along each row
    directory.mkdir()
    np.save(directory / "base.f16.npy", base)
    np.save(directory / "queries.f16.npy", queries)
    np.save(directory / "gt_ids.i32.npy", np.argsort(distances, axis=1)[:, :100].astype(np.int32))


def synthetic_and_real_sets(tmp_path):
    # 48 is padded by our space; both need a PQ code size chosen among the divisors.
    tiny_real_set(tmp_path / "real")
    return (["--dims", "32", "48", "--num-base", "3000", "--real-set", str(tmp_path / "real")],
            ["synthetic d=32", "synthetic d=48", REAL_SET_NAME])


def table_rows(text, marker):
    """{first cell: the other cells} of the first table after `marker`."""
    lines = text.split(marker, 1)[1].splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("|"))
    table = list(itertools.takewhile(lambda line: line.startswith("|"), lines[start:]))
    rows = [line.strip("|").split("|") for line in table[2:]]
    return {cells[0].strip(): [cell.strip() for cell in cells[1:]] for cells in rows}


def rows_named(rows, prefix):
    return [cells for name, cells in rows.items() if name.startswith(prefix)]


@pytest.mark.parametrize("data_args", [synthetic_and_real_sets, user_data_file])
def test_quick_run_reports_every_method_and_draws_the_plots(tmp_path, data_args):
    args, settings = data_args(tmp_path)
    out = tmp_path / "results"
    # One thread: this checks what the run writes, not its speed, and OpenMP teams on
    # a machine busy with other tests slow faiss's training many times over.
    run = subprocess.run(
        [sys.executable, "-m", "bench.compare.run", "--quick", "--num-queries", "80",
         "--threads", "1", "--out", str(out), "--cache-dir", str(tmp_path / "cache"), *args],
        cwd=ROOT, capture_output=True, text=True, timeout=900)
    assert run.returncode == 0, run.stderr[-3000:]

    report = (out / "REPORT.md").read_text()
    base_sizes = {name: cells[1] for name, cells in table_rows(report, "\n## Settings\n").items()}
    for setting in settings:
        rows = table_rows(report, f"\n## {setting}\n")
        for method in METHODS:
            assert rows_named(rows, method), (setting, method)
        for exact in EXACT:
            recall_1, recall_10, recall_100 = rows[exact][5:8]
            assert (recall_1, recall_10, recall_100) == ("1.000", "1.000", "1.000"), exact
        assert f"{setting}\n\n| method |" in run.stdout  # the main table reaches the terminal

        section = report.split(f"\n## {setting}\n", 1)[1]
        index_rows = table_rows(section, "At k = 10, on one thread and on two:")
        assert [sum(bool(re.fullmatch(pattern, name)) for name in index_rows)
                for pattern in INDEX_ROWS] == INDEX_ROW_COUNTS, list(index_rows)
        assert len(index_rows) == sum(INDEX_ROW_COUNTS)
        for cells in index_rows.values():  # bytes, q/s on 1 and 2 threads, latency, R@10
            assert all(re.fullmatch(r"[0-9.,]+", cell) for cell in cells[:5]), cells

        for bits in (4, 8):
            sweep = table_rows(report.split(f"### {setting}\n", 1)[1],
                               f"vantorel.Index {bits}-bit, k = 10")
            candidates = list(sweep)
            assert candidates[-1] == f"{base_sizes[setting]} (full scan)", candidates
            # Every code ranked exactly ranks as today's scan path does.
            full_scan_recall = float(sweep[candidates[-1]][0])
            scan_recall = float(index_rows[f"vantorel {bits}-bit distance_m_to_n + "
                                           "argpartition"][4])
            assert abs(full_scan_recall - scan_recall) <= 0.0005, (setting, bits)
    assert re.search(r"Biggest gap: .* at [0-9.]+× the rate of ", report)
    for plot in PLOTS:
        assert (out / plot).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        assert f"]({plot})" in report


def test_a_missing_real_set_is_skipped_with_one_line(tmp_path, capsys):
    from bench.compare.run import parse_args, real_set_plan

    assert real_set_plan(parse_args(["--real-set", str(tmp_path / "absent")])) == []
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "skipped" in err
