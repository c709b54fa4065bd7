"""bench/bench_ivf.py: its ground truth and rate interpolation, and a tiny end-to-end run.

Its packages (faiss, ScaNN, hnswlib, matplotlib) are installed by `make bench`;
without them the end-to-end test is skipped.
"""

import re
import subprocess
import sys
import weakref

import numpy as np
import pytest

from bench_support import ROOT, end_to_end

sys.path.insert(0, str(ROOT / "bench"))
import bench_ivf  # noqa: E402
PEERS = ["faiss IVFPQFastScan", "faiss IVFRaBitQFastScan", "ScaNN tree+AH+reorder", "hnswlib"]
SETS = ["minilm-debian", "e5small-debian", "synthetic"]
OFF_ORIGIN = ["off-origin d=32", "off-origin d=48"]
VERDICT = r"met(?: \(the peer never reaches it\))?|not met[^|]*|not measured[^|]*|reported"
REFINED = "vantorel IVFIndex, refine (vectors kept)"


def test_exact_top_k_matches_float64_brute_force():
    """Blocks smaller than the base, so the running shortlist is merged across blocks."""
    rng = np.random.default_rng(3)
    base = rng.standard_normal((3000, 24)).astype(np.float32) + 5.0  # offset: cancellation
    queries = base[:40] + 0.01 * rng.standard_normal((40, 24)).astype(np.float32)
    saved = bench_ivf.TRUTH_BASE_BLOCK
    bench_ivf.TRUTH_BASE_BLOCK = 700
    try:
        found = bench_ivf.exact_top_k(base, queries, k=10)
    finally:
        bench_ivf.TRUTH_BASE_BLOCK = saved
    exact = ((base.astype(np.float64)[None] - queries.astype(np.float64)[:, None]) ** 2).sum(-1)
    np.testing.assert_array_equal(found, np.argsort(exact, axis=1, kind="stable")[:, :10])


def curve(*points):
    return [bench_ivf.Point(i, recall, {1: rate}) for i, (recall, rate) in enumerate(points)]


@pytest.mark.parametrize("points, recall, rate, how", [
    # halfway between 100 and 400 q/s in log(rate): 200
    (curve((0.7, 400.0), (0.9, 100.0)), 0.8, 200.0, "interpolated"),
    (curve((0.5, 900.0), (0.7, 400.0), (0.9, 100.0), (0.95, 50.0)), 0.9, 100.0, "interpolated"),
    (curve((0.85, 300.0), (0.95, 30.0)), 0.8, 300.0, "first point"),
    (curve((0.5, 300.0), (0.79, 30.0)), 0.8, None, "never reaches 0.80 (best 0.790)"),
])
def test_rate_at(points, recall, rate, how):
    found, found_how = bench_ivf.rate_at(points, recall, 1)
    assert found_how == how
    assert found == pytest.approx(rate) if rate else found is None


def test_refined_goal_rows_take_the_fastest_refined_curve():
    # Only the refined curve at fewer candidates reaches 0.90, and it is the
    # faster one at 0.80: both refined rows must come from it, not from the
    # default-candidates curve alone.
    def fixed(name, family, points, build=1.0):
        return bench_ivf.Curve(name, family, "nprobe", build, 300.0, 1024,
                               [bench_ivf.Point(i, r, {1: q, 2: 2 * q})
                                for i, (r, q) in enumerate(points)])
    peer = fixed("ScaNN tree+AH+reorder", "scann", [(0.7, 1000.0), (0.95, 100.0)], build=2.0)
    curves = [fixed("vantorel IVFIndex", "ours", [(0.7, 1000.0), (0.85, 500.0)]),
              fixed(REFINED, "refined", [(0.75, 400.0), (0.85, 300.0)]),
              fixed(f"{REFINED}, candidates 50", "refined", [(0.75, 900.0), (0.92, 600.0)]),
              fixed("vantorel Index (flat)", "flat", [(0.9, 50.0)]),
              peer]
    data = type("Set", (), {"name": "synthetic", "slug": "synthetic"})()
    rows = bench_ivf.goal_rows([(data, (curves, None))], [], False, None)
    refined = {label: measured for label, _, measured, _, _ in rows if "ours refined" in label}
    for recall in bench_ivf.GOAL_RECALLS:
        label = next(k for k in refined if f"R@10 {recall:.2f}" in k)
        mine = bench_ivf.rate_at(curves[2].points, recall, 1)[0]
        theirs = bench_ivf.rate_at(peer.points, recall, 1)[0]
        assert refined[label].startswith(f"{mine / theirs:.2f}× on 1 thr")


