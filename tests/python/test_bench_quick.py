"""The side-by-side benchmark, run end to end on tiny data sets.

Its packages (faiss, ScaNN, matplotlib, tqdm) are installed by `make bench`,
which runs this file before the benchmark; without them the test is skipped.
"""

import itertools
import re
import subprocess
import sys

import numpy as np
import pytest

from bench.compare import goals
from bench_support import ROOT, end_to_end_marks

pytestmark = end_to_end_marks("faiss", "scann", "matplotlib", "tqdm")

METHODS = ["vantorel 4-bit", "vantorel 8-bit", "NumPy X @ q", "faiss IndexFlatL2",
           "faiss SQ QT_8bit", "faiss SQ QT_4bit", "faiss RaBitQ 1-bit", "faiss RaBitQ 4-bit",
           "faiss PQFastScan M="]
EXACT = ["NumPy X @ q", "faiss IndexFlatL2"]
INDEX_ROWS = [r"vantorel\.Index [48]-bit", r"vantorel\.Index [48]-bit refine",
              r"faiss PQFastScan M=\d+", r"faiss PQFastScan M=\d+ \+ RefineFlat",
              r"ScaNN AH .* \+ reorder"]
INDEX_ROW_COUNTS = [2, 2, 1, 1, 1]  # rows matching each pattern
RERANKING = [r"vantorel\.Index [48]-bit refine", r"faiss .* \+ RefineFlat", r"ScaNN .*"]
PLOTS = ["recall10_vs_bytes.png", "search_rate_vs_recall10.png"]
REAL_SET_NAMES = ["minilm-debian d=384", "e5small-debian d=384"]
K100_MAX_DIM = 40  # the k = 100 tables run at d = 32 and 40 only
GOALS = [r"4-bit batch search rate ÷ faiss PQFastScan M=\d+",
         r"4-bit single-query latency ÷ .*", r"4-bit refine=True .* RefineFlat, .*",
         r"4-bit refine=True .* ScaNN .*", r"8-bit batch search rate ÷ .*",
         r"8-bit single-query latency ÷ our 4-bit's", r"Bytes per vector .*",
         r"Memory a batch search adds .*", r"R@10 at the default candidates .*",
         r"Our batch search rate on 2 threads .*"]
VERDICT = r"met|not met: .+|not measured: .+"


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
    # 48 is padded by our space and, like the real sets, above K100_MAX_DIM. A missing
    # real set is skipped.
    real = [tmp_path / name.split()[0] for name in REAL_SET_NAMES]
    for directory in real:
        tiny_real_set(directory)
    return (["--dims", "32", "48", "--offset-dims", "32", "--num-base", "3000",
             "--real-sets", *map(str, real), str(tmp_path / "absent"),
             "--k100-max-dim", str(K100_MAX_DIM)],
            ["synthetic d=32", "synthetic d=48", "off-origin d=32", *REAL_SET_NAMES])


def table_cells(text, marker):
    """The body rows, as lists of cells, of the first table after `marker`."""
    lines = text.split(marker, 1)[1].splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("|"))
    table = list(itertools.takewhile(lambda line: line.startswith("|"), lines[start:]))
    return [[cell.strip() for cell in line.strip("|").split("|")] for line in table[2:]]


def table_rows(text, marker):
    """{first cell: the other cells} of the first table after `marker`."""
    return {cells[0]: cells[1:] for cells in table_cells(text, marker)}


def rows_named(rows, prefix):
    return [cells for name, cells in rows.items() if name.startswith(prefix)]


def number(cell):
    return float(cell.replace(",", ""))


def only(rows, pattern):
    [row] = [cells for name, cells in rows.items() if re.fullmatch(pattern, name)]
    return row


