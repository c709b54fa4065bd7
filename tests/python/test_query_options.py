"""Search options of vantorel.Index and vantorel.IVFIndex: the metric ("l2",
"ip", "cosine") and the allow-list of ids a search may return.

The references are brute-force NumPy rankings of the values the engine
documents: under "ip" and "cosine" each returned value is
``(|q|^2 + |x|^2 - space.distance(q - center, code)) / 2`` in float32, with
|x| the code's stored norm for plain codes (no center) and the float64 norm
of the row, rounded, for centered ones and, under "cosine", rows and queries
scaled to unit norm first (in double, ``x * (1 / sqrt(sum x^2))`` rounded to
float32)."""

import pickle
import re

import numpy as np
import pytest

import vantorel
from index_support import (assert_ranked_by, embedding_like, exact_top_k, make_index, make_ivf,
                           residual_distances, shifted, stored_lists)

SIMILARITIES = ["ip", "cosine"]
METRICS = ["l2", *SIMILARITIES]
KINDS = ["flat", "ivf"]
NLIST = 8


def build(kind, dim, bits=4, metric="l2", X=None, ids=None, **kwargs):
    index = (make_index(dim, bits, metric=metric, **kwargs) if kind == "flat"
             else make_ivf(dim, NLIST, bits, metric=metric, **kwargs))
    if X is not None:
        index.add(X, ids=ids)
    return index


def search_exactly(index, Q, k, **kwargs):
    """Every code (of every list) ranked by its exact estimate."""
    lists = {} if isinstance(index, vantorel.Index) else {"nprobe": index.nlist}
    return index.search(Q, k, candidates=max(k, len(index)), **lists, **kwargs)


def unit_rows(X):
    """Rows scaled to unit norm as the engine scales them."""
    x = np.asarray(X, np.float32).reshape(-1, np.shape(X)[-1]).astype(np.float64)
    norm_sq = np.cumsum(x * x, axis=1)[:, -1]  # summed in order, as the engine does
    return (x * (1.0 / np.sqrt(norm_sq))[:, None]).astype(np.float32)


def scored_queries(index, Q):
    """The queries as the index scores them (unit rows under "cosine")."""
    Q = np.asarray(Q, np.float32).reshape(-1, index.dim)
    return unit_rows(Q) if index.metric == "cosine" else Q


def norms_sq(rows):
    """|x|^2 of each row in float64, rounded to float32."""
    return (np.asarray(rows, np.float64) ** 2).sum(axis=1).astype(np.float32)


def estimates(index, Q, ids, rows, code_layout):
    """(m, n) values a search reports for queries Q and the codes of `ids`
    (made from `rows`, which a centered index's inner products need), and
    the (m, n) scale |q|^2 + |x|^2 of their float32 rounding (None where
    they are exact).  An IVFIndex's residual codes
    estimate d = |q - x|^2 as ``space.distance(q - c, code)``, and under
    "ip" and "cosine" (|q|^2 + |x|^2 - d) / 2 with |q|^2 and |x|^2 of the
    query and row themselves, summed in double."""
    space = index.space
    Q = scored_queries(index, Q)
    if isinstance(index, vantorel.IVFIndex):
        q_sq = norms_sq(Q)[:, None]
        x_sq = norms_sq(scored_queries(index, rows))[None, :]
        d = residual_distances(index, Q, ids)
        if index.metric == "l2":
            return d, q_sq + x_sq
        return np.float32(0.5) * ((q_sq + x_sq) - d), q_sq + x_sq
    codes = index.codes(ids)
    d = space.distance_m_to_n(shifted(index, Q), codes)
    if index.metric == "l2":
        return d, None
    if getattr(index, "center", None) is None:
        q_sq = np.cumsum(Q * Q, axis=1, dtype=np.float32)[:, -1][:, None]
        norms = code_layout(space).trailer_floats(codes)[:, 0]
        x_sq = (norms * norms)[None, :]
    else:
        q_sq = norms_sq(Q)[:, None]
        x_sq = norms_sq(scored_queries(index, rows))[None, :]
    return np.float32(0.5) * ((q_sq + x_sq) - d), q_sq + x_sq


def reference_top_k(index, values, ids, k):
    """The brute-force top k of `values`, best first, ties by smaller id."""
    if index.metric == "l2":
        return exact_top_k(values, ids, k)
    D, I = exact_top_k(-values, ids, k)
    return -D, I