def test_retiming_takes_each_curves_goal_points_and_their_medians(monkeypatch):
    # A fake clock that a search advances by 1 ms x knob x threads: a re-timed
    # point's rate is then known exactly.  Goal rates are read from the points
    # bracketing 0.80 and 0.90, or from a first point already above: those are
    # re-timed, on every thread count, and nothing else is; a point whose sweep
    # call was slow keeps its sweep rate.
    clock = [0.0]
    calls = []

    class Fake:
        def search(self, queries, knob, threads):
            calls.append((knob, threads))
            clock[0] += 0.001 * knob * threads

        def release(self):
            pass

    monkeypatch.setattr(bench_ivf.time, "perf_counter", lambda: clock[0])
    monkeypatch.setattr(bench_ivf, "SETTLE_SECONDS", 0.0)
    n = 40
    slow = n / (2 * bench_ivf.SLOW_CALL_SECONDS)  # q/s of a call twice the slow limit

    def fixed(family, points):
        return bench_ivf.Curve(family, family, "nprobe", 1.0, 300.0, 0,
                               [bench_ivf.Point(knob, r, dict(qps)) for knob, r, qps in points],
                               method=Fake())
    ours = fixed("ours", [(1, 0.70, {1: 900.0, 2: 900.0}), (2, 0.78, {1: 900.0, 2: 900.0}),
                          (3, 0.85, {1: 900.0, 2: 900.0}), (4, 0.88, {1: 900.0, 2: 900.0}),
                          (5, 0.92, {1: 900.0, 2: 900.0}), (6, 0.95, {1: 900.0, 2: 900.0})])
    peer = fixed("scann", [(7, 0.82, {1: 900.0, 2: slow}), (8, 0.85, {1: 900.0, 2: 900.0})])
    flat = fixed("flat", [(9, 0.90, {1: 900.0, 2: 900.0})])
    data = type("Set", (), {"queries": np.zeros((n, 4), np.float32)})()
    bench_ivf.retime_goal_points([ours, peer, flat], data, 3, lambda message: None)

    retimed = {(p.knob, t) for c in (ours, peer, flat) for p in c.points for t in (1, 2)
               if p.qps[t] not in (900.0, slow)}
    assert retimed == {(k, t) for k in (2, 3, 4, 5) for t in (1, 2)} | {(7, 1)}
    assert {(p.knob, t) for c in (ours, peer, flat) for p in c.points for t in p.retimed} == retimed
    for knob, t in retimed:
        point = next(p for c in (ours, peer) for p in c.points if p.knob == knob)
        assert point.qps[t] == pytest.approx(n / (0.001 * knob * t))
    assert peer.points[0].qps[2] == slow
    # an untimed call and a timed one, a round
    assert sorted(calls) == sorted(2 * 3 * list(retimed))


def test_retiming_keeps_the_median_of_its_rounds(monkeypatch):
    # The timed call of the second of three rounds falls in a burst ten times
    # slower: the median leaves it out, a mean or the last round would not.
    clock, calls = [0.0], []

    class Fake:
        def search(self, queries, knob, threads):
            calls.append(knob)
            clock[0] += 0.001 * (10.0 if len(calls) == 4 else 1.0)

    monkeypatch.setattr(bench_ivf.time, "perf_counter", lambda: clock[0])
    monkeypatch.setattr(bench_ivf, "SETTLE_SECONDS", 0.0)
    monkeypatch.setattr(bench_ivf, "THREADS", (1,))
    c = bench_ivf.Curve("ours", "ours", "nprobe", 1.0, 1.0, 0,
                        [bench_ivf.Point(1, 0.85, {1: 900.0})], method=Fake())
    data = type("Set", (), {"queries": np.zeros((40, 4), np.float32)})()
    bench_ivf.retime_goal_points([c], data, 3, lambda message: None)
    assert len(calls) == 6 and c.points[0].qps[1] == pytest.approx(40 / 0.001)


def test_the_scale_path_frees_the_4bit_indexes_before_the_refined_build(monkeypatch):
    # The 4-bit curves' methods share one dict of indexes (with_candidates): a
    # curve that kept its method would keep the 4-bit index beside the refined
    # one, which holds the float32 vectors (6 GB at 4,000,000).
    rng = np.random.default_rng(0)
    base = rng.standard_normal((3000, 32)).astype(np.float32)
    queries = base[:30] + 0.01
    data = bench_ivf.DataSet("tiny", "tiny", base, queries,
                             bench_ivf.exact_top_k(base, queries), "tiny")
    four_bit, build = [], bench_ivf.Ours.build

    def watched(self, base):
        if self.refine:
            assert four_bit and all(ref() is None for ref in four_bit)
        seconds = build(self, base)
        if not self.refine:
            four_bit.extend(weakref.ref(index) for index in self.by_threads.values())
        return seconds

    monkeypatch.setattr(bench_ivf.Ours, "build", watched)
    monkeypatch.setattr(bench_ivf, "SETTLE_SECONDS", 0.0)
    config = bench_ivf.Config(repeats=1, thin=True, skip=(), retime_rounds=1)
    curves, checks = bench_ivf.our_curves(data, config, lambda message: None, threads=(1,))
    assert checks is None and curves and all(c.method is None for c in curves)


