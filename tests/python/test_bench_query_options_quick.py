"""bench/bench_query_options.py: its exact answers and data transforms, and a tiny
end-to-end run.

faiss (and the other benchmark packages) are installed by `make bench`; without
them the end-to-end test is skipped.
"""

import re
import subprocess
import sys

import numpy as np
import pytest

from bench_support import ROOT, end_to_end

sys.path.insert(0, str(ROOT))
from bench import bench_query_options as options  # noqa: E402


def test_exact_inner_product_top_k_matches_float64_ranking():
    """More queries than one block, a mean offset (float32 products lose digits), norms
    that vary, and duplicated rows whose ties must go to the lower row."""
    rng = np.random.default_rng(5)
    base = (rng.standard_normal((600, 16)) + 3.0) * rng.uniform(0.5, 2.0, (600, 1))
    base[300:320] = base[:20]  # equal inner products: the lower row first
    base = base.astype(np.float32)
    queries = rng.standard_normal((300, 16)).astype(np.float32)
    found = options.exact_inner_product_top_k(base, queries, k=10)
    products = queries.astype(np.float64) @ base.astype(np.float64).T
    rows = np.broadcast_to(np.arange(len(base)), products.shape)
    expected = np.lexsort((rows, -products))[:, :10]
    np.testing.assert_array_equal(found, expected)


@pytest.mark.parametrize("allowed", [
    np.array([7, 3, 200, 3, 41]),  # unsorted, repeated, fewer than k
    np.arange(0, 400, 9),
    np.arange(400),  # everything: the unfiltered top k
])
def test_exact_allowed_top_k_matches_masked_brute_force(allowed):
    rng = np.random.default_rng(8)
    base = (rng.standard_normal((400, 12)) + 4.0).astype(np.float32)
    queries = base[::50] + 0.01 * rng.standard_normal((8, 12)).astype(np.float32)
    found = options.exact_allowed_top_k(base, queries, allowed, k=10)
    distances = ((base.astype(np.float64)[None] - queries.astype(np.float64)[:, None]) ** 2
                 ).sum(-1)
    barred = np.ones(len(base), bool)
    barred[allowed] = False
    distances[:, barred] = np.inf
    expected = np.argsort(distances, axis=1, kind="stable")[:, :min(10, len(set(allowed)))]
    np.testing.assert_array_equal(found, expected)


def test_rescaled_rows_and_allowed_ids_are_as_documented():
    rng = np.random.default_rng(2)
    base = rng.standard_normal((1000, 8)).astype(np.float32)
    scaled = options.rescaled(base)
    norms = np.linalg.norm(scaled, axis=1)
    assert norms.min() >= 0.5 - 1e-5 and norms.max() <= 2.0 + 1e-5
    assert norms.max() - norms.min() > 1.4  # drawn across the range, not pinned at one value
    np.testing.assert_allclose(options.unit_rows(scaled), options.unit_rows(base), atol=1e-6)
    np.testing.assert_array_equal(scaled, options.rescaled(base))  # seeded

    smaller, larger = (options.allowed_ids(1000, f) for f in (0.05, 0.5))
    assert (len(smaller), len(larger)) == (50, 500)
    assert np.isin(smaller, larger).all()
    assert (np.diff(larger) > 0).all()
    assert len(options.allowed_ids(1000, 0.001)) == options.K  # never fewer than k
    np.testing.assert_array_equal(options.allowed_ids(1000, 1.0), np.arange(1000))


@end_to_end("faiss", "scann")
def test_quick_run_writes_goal_table(tmp_path):
    out = tmp_path / "results"
    subprocess.run([sys.executable, "bench/bench_query_options.py", "--quick",
                    "--real-base", "3000", "--synthetic-base", "3000", "--queries", "40",
                    "--budget", "0.1", "--out", str(out), "--cache", str(tmp_path / "cache")],
                   cwd=ROOT, check=True, capture_output=True, timeout=300)
    report = (out / "QUERY_OPTIONS.md").read_text()
    assert "Quick run" in report
    goals = report.split("## Goals")[1].split("\n## ")[0]
    rows = re.findall(r"^\| (.+?) \| (.+?) \| .+ \| (met|not met[^|]*|reported) \|$", goals, re.M)
    scaled, real, synthetic = "minilm-debian, norms 0.5–2.0", "minilm-debian", "synthetic d=128"
    expected = {(f'"{m}" q/s over {over}', s) for s in (scaled, synthetic)
                for m in ("ip", "cosine") for over in ('"l2"', options.FAISS_IP)}
    expected |= {(f'recall@10 of "ip" vs {options.FAISS_IP}', scaled),
                 ('recall@10 of "ip" at default candidates vs full scan', scaled),
                 ("the estimate's error grows with ‖q‖‖x‖", scaled)}
    expected |= {(f"{what} with {f} allowed {than}", s) for s in (real, synthetic)
                 for f in ("1 %", "50 %")
                 for what, than in (("q/s", "over unfiltered"), ("recall@10", "vs unfiltered"))}
    assert {(goal, where) for goal, where, _ in rows} == expected
    assert len(rows) == len(expected)
    for name in (real, synthetic):
        section = report.split(f"## Filters on {name} (l2)")[1].split("\n## ")[0]
        for label in ["none (unfiltered)", *(f"{100 * f:g} %" for f in options.FRACTIONS)]:
            row = re.search(rf"^\| {re.escape(label)} \| [\d,]+ \|(.*)\|$", section, re.M)
            assert row and "—" not in row.group(1), label  # batch and single rates, recall
        assert "| faiss SQ QT_4bit L2 | 1 % |" in section