def assert_top_k(index, D, I, values, scale, ids, k):
    """D, I are the brute-force top k of `values`: equal, or where the values
    are exact only to float32 rounding (residual codes), the top k within it."""
    if scale is None or kind_of(index) == "flat":
        D_ref, I_ref = reference_top_k(index, values, ids, k)
        np.testing.assert_array_equal(I, I_ref)
    else:
        sign = 1 if index.metric == "l2" else -1
        assert_ranked_by(sign * D, I, sign * values, ids, 1e-5 * scale)
    assert_values(D, I, values, scale, ids)


def kind_of(index):
    return "flat" if isinstance(index, vantorel.Index) else "ivf"


def assert_values(D, I, values, scale, ids):
    """D holds `values` of the returned ids, within float32 rounding."""
    column = {int(i): j for j, i in enumerate(ids)}
    for q in range(len(D)):
        cols = [column[int(i)] for i in I[q] if i >= 0]
        want = values[q, cols]
        tol = 0.0 if scale is None else 1e-5 * scale[q, cols]
        assert np.all(np.abs(D[q, : len(cols)] - want) <= tol)


def data(n=600, dim=48, seed=0):
    rng = np.random.default_rng(seed)
    X = embedding_like(rng, n, dim)  # norms vary: "ip" and "l2" rank differently
    X[50:60] = X[40:50]  # equal codes: ties only the id order breaks
    ids = rng.permutation(10 * n)[:n].astype(np.int64)
    Q = np.vstack([X[45], 3.0 * X[7], embedding_like(rng, 9, dim)]).astype(np.float32)
    return X, ids, Q


# -- the metric ------------------------------------------------------------


@pytest.mark.parametrize("bits, dim", [(4, 48), (8, 48), (4, 64)])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("metric", SIMILARITIES)
def test_exact_search_is_the_brute_force_ranking_of_the_estimates(metric, kind, bits, dim,
                                                                    code_layout):
    X, ids, Q = data(n=301, dim=dim, seed=bits)  # 301: the last block not full
    index = build(kind, dim, bits, metric, X, ids)
    values, scale = estimates(index, Q, ids, X, code_layout)
    for k in (1, 10, 306):
        D, I = search_exactly(index, Q, k)
        assert_top_k(index, D, I, values, scale, ids, k)
        assert (np.diff(D[:, :301], axis=1) <= 0).all()
    # Past the stored vectors: id -1 with the worst similarity, -inf.
    assert (I[:, 301:] == -1).all() and (D[:, 301:] == -np.inf).all()


@pytest.mark.parametrize("bits", [4, 8])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("metric", SIMILARITIES)
def test_default_search_reports_the_estimate_of_the_ids_it_returns(metric, kind, bits,
                                                                   code_layout):
    X, ids, _ = data(n=3000, dim=64, seed=bits)
    Q = embedding_like(np.random.default_rng(5), 30, 64)
    index = build(kind, 64, bits, metric, X, ids)
    D, I = index.search(Q, 10, **({} if kind == "flat" else {"nprobe": NLIST}))
    values, scale = estimates(index, Q, ids, X, code_layout)
    assert_values(D, I, values, scale, ids)
    assert (np.diff(D, axis=1) <= 0).all()
    assert all(len(set(row)) == 10 for row in I)
    # The first pass ranks by the metric too: it keeps almost all of the
    # exact top 10 (94.7-98.7 % here, ties at the cut falling by where the
    # codes sit; a first pass ranking by distance would keep under a third
    # of the cosine top 10, and almost none by inner product).
    _, I_exact = search_exactly(index, Q, 10)
    found = np.mean([len(set(a) & set(b)) / 10 for a, b in zip(I, I_exact)])
    assert found >= 0.9