def markdown_rows(section):
    return [[cell.strip() for cell in line.strip("|").split("|")]
            for line in section.splitlines() if line.startswith("| ") and "---" not in line][1:]


def check_centered_goals(report):
    """Every goal of centred codes on its sets, each row's ratio its two figures' ratio, and
    the agreement of every set at 4 and 8 bits."""
    section = report.split("## Goals of centred codes")[1].split("\n## ")[0]
    goals, agreement = section.split("### The default against the exact mode")
    rows = markdown_rows(goals)
    assert all(re.fullmatch(VERDICT, row[-1]) for row in rows), rows
    judged = {(row[0], row[1]) for row in rows}
    assert judged == {(goal.name, name) for goal in bench_ivf.IVF_GOALS
                      for name in SETS + OFF_ORIGIN if goal.judged_on(name)}
    e5small_rates = [row for row in rows if row[1] == "e5small-debian" and "queries/s" in row[0]]
    assert len(e5small_rates) == 3 * len(bench_ivf.CENTERED_RECALLS)
    for row in rows:
        if row[5] != "—":
            ours, peer = (float(re.match(r"[\d,.]+", cell)[0].replace(",", ""))
                          for cell in row[3:5])
            # The ratio is printed to three decimals: small ones round by more than 1 %.
            assert float(row[5].rstrip("×")) == pytest.approx(ours / peer, rel=0.01,
                                                              abs=0.0005), row
    shares = {(row[0], int(row[2])): float(row[6]) for row in markdown_rows(agreement)}
    assert set(shares) == {(name, bits) for name in ["minilm-debian", "e5small-debian",
                                                     *OFF_ORIGIN] for bits in (4, 8)}
    assert all(0.0 <= share <= 1.0 for share in shares.values())


@end_to_end("faiss", "scann", "hnswlib", "matplotlib")
def test_quick_run_writes_report_and_plots(tmp_path):
    out = tmp_path / "results"
    subprocess.run([sys.executable, "bench/bench_ivf.py", "--quick", "--real-base", "4000",
                    "--synthetic-base", "6000", "--queries", "40", "--scale", "3000", "6000",
                    "12000", "--offset-dims", "32", "48", "--offset-base", "3000",
                    "--out", str(out), "--cache", str(tmp_path / "cache")],
                   cwd=ROOT, check=True, capture_output=True, timeout=900)
    report = (out / "IVF.md").read_text()
    assert "Quick run" in report
    check_centered_goals(report)
    goals = report.split("## Goals\n")[1].split("\n## ")[0]
    verdicts = re.findall(rf"\| ({VERDICT}) \|$", goals, re.M)
    # per set: 2 recalls x 4 peers, each 4-bit and refined, 2 builds, memory; minilm also
    # the two nprobe checks; scale
    assert len(verdicts) == len(SETS) * (2 * 2 * 4 + 2 + 1) + 2 + 1
    for name in SETS:
        for peer in PEERS:
            assert re.search(rf"vs {re.escape(peer)} \| {name} \|", goals)
            refined = re.search(rf"vs {re.escape(peer)} \(ours refined, vectors kept: "
                                rf"([\d,]+) B / vector\) \| {name} \|", goals)
            # the kept float32 vectors alone are 4 d = 1,536 bytes a vector
            assert refined and int(refined[1].replace(",", "")) > 1536
        section = report.split(f"## {name}")[1].split("\n## ")[0]
        built = section.split("### Build and memory")[1].split("###")[0]
        assert f"| {REFINED} |" in built and ", candidates " not in built  # one row an index
        curves = section.split("### Curves")[1]
        for method in ["vantorel IVFIndex", REFINED, "vantorel Index (flat)", *PEERS]:
            assert f"| {method} |" in curves
        # our curves at a third, half and twice default_candidates (the default's first
        # count, 75 at d 384), the refined ones at a fifth, third and half
        for candidates in (25, 38, 150):
            assert f"| vantorel IVFIndex, candidates {candidates} |" in curves
        assert "| vantorel IVFIndex, candidates 15 |" not in curves
        for candidates in (15, 25, 38, 150):
            assert (f"| {REFINED}, candidates {candidates} |" in curves) == (candidates < 75)
        slug = name.removesuffix("-debian")
        assert (out / f"ivf_{slug}.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    scale = report.split("## Scale")[1]
    assert all(f"| {n:,} |" in scale for n in (3000, 6000, 12000))
    # one configuration at every size, the one the section's text names
    named = re.findall(r"\| (vantorel IVFIndex[^|]*) \|$", scale, re.M)
    uses_refined = "takes the refined configuration" in scale
    assert named and all(name.startswith(REFINED) == uses_refined for name in named)
