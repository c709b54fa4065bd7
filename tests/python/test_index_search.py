"""vantorel.Index.search: exact values, the exact full scan, the default
first pass, refinement by the stored vectors, and the padding warning."""

import os
import warnings

import numpy as np
import pytest

import vantorel
from index_support import clustered, embedding_like, exact_top_k, make_index, off_origin, shifted

DATA = os.path.join(os.path.dirname(__file__), "..", "..", "..", "shared", "data", "minilm-debian")


@pytest.mark.parametrize("center", ["mean", None, "given"])
@pytest.mark.parametrize("bits", [2, 4, 5, 8])
@pytest.mark.parametrize("dim", [3, 100, 128, 384, 1000])
def test_full_candidates_equal_the_exact_top_k_of_distance_m_to_n(bits, dim, center):
    # Codes of x - center and queries scored as q - center (plain codes and
    # queries for center=None), bit for bit.
    rng = np.random.default_rng(dim * 10 + bits)
    n = 101  # not a multiple of the 32-code block
    X = (rng.standard_normal((n, dim)) + 1.5).astype(np.float32)
    X[50:60] = X[40:50]  # equal codes: ties that only the id order breaks
    X[60] = X[:n].mean(axis=0)  # a row at (about) the mean: a zero vector for the space
    ids = rng.permutation(1000)[:n].astype(np.int64)
    given = rng.standard_normal(dim).astype(np.float32)
    index = make_index(dim, bits, center=given if center == "given" else center)
    index.add(X, ids=ids)
    if center == "given":
        np.testing.assert_array_equal(index.center, given)
    Q = (rng.standard_normal((7, dim)) + 1.5).astype(np.float32)
    Q[0] = X[45]
    space = index.space
    codes = space.encode_batch(shifted(index, X))
    assert index.codes().tobytes() == codes.tobytes()
    reference = space.distance_m_to_n(shifted(index, Q), codes)
    for k in (1, 10, n + 5):
        D, I = index.search(Q, k, candidates=max(n, k))
        D_ref, I_ref = exact_top_k(reference, ids, k)
        np.testing.assert_array_equal(I, I_ref)
        assert D.tobytes() == D_ref.tobytes()


@pytest.mark.parametrize("bits", [4, 8])
def test_an_empty_index_returns_only_padding(bits):
    index = make_index(64, bits, keep_vectors=True)
    for refine in (False, True):
        D, I = index.search(np.ones((3, 64)), 4, refine=refine)
        assert D.shape == I.shape == (3, 4)
        assert np.isinf(D).all() and (D > 0).all() and (I == -1).all()


@pytest.mark.parametrize("bits", [3, 4, 6, 8])
def test_returned_distances_are_the_space_distance_of_the_returned_id(bits):
    rng = np.random.default_rng(bits)
    X = clustered(rng, 3000, 96)
    index = make_index(96, bits)
    index.add(X)
    space = index.space
    Q = X[:20] + 0.05 * rng.standard_normal((20, 96)).astype(np.float32)
    D, I = index.search(Q, 10)
    codes = index.codes()
    for q in range(len(Q)):
        expected = [space.distance(shifted(index, Q[q]), codes[i]) for i in I[q]]
        assert D[q].tobytes() == np.array(expected, np.float32).tobytes()
        assert np.all(np.diff(D[q]) >= 0)


def overlap(I, J):
    return np.mean([len(set(a) & set(b)) / len(a) for a, b in zip(I, J)])


def real_slice(rows=20000, queries=200):
    if not os.path.isdir(DATA):
        pytest.skip("the real embedding set (../shared/data/minilm-debian) is not here")
    X = np.load(os.path.join(DATA, "base.f16.npy"))[:rows]
    Q = np.load(os.path.join(DATA, "queries.f16.npy"))[:queries]
    return X, Q


def synthetic_set(data):
    kind, dim = data.rsplit("-", 1)
    rng = np.random.default_rng(int(dim))
    X = (off_origin if kind == "off-origin" else embedding_like)(rng, 20200, int(dim))
    return X[:20000], X[20000:]


@pytest.mark.parametrize("metric", ["l2", "ip"])
@pytest.mark.parametrize("bits", [4, 8])
@pytest.mark.parametrize("data", ["synthetic-128", "synthetic-768", "off-origin-128", "real"])
def test_default_candidates_keep_the_exact_top_10(bits, data, metric):
    X, Q = real_slice() if data == "real" else synthetic_set(data)
    index = make_index(X.shape[1], bits, metric=metric)
    index.add(X)
    _, I = index.search(Q, 10)
    _, I_exact = index.search(Q, 10, candidates=len(index))
    assert overlap(I, I_exact) >= 0.99


