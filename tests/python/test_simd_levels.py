"""The instruction-set levels: VANTOREL_SIMD and its refusals, the import
check (a processor without AVX2 or FMA imitated by hiding features), and the
same codes, distances and ids at every level this processor runs.  Each case
runs in a child, since the level is chosen once, on import."""

import pytest

import vantorel

# Codes, distances and ids of flat and IVF searches (first pass only and
# re-ranked by the original vectors, both metrics and layouts, a padded dim),
# printed as one digest.
SEARCH_DIGEST = """
import hashlib
import numpy as np
import vantorel
rng = np.random.default_rng(7)
digest = hashlib.sha256()
for dim, bits, metric in ((384, 4, "l2"), (300, 8, "ip"), (768, 4, "cosine")):
    x = rng.standard_normal((3000, dim), dtype=np.float32)
    q = rng.standard_normal((37, dim), dtype=np.float32)
    flat = vantorel.Index(dim, bits, keep_vectors=True, metric=metric, num_threads=4)
    flat.add(x)
    ivf = vantorel.IVFIndex(dim, 16, bits, keep_vectors=True, metric=metric, num_threads=4)
    ivf.train(x)
    ivf.add(x)
    digest.update(vantorel.VantorelSpace(dim, bits, num_threads=4).encode_batch(x).tobytes())
    for refine in (False, True):
        for result in (flat.search(q, 10, refine=refine), ivf.search(q, 10, 4, refine=refine),
                       flat.search(q[0], 5, refine=refine)):
            for array in result:
                digest.update(np.ascontiguousarray(array).tobytes())
print(vantorel.simd_level(), digest.hexdigest())
"""


def levels_here():
    """avx2, and avx512 where the processor has it (the default level is
    the widest)."""
    return ["avx2"] if vantorel.simd_level() == "avx2" else ["avx2", "avx512"]


def import_result(run_child, env):
    child = run_child("import vantorel; print(vantorel.simd_level())", env)
    return child.returncode, child.stdout.decode().strip(), child.stderr.decode()


@pytest.mark.parametrize("level", ["avx2", "avx512"])
def test_a_forced_level_is_the_level_in_use(run_child, level):
    if level not in levels_here():
        pytest.skip(f"this processor has no {level}")
    assert import_result(run_child, {"VANTOREL_SIMD": level}) == (0, level, "")


@pytest.mark.parametrize(
    "env, message",
    [
        ({"VANTOREL_SIMD": "sse4"}, "VANTOREL_SIMD must be avx2 or avx512, not 'sse4'"),
        ({"VANTOREL_SIMD": "AVX2"}, "VANTOREL_SIMD must be avx2 or avx512, not 'AVX2'"),
        (
            {"VANTOREL_SIMD": "avx512", "VANTOREL_HIDE_CPU_FEATURES": "avx512bw,avx512vl"},
            "VANTOREL_SIMD=avx512, but this processor lacks avx512bw, avx512vl",
        ),
        (
            {"VANTOREL_HIDE_CPU_FEATURES": "fma"},
            "vantorel needs a processor with AVX2 and FMA; this one lacks fma",
        ),
        (
            {"VANTOREL_HIDE_CPU_FEATURES": "avx2,bmi2", "VANTOREL_SIMD": "avx2"},
            "vantorel needs a processor with AVX2 and FMA; this one lacks avx2, bmi2",
        ),
    ],
)
@pytest.mark.parametrize("module", ["_vantorel", "vantorel._index"])
def test_refusals_are_one_line_import_errors(run_child, env, message, module):
    child = run_child(f"import {module}", env)
    assert child.returncode == 1
    last = child.stderr.decode().strip().splitlines()[-1]
    assert last == f"ImportError: {message}"


def test_without_avx512_the_default_is_avx2(run_child):
    assert import_result(run_child, {"VANTOREL_HIDE_CPU_FEATURES": "avx512f"}) == (0, "avx2", "")


def test_every_level_gives_the_same_codes_distances_and_ids(run_child):
    digests = {}
    for level in levels_here():
        child = run_child(SEARCH_DIGEST, {"VANTOREL_SIMD": level}, timeout=300)
        assert child.returncode == 0, child.stderr.decode()
        reported, digest = child.stdout.decode().split()
        assert reported == level
        digests[level] = digest
    assert len(set(digests.values())) == 1, digests