def test_an_ip_ivf_index_probes_the_centroids_of_largest_inner_product(code_layout):
    X, ids, _ = data(n=1200, dim=48)
    index = build("ivf", 48, 4, "ip", X, ids)
    # Short queries: their nearest centroid is the shortest, not the one
    # they point at, so probing by distance would pick other lists.
    Q = 0.05 * embedding_like(np.random.default_rng(3), 40, 48)
    C = index.centroids.astype(np.float64)
    ip = Q.astype(np.float64) @ C.T
    best = np.argmax(ip, axis=1)
    l2 = ((Q[:, None, :].astype(np.float64) - C[None]) ** 2).sum(-1)
    assert (np.argmin(l2, axis=1) != best).any()
    assert (np.sort(ip, axis=1)[:, -1] - np.sort(ip, axis=1)[:, -2] > 1e-6).all()
    members = np.split(index.ids(), np.cumsum(index.list_sizes())[:-1])
    row = {int(i): j for j, i in enumerate(ids)}
    D, I = index.search(Q, 5, nprobe=1, candidates=len(index))
    for q in range(len(Q)):
        inside = members[best[q]]
        rows = X[[row[int(i)] for i in inside]]
        values, scale = estimates(index, Q[q : q + 1], inside, rows, code_layout)
        assert_top_k(index, D[q : q + 1], I[q : q + 1], values, scale, inside, 5)


def test_cosine_codes_are_those_of_the_unit_rows_whatever_the_scale():
    rng = np.random.default_rng(4)
    X = embedding_like(rng, 200, 48)
    for kind in KINDS:
        index = build(kind, 48, 4, "cosine", X)
        every = np.arange(len(X))  # an IVFIndex keeps its codes list by list
        rows = (shifted(index, unit_rows(X)) if kind == "flat"
                else unit_rows(X) - index.centroids[stored_lists(index, every)])
        assert index.codes(every).tobytes() == index.space.encode_batch(rows).tobytes()
        # A row and twice that row scale to the same unit row.
        twice = build(kind, 48, 4, "cosine", 2.0 * X)
        assert twice.codes(every).tobytes() == index.codes(every).tobytes()
        Q = X[:5] + 0.1
        for a, b in zip(index.search(Q, 7), twice.search(np.float64(2.0) * Q, 7)):
            assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize("kind", KINDS)
def test_cosine_refuses_zero_rows_naming_them(kind):
    rng = np.random.default_rng(5)
    X = embedding_like(rng, 40, 48)
    X[17] = 0.0
    index = build(kind, 48, 4, "cosine")
    calls = [index.add] + ([index.train] if kind == "ivf" else [])
    for call in calls:
        with pytest.raises(ValueError, match=r"X: row 17 is a zero vector"):
            call(X)
    assert len(index) == 0 and getattr(index, "is_trained", False) is False
    index.add(X[:17])
    Q = X[15:19].astype(np.float64)  # row 2 is zero
    with pytest.raises(ValueError, match=r"queries: row 2 is a zero vector"):
        index.search(Q, 3)
    with pytest.raises(ValueError, match=r"queries: row 0 is a zero vector"):
        index.search(np.zeros(48, np.float32), 3)
    # Other metrics take zero rows and queries.
    plain = build(kind, 48, 4, "ip", X)
    D, I = search_exactly(plain, np.zeros(48), 3)
    assert (I >= 0).all() and np.all(np.isfinite(D))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("metric", SIMILARITIES)
def test_refine_ranks_by_the_true_inner_product_of_the_kept_vectors(metric, kind):
    rng = np.random.default_rng(6)
    X = embedding_like(rng, 1500, 48)
    Q = embedding_like(rng, 80, 48)
    index = build(kind, 48, 4, metric, X, keep_vectors=True)
    if metric == "cosine":
        dots = unit_rows(Q).astype(np.float64) @ unit_rows(X).astype(np.float64).T
    else:
        dots = Q.astype(np.float64) @ X.astype(np.float64).T
    scale = 1e-5 * np.abs(dots).max(axis=1, keepdims=True) + 1e-6
    allow = rng.choice(1500, 30, replace=False)  # 2 %, 80 queries: codes copied out
    for options in ({}, {"candidates": 1500}, {"allow": allow, "candidates": 1500}):
        D, I = index.search(Q, 10, refine=True,
                            **options, **({} if kind == "flat" else {"nprobe": NLIST}))
        assert np.all(np.abs(D - np.take_along_axis(dots, I, axis=1)) <= scale)
        assert (np.diff(D, axis=1) <= 0).all()
        if "candidates" in options:  # every (allowed) vector ranked by its true value
            pool = dots if "allow" not in options else dots[:, np.sort(allow)]
            best = -np.sort(-pool, axis=1)[:, :10]
            assert np.all(np.abs(D - best) <= scale)
        if "allow" in options:
            assert np.isin(I, allow).all()


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("metric", METRICS)
def test_empty_index_and_missing_results_are_padded_with_the_worst_value(metric, kind):
    worst = np.inf if metric == "l2" else -np.inf
    index = build(kind, 48, 4, metric)
    D, I = index.search(np.ones((2, 48)), 3)
    assert (I == -1).all() and (D == worst).all()
    X, ids, Q = data(n=100)
    index.add(X, ids=ids)
    for allow in ([], np.array([], np.float64), ids[[5, 9, 60]]):
        D, I = index.search(Q, 5, allow=allow)
        got = len(allow)
        assert (I[:, got:] == -1).all() and (D[:, got:] == worst).all()
        assert (np.sort(I[:, :got], axis=1) == np.sort(np.asarray(allow))).all()
        assert np.isfinite(D[:, :got]).all()