@pytest.mark.parametrize("metric", ["l2", "ip"])
def test_the_default_under_a_filter_keeps_the_exact_top_10_of_the_allowed(metric):
    X, Q = synthetic_set("off-origin-128")
    index = make_index(X.shape[1], 4, metric=metric)
    index.add(X)
    allow = np.random.default_rng(5).permutation(len(X))[: len(X) // 3]
    _, I = index.search(Q, 10, allow=allow)
    _, I_exact = index.search(Q, 10, candidates=len(index), allow=allow)
    assert np.isin(I, allow).all()
    assert overlap(I, I_exact) >= 0.99


def test_the_default_ranks_what_the_data_needs_and_an_explicit_count_ranks_that_many():
    X, Q = synthetic_set("off-origin-128")
    index = make_index(X.shape[1], 4)
    index.add(X)
    core = index._core
    first = index.default_candidates(10)
    assert first < core.default_rerank(10, len(index), len(index))[1] < len(index)
    ranked = core.stage_times(Q, 10, 0)["reranked"]
    assert first <= ranked < core.default_rerank(10, len(index), len(index))[1]
    for n in (10, 150, 999):
        assert core.stage_times(Q, 10, n)["reranked"] == n
    assert core.stage_times(Q, 10, len(index))["reranked"] == len(index)


def test_one_query_gives_one_row_and_the_batch_rows_agree():
    rng = np.random.default_rng(3)
    X = rng.standard_normal((500, 32)).astype(np.float32)
    index = make_index(32, 4)
    index.add(X)
    Q = rng.standard_normal((5, 32)).astype(np.float32)
    D, I = index.search(Q, 6)
    for q in range(5):
        d, i = index.search(Q[q], 6)
        assert d.shape == i.shape == (6,)
        assert d.tobytes() == D[q].tobytes() and np.array_equal(i, I[q])


@pytest.mark.parametrize("bits", [4, 8])
def test_refine_ranks_by_the_true_distance(bits):
    rng = np.random.default_rng(11)
    dim, n = 100, 700
    X = rng.standard_normal((n, dim)).astype(np.float32)
    index = make_index(dim, bits, keep_vectors=True)
    index.add(X)
    Q = rng.standard_normal((12, dim)).astype(np.float32)
    D, I = index.search(Q, 10, candidates=n, refine=True)
    true = ((Q[:, None, :].astype(np.float64) - X[None, :, :]) ** 2).sum(-1)
    # Distances: NumPy's float64 value within float32 rounding of a sum of dim terms.
    got = np.take_along_axis(true, I, 1)
    np.testing.assert_allclose(D, got, rtol=dim * 2**-23)
    # Ids: float64's order, except among distances that float32 cannot tell apart.
    best = np.sort(true, 1)[:, :10]
    np.testing.assert_allclose(got, best, rtol=dim * 2**-23)


def test_refine_with_the_default_candidates_reaches_the_true_neighbours():
    X, Q = real_slice()
    X = X.astype(np.float32)
    index = make_index(X.shape[1], 4, keep_vectors=True)
    index.add(X)
    _, I = index.search(Q, 10, refine=True)
    Qf = Q.astype(np.float32)
    true = (Qf**2).sum(1)[:, None] - 2 * Qf @ X.T + (X**2).sum(1)[None, :]
    assert overlap(I, np.argsort(true, 1)[:, :10]) >= 0.99


def test_padding_is_a_python_warning_and_nothing_on_descriptor_2(run_child):
    result = run_child(
        "import warnings, vantorel\n"
        "with warnings.catch_warnings(record=True) as w:\n"
        "    warnings.simplefilter('always')\n"
        "    index = vantorel.Index(384)\n"
        "    vantorel.Index(256)\n"
        "space = index.space\n"
        "print([(c.category.__name__, issubclass(c.category, UserWarning)) for c in w])\n"
        "print(space.dim(), space.padded_dim(), space.code_size_bytes() == index.code_size_bytes)\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    assert result.stdout.split(b"\n") == [b"[('PaddingWarning', True)]", b"384 512 True", b""]


def test_the_space_outlives_its_index():
    index = make_index(100, center=None)
    index.add(np.ones((3, 100), np.float32))
    space, codes = index.space, index.codes()
    del index
    assert space.encode_batch(np.ones((3, 100), np.float32)).tobytes() == codes.tobytes()


@pytest.mark.parametrize("metric", ["l2", "ip"])
def test_the_default_does_not_depend_on_the_thread_count(metric):
    # A batch spreads its queries over the threads, a single query its
    # blocks: each ranks the same candidates.
    X, Q = synthetic_set("off-origin-128")
    one, four = (make_index(X.shape[1], 4, metric=metric, num_threads=t) for t in (1, 4))
    one.add(X)
    four.add(X)
    for queries in (Q[:100], Q[0], Q[1]):
        a, b = one.search(queries, 10), four.search(queries, 10)
        assert a[0].tobytes() == b[0].tobytes() and a[1].tobytes() == b[1].tobytes()