def check_k100_tables(report, stdout, setting, rows):
    for method in METHODS:
        assert rows_named(rows, method), (setting, method)
    for exact in EXACT:
        recall_1, recall_10, recall_100 = rows[exact][5:8]
        assert (recall_1, recall_10, recall_100) == ("1.000", "1.000", "1.000"), exact
    assert f"{setting}\n\n| method | bytes/vec | train s" in stdout  # it reaches the terminal
    for bits in (4, 8):
        sweep = table_rows(report.split(f"### {setting}\n", 1)[1],
                           f"vantorel.Index {bits}-bit, k = 10")
        full_scan_recall = float(list(sweep.values())[-1][0])
        # Every centred code ranked exactly: no worse than the plain codes of
        # the scan path (centring only moves the codes to where the data is;
        # the small sets of a quick run leave about 0.01 of noise).
        assert full_scan_recall >= float(rows[f"vantorel {bits}-bit"][6]) - 0.01


def check_index_rows(dim, index_rows):
    assert [sum(bool(re.fullmatch(pattern, name)) for name in index_rows)
            for pattern in INDEX_ROWS] == INDEX_ROW_COUNTS, list(index_rows)
    assert len(index_rows) == sum(INDEX_ROW_COUNTS)
    # bytes, q/s and latency on 1 and 2 threads, R@10
    for cells in index_rows.values():
        assert all(re.fullmatch(r"[0-9.,]+", cell) for cell in cells[1:7]), cells
    fast_scan = next(name for name in index_rows if re.fullmatch(INDEX_ROWS[2], name))
    assert fast_scan == f"faiss PQFastScan M={dim}"
    refine = next(name for name in index_rows if re.fullmatch(INDEX_ROWS[3], name))
    assert refine == f"faiss PQFastScan M={dim // 2} + RefineFlat"


def check_calibrations(report, setting, index_rows):
    """Each re-ranking row runs at the fewest tried count reaching R@10 0.99, and reaches it."""
    calibrations = {cells[1]: cells[2:] for cells in table_cells(report, "\n## Re-ranked")
                    if cells[0] == setting}
    assert all(any(re.fullmatch(p, name) for name in calibrations) for p in RERANKING)
    for method, (tried, fewest, _) in calibrations.items():
        recalls = {int(count.replace(",", "")): float(recall)
                   for count, recall in (pair.split(": ") for pair in tried.split(", "))}
        reaching = [count for count, recall in recalls.items() if recall >= 0.99]
        assert fewest == (f"{min(reaching):,}" if reaching else "none on the grid"), method
        if reaching:
            assert float(index_rows[method][6]) >= 0.99, method


def check_goals(report, setting, index_rows):
    goals = [cells for cells in table_cells(report, "\n## Goals\n") if cells[1] == setting]
    assert [sum(bool(re.fullmatch(p, g[0])) for g in goals) for p in GOALS] == [1] * len(GOALS)
    assert all(re.fullmatch(VERDICT, g[4]) for g in goals), goals
    # The batch goal's ratios are the index table's rates, ours over the fast scan's.
    batch = next(g for g in goals if re.fullmatch(GOALS[0], g[0]))
    ours, peer = index_rows["vantorel.Index 4-bit"], only(index_rows, INDEX_ROWS[2])
    for threads, column in ((1, 2), (2, 3)):
        printed = float(re.search(rf"([0-9.]+)× on {threads} thr", batch[2])[1])
        expected = number(ours[column]) / number(peer[column])
        assert abs(printed - expected) <= 0.006 + 0.01 * expected, (batch, expected)