# -- allow -------------------------------------------------------------------


def allowed_ids(filter_name, ids):
    """`ids` in storage order, filtered."""
    if filter_name == "one_percent":  # a few codes, scattered over many blocks
        return np.random.default_rng(7).choice(ids, len(ids) // 100, replace=False)
    if filter_name == "every_other":  # every 32-code block holds allowed codes
        return ids[::2]
    return ids[: len(ids) // 2]  # "first_half": whole blocks, nothing to save by copying


# Copying the allowed codes out pays when it saves many codes for many
# queries: the 1 % filter is copied for any query count, every other id is
# masked for one query and copied for 64, and whole blocks are always masked.
@pytest.mark.parametrize("queries", [1, 64], ids=["one_query", "64_queries"])
@pytest.mark.parametrize("filter_name", ["one_percent", "every_other", "first_half"])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("metric", METRICS)
def test_allow_returns_the_exact_top_k_among_the_allowed_ids(metric, kind, filter_name,
                                                             queries, code_layout):
    rng = np.random.default_rng(8)
    X = embedding_like(rng, 3201, 48)
    ids = rng.permutation(50000)[:3201]
    index = build(kind, 48, 4, metric, X, ids=ids)
    allow = allowed_ids(filter_name, index.ids())
    Q = embedding_like(rng, queries, 48)
    if queries == 1:
        Q = Q[0]  # a single query spreads its blocks over the threads
    row = {int(i): j for j, i in enumerate(ids)}
    values, scale = estimates(index, Q, allow, X[[row[int(i)] for i in allow]], code_layout)
    D, I = search_exactly(index, Q, 10, allow=allow)
    D, I = D.reshape(-1, 10), I.reshape(-1, 10)
    assert_top_k(index, D, I, values, scale, allow, 10)
    assert_values(D, I, values, scale, allow)
    # The default first pass returns only allowed ids, with their estimates.
    D, I = index.search(Q, 10, allow=allow)
    D, I = D.reshape(-1, 10), I.reshape(-1, 10)
    assert np.isin(I, allow).all()
    assert_values(D, I, values, scale, allow)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("metric", METRICS)
def test_allowing_every_stored_id_changes_nothing(metric, kind):
    rng = np.random.default_rng(9)
    X = embedding_like(rng, 2000, 48)
    index = build(kind, 48, 4, metric, X)
    everything = np.concatenate([rng.permutation(index.ids()), index.ids()[:50]])
    lists = {} if kind == "flat" else {"nprobe": NLIST}
    for Q in (embedding_like(rng, 70, 48), X[3]):
        for search in (lambda *a, **kw: index.search(*a, **lists, **kw),
                       lambda *a, **kw: search_exactly(index, *a, **kw)):
            plain = search(Q, 10)
            allowed = search(Q, 10, allow=everything)
            assert all(a.tobytes() == b.tobytes() for a, b in zip(plain, allowed))


def test_allowing_every_id_of_an_ivf_index_whose_probed_list_is_short_changes_nothing():
    rng = np.random.default_rng(14)
    X = np.vstack([rng.standard_normal((100, 8)),
                   50.0 + rng.standard_normal((3, 8))]).astype(np.float32)
    index = make_ivf(8, 2)
    index.add(X)
    assert sorted(index.list_sizes()) == [3, 100]
    q = np.full(8, 50.0, np.float32)  # probes the list of the 3 far rows
    plain = index.search(q, 5, nprobe=1)
    allowed = index.search(q, 5, nprobe=1, allow=np.arange(103))
    np.testing.assert_array_equal(allowed[1], plain[1])


@pytest.mark.parametrize("kind", KINDS)
def test_allow_ignores_ids_not_stored(kind):
    rng = np.random.default_rng(10)
    X = embedding_like(rng, 1000, 48)
    index = build(kind, 48, 4, "ip", X)
    removed = np.arange(0, 1000, 7)
    index.remove(removed)  # moves other vectors into the freed places
    kept = np.setdiff1d(np.arange(1000), removed)
    wanted = rng.choice(kept, 40, replace=False)
    Q = embedding_like(rng, 20, 48)
    expected = [a.tobytes() for a in search_exactly(index, Q, 10, allow=wanted)]
    noisy = np.concatenate([wanted, wanted[:10], removed[:20], [-1, -2**63, 1000, 10**12]])
    # Ids past int64, as uint64 or as Python ints (an object array to NumPy,
    # float64 beside negative ones), allow nothing either.
    for allow in (rng.permutation(noisy), list(noisy),
                  np.append(wanted.astype(np.uint64), np.uint64(2**64 - 1)),
                  [*wanted.tolist(), 2**64], [-1, *wanted.tolist(), 2**63]):
        got = search_exactly(index, Q, 10, allow=allow)
        assert [a.tobytes() for a in got] == expected
    assert np.isin(got[1], wanted).all()


@pytest.mark.parametrize("allow", [[1.0, 2.0], np.array([[1, 2]]), np.array([True, False]),
                                   "12", 3],
                         ids=["float", "2-D", "bool", "str", "scalar"])
@pytest.mark.parametrize("kind", KINDS)
def test_allow_must_be_a_1d_array_of_integers(kind, allow):
    index = build(kind, 48, 4, "ip", embedding_like(np.random.default_rng(11), 100, 48))
    with pytest.raises(ValueError, match="allow: expected a 1-D array of integer ids"):
        index.search(np.ones(48), 3, allow=allow)


def true_order_keys(index, Q, X):
    """(m, n) keys that rank the stored rows X by the metric's true value, best first."""
    Q = scored_queries(index, Q).astype(np.float64)
    if index.metric == "l2":
        return ((Q[:, None, :] - X[None].astype(np.float64)) ** 2).sum(-1)
    rows = unit_rows(X) if index.metric == "cosine" else X
    return -(Q @ rows.astype(np.float64).T)


def recall(found, truth):
    return np.mean([len(set(a) & set(b)) / len(b) for a, b in zip(found, truth)])


# A selective filter is scanned directly: every allowed row of every list,
# each scored against its own list's centroid, where probing the nearest
# list (nprobe=1 of 32) would have found few of the allowed neighbours.  5
# and 40 ids take the direct scan at any nprobe; 160 (4 %) because the
# probed search would widen to as many rows as hold k of them.
@pytest.mark.parametrize("allowed", [5, 40, 160])
@pytest.mark.parametrize("metric", METRICS)
def test_ivf_scans_a_selective_filter_as_the_flat_index_does(metric, allowed, code_layout):
    rng = np.random.default_rng(12)
    X = embedding_like(rng, 4000, 48)
    ids = rng.permutation(10**6)[:4000]
    # The flat index as made by default (centered): the partitioned index's
    # residual codes are held to its recall, not to its codes.
    flat = make_index(48, 4, metric=metric, keep_vectors=True)
    flat.add(X, ids=ids)
    ivf = make_ivf(48, 32, 4, metric=metric, keep_vectors=True)
    ivf.add(X, ids=ids)
    chosen = rng.choice(4000, allowed, replace=False)
    allow = ids[chosen]
    Q = embedding_like(rng, 50, 48)
    keys = true_order_keys(ivf, Q, X[chosen])
    truth = allow[np.argsort(keys, axis=1)[:, :min(10, allowed)]]
    values, scale = estimates(ivf, Q, allow, X[chosen], code_layout)
    for rows in (slice(None), slice(0, 1)):  # a batch copies the allowed codes out; one masks them
        queries = Q[rows] if rows.start is None else Q[0]
        D, I = (np.atleast_2d(a) for a in ivf.search(queries, 10, nprobe=1, allow=allow,
                                                     candidates=4000))
        assert_top_k(ivf, D, I, values[rows], scale[rows], allow, 10)
        # Refined, both rank every allowed row by its true distance.
        a = ivf.search(queries, 10, nprobe=1, allow=allow, candidates=4000, refine=True)
        b = flat.search(queries, 10, allow=allow, candidates=4000, refine=True)
        assert a[0].tobytes() == b[0].tobytes() and a[1].tobytes() == b[1].tobytes()
    _, I = ivf.search(Q, 10, nprobe=1, allow=allow)
    _, I_flat = flat.search(Q, 10, allow=allow)
    assert np.isin(I[:, :allowed], allow).all()
    # Every allowed row is scored, as by the flat index; the two rank by
    # estimates of different codes (residuals to each list's centroid, and to
    # the mean), whose recalls differ by a few of these 500 neighbours.
    assert recall(I, truth) >= recall(I_flat, truth) - 0.02


@pytest.mark.parametrize("metric", METRICS)
def test_ivf_widens_the_probes_of_a_lax_filter_that_leaves_out_the_nearest_list(metric):
    # Every list but a query's nearest is allowed: too many rows for a direct
    # scan, and none in the list probed first, so the query takes the next
    # list too, as nprobe=2 does.
    rng = np.random.default_rng(15)
    X = embedding_like(rng, 2000, 48)
    index = make_ivf(48, 16, 4, metric=metric)
    index.add(X)
    members = np.split(index.ids(), np.cumsum(index.list_sizes())[:-1])
    list_of = {int(i): l for l, ids in enumerate(members) for i in ids}
    for q in embedding_like(rng, 8, 48):
        nearest = list_of[int(index.search(q, 1, nprobe=1)[1][0])]
        allow = np.setdiff1d(index.ids(), members[nearest])
        for candidates in (None, 2000):
            widened = index.search(q, 10, nprobe=1, candidates=candidates, allow=allow)
            two = index.search(q, 10, nprobe=2, candidates=candidates, allow=allow)
            assert widened[0].tobytes() == two[0].tobytes()
            np.testing.assert_array_equal(widened[1], two[1])
            assert np.isin(widened[1], allow).all()


# -- files, pickles, arguments, threads ----------------------------------------


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("metric", METRICS)
def test_files_and_pickles_keep_the_metric_and_the_results(metric, kind, tmp_path):
    X, ids, Q = data(n=900)
    index = build(kind, 48, 4, metric, X, ids, keep_vectors=True)
    path = tmp_path / "index.vtr"
    index.save(path)
    cls = type(index)
    copies = [cls.load(path), cls.load(path, mmap=True), pickle.loads(pickle.dumps(index))]
    allow = ids[::5]
    for options in ({}, {"allow": allow}, {"refine": True}):
        expected = [a.tobytes() for a in index.search(Q, 10, **options)]
        for other in copies:
            assert other.metric == metric
            assert [a.tobytes() for a in other.search(Q, 10, **options)] == expected


@pytest.mark.parametrize("metric, error", [("L2", ValueError), ("euclidean", ValueError),
                                           ("", ValueError), (None, TypeError),
                                           (1, TypeError), (b"ip", TypeError)])
@pytest.mark.parametrize("kind", KINDS)
def test_unknown_metrics_are_refused(kind, metric, error):
    with pytest.raises(error, match="metric: expected"):
        build(kind, 48, 4, metric)


@pytest.mark.parametrize("filter_name", ["one_percent", "every_other"])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("metric", ["l2", "cosine"])
def test_filtered_results_do_not_depend_on_the_thread_count(metric, kind, filter_name):
    rng = np.random.default_rng(13)
    X = embedding_like(rng, 3000, 48)
    Q = embedding_like(rng, 40, 48)
    one, two = (build(kind, 48, 4, metric, X, num_threads=t) for t in (1, 2))
    allow = allowed_ids(filter_name, one.ids())
    for queries in (Q, Q[0], Q[:3]):
        for options in ({}, {"candidates": 3000}):
            a = one.search(queries, 10, allow=allow, **options)
            b = two.search(queries, 10, allow=allow, **options)
            assert a[0].tobytes() == b[0].tobytes() and a[1].tobytes() == b[1].tobytes()


@pytest.mark.parametrize("metric", ["l2", "ip"])
@pytest.mark.parametrize("kind", KINDS)
def test_norms_whose_distances_overflow_float32_are_refused(kind, metric):
    rng = np.random.default_rng(13)
    X = embedding_like(rng, 300, 48)
    Q = embedding_like(rng, 12, 48)
    limit = vantorel.ivf_index.LARGEST_NORM
    big = X.copy()
    big[17] *= np.float32(2e19 / np.linalg.norm(X[17]))  # finite, its square is not
    big[200] *= np.float32(limit / np.linalg.norm(X[200]))
    message = re.escape(f"row 17's norm overflows float32 in distances")
    fresh = build(kind, 48, metric=metric)
    with pytest.raises(ValueError, match="X: " + message):
        fresh.add(big)  # an untrained partitioned index refuses before it trains
    assert len(fresh) == 0 and (kind == "flat" or not fresh.is_trained)
    if kind == "ivf":
        with pytest.raises(ValueError, match="X: " + message):
            fresh.train(big)
        assert not fresh.is_trained
    index = build(kind, 48, metric=metric, X=X, keep_vectors=True)
    for refine in (False, True):
        with pytest.raises(ValueError, match="queries: " + message):
            index.search(np.vstack([Q, big[12:20]]), 5, refine=refine)
    with pytest.raises(ValueError, match=re.escape("X: row 1's norm overflows float32")):
        index.add(big[199:201])
    # Just below the limit every distance and product stays finite, and the
    # ranking is the estimates' as ever.
    near = big[200] * np.float32(0.99)
    index.add(np.vstack([near, -near]), ids=[1000, 1001])
    for query in (Q, near[None], -near[None]):
        D, I = search_exactly(index, query, 5)
        assert np.isfinite(D).all() and (I >= 0).all()
        Dr, Ir = search_exactly(index, query, 5, refine=True)
        assert np.isfinite(Dr).all()
    assert search_exactly(index, near[None], 1)[1][0, 0] == 1000
    assert search_exactly(index, -near[None], 1)[1][0, 0] == 1001


@pytest.mark.parametrize("kind", KINDS)
def test_cosine_takes_any_finite_norm(kind):
    # Rows are scaled to unit norm in float64 before anything squares them:
    # a power-of-two multiple gives the same codes, so the same answers.
    rng = np.random.default_rng(14)
    X = embedding_like(rng, 300, 48)
    Q = embedding_like(rng, 12, 48)
    scale = np.float32(2.0**90)
    small = build(kind, 48, metric="cosine", X=X)
    large = build(kind, 48, metric="cosine", X=X * scale)
    assert (large.codes() == small.codes()).all()
    for got, expected in zip(search_exactly(large, Q * scale, 5), search_exactly(small, Q, 5)):
        assert got.tobytes() == expected.tobytes()


@pytest.mark.parametrize("kind", KINDS)
def test_cosine_estimates_stay_within_the_range_of_a_cosine(kind, code_layout):
    # At dim 2 the estimates pass 1 and -1 by their error: they are clamped
    # after ranking, and padding keeps its -inf.
    rng = np.random.default_rng(15)
    X = rng.standard_normal((2000, 2)).astype(np.float32)
    index = build(kind, 2, metric="cosine", X=X)
    raw, _ = estimates(index, X[:200], np.arange(len(X)), X, code_layout)
    assert np.min(raw) < -1.0 or np.max(raw) > 1.0  # the estimates the clamp bounds
    D, I = search_exactly(index, X[:200], 2000)
    assert (I >= 0).all() and D.max() <= 1.0 and D.min() >= -1.0
    D, I = search_exactly(index, X[:5], 10, allow=[3])
    assert (D[:, 1:] == -np.inf).all() and (I[:, 1:] == -1).all()


@pytest.mark.parametrize("k, error", [(0, ValueError), (-1, ValueError), (True, TypeError),
                                      (10.0, TypeError)])
def test_default_candidates_checks_k_as_search_does(k, error):
    index = build("flat", 48, X=embedding_like(np.random.default_rng(16), 100, 48))
    with pytest.raises(error) as refused:
        index.default_candidates(k)
    with pytest.raises(error) as searched:
        index.search(np.ones(48, np.float32), k)
    assert str(refused.value) == str(searched.value)
    with pytest.raises(ValueError, match="allowed: must be at least 0, got -1"):
        index.default_candidates(10, -1)