def check_centered_goals(report, settings, settings_table):
    """Every goal of centred codes on the sets it names, its ratios those of its figures;
    the off-origin sets' mean pairwise cosine at least 0.7."""
    from bench.compare.centered_goals import FLAT_GOALS

    rows = table_cells(report, "\n## Goals of centred codes\n")
    assert all(re.fullmatch(r"met|not met(: .+)?|not measured: .+|reported", row[-1])
               for row in rows), rows
    for goal in FLAT_GOALS:
        judged = {row[1] for row in rows if row[0] == goal.name}
        on = {name for name in settings if goal.judged_on(name)}
        assert judged == on or not on and [row[-1] for row in rows if row[0] == goal.name] == [
            "not measured: no such set in this run"], goal.name
    for row in rows:
        if row[5] != "—":
            ours, peer = (number(re.match(r"[\d,.]+", cell)[0]) for cell in row[3:5])
            # The ratio is printed to three decimals: small ones round by more than 1 %.
            assert float(row[5].rstrip("×")) == pytest.approx(ours / peer, rel=0.01,
                                                              abs=0.0005), row
    for setting in settings:
        cosine = float(settings_table[setting][4])
        assert cosine >= 0.7 if setting.startswith("off-origin") else -1 <= cosine <= 1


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
    assert "This run cannot settle the goals: " in report
    settings_table = table_rows(report, "\n## Settings\n")  # dim, base, queries, at k = 100
    stages = table_cells(report, "\n## Time of one query by stage")
    check_centered_goals(report, settings, settings_table)
    for setting in settings:
        section = report.split(f"\n## {setting}\n", 1)[1].split("\n## ", 1)[0]
        has_k100 = "| method | bytes/vec | train s" in section
        assert has_k100 == (settings_table[setting][3] == "80"), settings_table[setting]
        if has_k100:
            check_k100_tables(report, run.stdout, setting,
                              table_rows(report, f"\n## {setting}\n"))
        index_rows = table_rows(section, "At k = 10, on one thread and on two:")
        check_index_rows(int(settings_table[setting][0]), index_rows)
        check_calibrations(report, setting, index_rows)
        check_goals(report, setting, index_rows)
        assert sorted(cells[1] for cells in stages if cells[0] == setting) == ["4", "8"]
    # The add rate is judged on the d = 384 sets alone.
    add_rows = [cells for cells in table_cells(report, "\n## Goals\n")
                if cells[0].startswith("Index.add rate")]
    at_384 = [s for s in settings if settings_table[s][0] == "384"]
    assert [cells[1] for cells in add_rows] == (at_384 or ["—"])
    assert all(re.fullmatch(VERDICT if at_384 else "not measured: .+", c[4]) for c in add_rows)
    assert ("Biggest gap" in report) == any(settings_table[s][3] == "80" for s in settings)
    for plot in PLOTS:
        assert (out / plot).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        assert f"]({plot})" in report


def test_a_missing_real_set_is_skipped_with_one_line(tmp_path, capsys):
    from bench.compare.run import parse_args, real_set_plan

    assert real_set_plan(parse_args(["--real-sets", str(tmp_path / "absent")])) == []
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "skipped" in err


class FakeReranker:
    """Returns the exact top 10 once it re-ranks `needed` candidates, one miss before."""

    def __init__(self, needed):
        self.needed = needed
        self.candidates = None

    def set_reranked(self, candidates):
        self.candidates = candidates

    def search(self, queries, k):
        found = np.tile(np.arange(k), (len(queries), 1))
        if self.candidates < self.needed:
            found[:, -1] = -1
        return found


@pytest.mark.parametrize("needed, num_base, chosen, used", [
    (1, 5000, 10, 10),  # the grid's first count
    (37, 5000, 40, 40),  # between two counts: the next one up
    (2560, 5000, 2560, 2560),  # the grid's last count
    (2561, 5000, None, 2560),  # none reaches the target
    (120, 100, None, 100),  # the grid stops at the base size
])
def test_calibration_finds_the_fewest_candidates_reaching_the_target(needed, num_base, chosen,
                                                                      used):
    from bench.compare.benchmark import calibrate

    truth = np.tile(np.arange(10), (3, 1))
    result = calibrate(FakeReranker(needed), num_base, np.zeros((3, 4)), truth)
    assert (result.chosen, result.used) == (chosen, used)
    assert all((recall == 1.0) == (count >= needed) for count, recall in result.recalls.items())


def k10_row(role, family, bits, rates):
    from bench.compare.figures import IndexRowFigures

    return IndexRowFigures(
        setting="s", method=f"{family} {role} {bits}", family=family, role=role, bits=bits,
        setting_label="-", bytes_per_vector=1, queries_per_s=dict(zip((1, 2), rates)),
        latency_seconds={1: 1e-3, 2: 1e-3}, recall_10=0.9, search_peak_bytes=0)


@pytest.mark.parametrize("dim, rates, recall_gap, verdict", [
    (768, (160, 160), 0.004, "met"),
    (128, (140, 160), 0.0, "not met: below 1.5× on 1 thr"),
    (1536, (160, 360), 0.0, "not met: below 3.5× on 1 thr"),  # the wider target at d = 1536
    (768, (160, 160), 0.006, "not met: R@10 0.0060 below the full scan's"),
])
def test_batch_goal_needs_the_rate_on_both_thread_counts_and_the_recall(dim, rates, recall_gap,
                                                                        verdict):
    from bench.compare.figures import CandidateSweep, SettingFigures, SweepPoint
    from bench.compare.report import SettingView, batch_goal

    full_scan = 0.9
    rows = [k10_row("index", "vantorel", bits, rates) for bits in (4, 8)]
    rows += [k10_row("peer", "faiss", None, (100, 100)),
             k10_row("re-ranking peer", "faiss", None, (100, 100)),
             k10_row("re-ranking peer", "scann", None, (100, 100))]
    # The default, 100 candidates, beside the full scan of 1,000 codes.
    points = [SweepPoint(100, full_scan - recall_gap, 1.0), SweepPoint(1000, full_scan, 1.0)]
    sweeps = [CandidateSweep("ours", bits, 2, 300, 100, points, 1.0, 140.0) for bits in (4, 8)]
    view = SettingView(SettingFigures(dim=dim, methods=[], index_rows=rows, sweeps=sweeps,
                                      mean_cosine=0.0, costs=[]))
    assert batch_goal("s", view).verdict == verdict


@pytest.mark.parametrize("rule, ours, peer, verdict", [
    (goals.AtLeast(0.99), 0.99, None, "met"),
    (goals.AtLeast(0.99), 0.9899, None, "not met"),
    (goals.AtLeast(0.99), None, None, "not met: ours never reaches it"),
    (goals.RatioAtLeast(1.5), 150.0, 100.0, "met"),
    (goals.RatioAtLeast(1.5), 149.0, 100.0, "not met"),
    (goals.RatioAtLeast(1.5), 150.0, None, "not measured: the peer never reaches it"),
    (goals.RatioAtMost(1.1), 1.1, 1.0, "met"),
    (goals.RatioAtMost(1.1), 1.2, 1.0, "not met"),
    (goals.NotBelowPeer(0.005), 0.896, 0.9, "met"),
    (goals.NotBelowPeer(0.005), 0.894, 0.9, "not met"),
    (goals.NotAbovePeer(4), 44.0, 40.0, "met"),
    (goals.NotAbovePeer(4), 44.5, 40.0, "not met"),
    (goals.Reported(), 150, None, "reported"),
])
def test_goal_rules_judge_each_figure(rule, ours, peer, verdict):
    goal = goals.Goal("g", ("e5small",), rule,
                      lambda view: [goals.Figure("4-bit", ours, peer, "p", "never reaches it")],
                      goals.count)
    [row] = goals.goal_rows([goal], {"e5small-debian d=384": None})
    assert row[-1] == verdict


def test_a_goal_on_no_set_of_the_run_says_so():
    goal = goals.Goal("g", ("e5small",), goals.AtLeast(1), lambda view: [], goals.count)
    assert [row[-1] for row in goals.goal_rows([goal], {"synthetic d=32": None})] == [
        "not measured: no such set in this run"]


def test_off_origin_sets_sit_in_a_narrow_cone_and_the_cosine_is_the_pairs_mean():
    from bench.compare.datasets import OFF_ORIGIN_OFFSET, mean_pairwise_cosine, synthetic_set

    rng = np.random.default_rng(5)
    vectors = rng.standard_normal((50, 6)) + 1.0
    units = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    pairs = units @ units.T
    expected = pairs[~np.eye(50, dtype=bool)].mean()
    assert mean_pairwise_cosine(vectors) == pytest.approx(expected, rel=1e-12)
    # The cone narrows little with the dim (0.84 at 128, 0.83 at 1536, whose mixture alone
    # takes seconds to draw); today's mixture stays wide (0.26 at 128).
    for dim in (128, 768):
        shifted, _ = synthetic_set(dim, 2000, 1, seed=0, offset=OFF_ORIGIN_OFFSET)
        assert mean_pairwise_cosine(shifted) >= 0.7, dim
    assert mean_pairwise_cosine(synthetic_set(128, 2000, 1, seed=0)[0]) < 0.7
