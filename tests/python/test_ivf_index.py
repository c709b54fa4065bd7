"""vantorel.IVFIndex: residual codes (of each row less its list's centroid)
and their estimates, exact mode ranking every code, training and its
refusals, adds, removal, probing, files, pickles and the kind a file holds."""

import copy
import os
import pickle
import warnings

import numpy as np
import pytest

import vantorel
from index_support import (assert_ranked_by, clustered, embedding_like, make_index, make_ivf,
                           residual_distances, stored_lists)


def built(dim=48, nlist=8, bits=4, n=600, seed=0, threads=0, keep_vectors=False, ids=None):
    rng = np.random.default_rng(seed)
    X = embedding_like(rng, n, dim)
    index = make_ivf(dim, nlist, bits, num_threads=threads, keep_vectors=keep_vectors,
                     train_seed=seed)
    index.add(X, ids=ids)
    return index, X


def rounding(Q, X):
    """(m, n) float32 rounding of a residual estimate of these queries and
    rows: a hundred ulps of |q|^2 + |x|^2."""
    q_sq = (np.asarray(Q, np.float64) ** 2).sum(-1)[:, None]
    return 1e-5 * (q_sq + (np.asarray(X, np.float64) ** 2).sum(-1)[None, :]) + 1e-6


@pytest.mark.parametrize("dim, bits, nlist", [(48, 4, 8), (100, 2, 5), (128, 8, 16),
                                              (33, 6, 1), (256, 4, 40)])
def test_codes_are_residuals_and_exact_mode_ranks_every_one(dim, bits, nlist):
    rng = np.random.default_rng(dim + bits)
    X = clustered(rng, 700, dim) + 2.0  # away from the origin, as embeddings sit
    X[100:110] = X[90:100]  # equal codes: ties that only the id order breaks
    ids = rng.permutation(5000)[:700]
    ivf = make_ivf(dim, nlist, bits)
    ivf.add(X, ids=ids)
    assert ivf.residual
    C = ivf.centroids[stored_lists(ivf, ids)]
    assert ivf.codes(ids).tobytes() == ivf.space.encode_batch(X - C).tobytes()
    Q = np.vstack([X[95:97], rng.standard_normal((9, dim)) + 2.0]).astype(np.float32)
    values = residual_distances(ivf, Q, ids)
    for k in (1, 10, 800):
        D, I = ivf.search(Q, k, nprobe=nlist, candidates=max(k, len(ivf)))
        assert_ranked_by(D, I, values, ids, rounding(Q, X))
    assert (I[:, 700:] == -1).all()
    assert ivf.list_sizes().sum() == len(ivf) == 700


@pytest.mark.parametrize("bits", [4, 8])
def test_default_search_returns_space_distances_of_the_ids_it_returns(bits):
    index, X = built(bits=bits)
    Q = X[:15] + 0.01
    D, I = index.search(Q, 10)
    space = index.space
    codes = index.codes(I.ravel()).reshape(15, 10, -1)
    C = index.centroids[stored_lists(index, I.ravel())].reshape(15, 10, -1)
    for q in range(15):
        expected = [space.distance(Q[q] - C[q, j], codes[q, j]) for j in range(10)]
        assert np.all(np.abs(D[q] - expected) <= rounding(Q[q : q + 1], X[I[q]])[0])
    assert (np.diff(D, axis=1) >= 0).all()


def test_probing_more_lists_never_finds_fewer_of_the_exact_top_k():
    index, X = built(nlist=16, n=1500)
    Q = embedding_like(np.random.default_rng(9), 30, 48)
    _, truth = index.search(Q, 10, nprobe=16, candidates=len(index))
    found = [np.mean([len(set(a) & set(b)) for a, b in
                      zip(index.search(Q, 10, nprobe=p, candidates=len(index))[1], truth)])
             for p in (1, 2, 4, 8, 16)]
    assert found == sorted(found) and found[-1] == 10


def many_lists(seed, n=4000, dim=64, nlist=128, train_seed=0):
    """An index of enough lists for its probing to take bounds on the
    centroids' distances, and rows like those it holds."""
    rng = np.random.default_rng(seed)
    X = embedding_like(rng, n, dim)
    index = make_ivf(dim, nlist, train_seed=train_seed)
    index.add(X, ids=np.arange(n) + 10 * n)
    return index, X, X[:60] + 0.05 * rng.standard_normal((60, dim)).astype(np.float32)


def test_many_lists_probe_the_lists_of_the_nearest_centroids():
    # Exact mode over the two probed lists ranks the space's estimates of
    # their residual codes by (distance, id): the probes are the two nearest
    # centroids (queries whose second and third are nearly as far are left
    # out, float64 here against float32 there).
    index, X, Q = many_lists(11)
    C = index.centroids.astype(np.float64)
    d = ((Q[:, None, :].astype(np.float64) - C[None]) ** 2).sum(-1)
    order = np.argsort(d, axis=1)
    second, third = np.take_along_axis(d, order[:, 1:3], axis=1).T
    kept = np.flatnonzero(third - second > 1e-3 * third)
    assert len(kept) > 40
    members = np.split(index.ids(), np.cumsum(index.list_sizes())[:-1])
    D, I = index.search(Q, 10, nprobe=2, candidates=len(index))
    for q in kept:
        inside = np.concatenate([members[order[q, 0]], members[order[q, 1]]])
        assert_ranked_by(D[q : q + 1], I[q : q + 1], residual_distances(index, Q[q], inside),
                         inside, rounding(Q[q : q + 1], X[inside - 10 * len(X)]))


def test_retraining_an_emptied_index_after_searches_equals_a_fresh_one():
    index, X, Q = many_lists(12, train_seed=3)
    index.search(Q, 10, nprobe=2)  # probing as the first centroids allow
    index.remove(index.ids())
    _, Y, _ = many_lists(13)
    index.train(Y)
    index.add(Y, ids=np.arange(len(Y)))
    fresh = make_ivf(64, 128, train_seed=3)
    fresh.train(Y)
    fresh.add(Y, ids=np.arange(len(Y)))
    np.testing.assert_array_equal(index.centroids, fresh.centroids)
    for a, b in zip(index.search(Y[:60] + 0.01, 10, nprobe=2), fresh.search(Y[:60] + 0.01, 10, nprobe=2)):
        assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("filtered", [False, True])
@pytest.mark.parametrize("batch", [120, 300])
def test_a_batch_finds_what_its_queries_find_one_at_a_time(threads, filtered, batch):
    # A batch scans each list once for all the queries probing it, and each
    # query's nearest list before its others; one query alone scans its own
    # lists in turn.  The candidates kept, and so the results, must agree,
    # also where a sparse filter widens some queries' lists.  Queries are
    # taken in the order of their nearest lists, not the caller's.  Two
    # threads split 120 queries at equal costs (chunks here hold 64), and
    # claim 300 a chunk at a time, in shrinking claims.
    index, X = built(n=3000, nlist=16, threads=threads, seed=5)
    rng = np.random.default_rng(6)
    Q = X[rng.choice(len(X), batch, replace=False)] + 0.05
    allow = rng.choice(index.ids(), 60, replace=False) if filtered else None
    D, I = index.search(Q, 10, nprobe=3, allow=allow)
    for q in range(len(Q)):
        d, i = index.search(Q[q], 10, nprobe=3, allow=allow)
        np.testing.assert_array_equal(i, I[q])
        assert d.tobytes() == D[q].tobytes()


@pytest.mark.parametrize("threads", [1, 2])
def test_a_query_whose_lists_hold_fewer_than_k_probes_further_instead_of_padding(threads):
    # Lists of about 75 rows, nprobe 1: k = 100 takes the next nearest lists
    # until they hold k, which is what probing that many lists returns; -1
    # only where fewer than k are stored.
    index, X = built(n=600, nlist=8, threads=threads, seed=4)
    Q = X[:40] + 0.05
    sizes = index.list_sizes()
    C = index.centroids.astype(np.float64)
    order = np.argsort(((Q[:, None, :].astype(np.float64) - C[None]) ** 2).sum(-1), axis=1)
    for k in (100, 300):
        for candidates in (None, len(index)):
            D, I = index.search(Q, k, nprobe=1, candidates=candidates)
            assert (I >= 0).all() and all(len(set(row)) == k for row in I)
            for q in range(len(Q)):
                needed = 1 + int(np.searchsorted(np.cumsum(sizes[order[q]]), k))
                d, i = index.search(Q[q], k, nprobe=needed, candidates=candidates)
                np.testing.assert_array_equal(i, I[q])
                assert d.tobytes() == D[q].tobytes()
    D, I = index.search(Q, 700, nprobe=1)
    assert (np.sort(I[:, :600], axis=1) == np.sort(index.ids())).all()
    assert (I[:, 600:] == -1).all() and np.isinf(D[:, 600:]).all()


def test_training_is_seeded_and_independent_of_the_thread_count():
    one, X = built(threads=1, seed=3)
    two, _ = built(threads=2, seed=3)
    np.testing.assert_array_equal(one.centroids, two.centroids)
    np.testing.assert_array_equal(one.ids(), two.ids())
    Q = X[:20]
    for a, b in zip(one.search(Q, 5), two.search(Q, 5)):
        np.testing.assert_array_equal(a, b)
    other, _ = built(seed=4)
    assert not np.array_equal(one.centroids, other.centroids)


def test_train_then_add_equals_add_on_an_untrained_index():
    rng = np.random.default_rng(1)
    X = embedding_like(rng, 400, 32)
    trained = make_ivf(32, 6)
    assert not trained.is_trained and trained.centroids is None
    trained.train(X)
    assert trained.is_trained and len(trained) == 0
    trained.add(X)
    untrained = make_ivf(32, 6)
    untrained.add(X)
    np.testing.assert_array_equal(trained.centroids, untrained.centroids)
    np.testing.assert_array_equal(trained.list_sizes(), untrained.list_sizes())
    more = X[:50] + 0.001
    untrained.add(more)
    assert untrained.list_sizes().sum() == 450


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_every_row_goes_to_the_list_of_its_nearest_centroid(dtype):
    # At dim 2048 an add converts 512 rows at a time: 1,300 rows are
    # assigned, and then stored, in three chunks.
    rng = np.random.default_rng(17)
    dim, n = 2048, 1300
    X = embedding_like(rng, n, dim, clusters=8).astype(dtype)
    index = make_ivf(dim, 8)
    index.train(X[:600])
    index.add(X, ids=np.arange(n) + 1000)
    list_of = np.repeat(np.arange(8), index.list_sizes())[np.argsort(index.ids())]
    C = index.centroids.astype(np.float64)
    x = X.astype(np.float32).astype(np.float64)
    d = (C**2).sum(1)[None] - 2 * x @ C.T
    nearest = np.sort(d, axis=1)
    # Rows whose two nearest centroids lie too close for float32 to order
    # them surely are left out; nearly all are clear.
    clear = nearest[:, 1] - nearest[:, 0] > 1e-4 * np.abs(nearest[:, 0]).clip(1.0)
    assert clear.mean() > 0.9
    np.testing.assert_array_equal(list_of[clear], d.argmin(1)[clear])


BAD_TRAINING = {
    "fewer rows than lists": (lambda X: X[:5], "5 rows cannot train 6 lists"),
    "a NaN row": (lambda X: np.where(np.arange(len(X))[:, None] == 7, np.nan, X),
                  "row 7 holds NaN"),
    "a row of too large a norm": (lambda X: np.where(np.arange(len(X))[:, None] == 9, 1e19, 1) * X,
                                  "row 9's norm overflows float32"),
    "wrong dim": (lambda X: X[:, :31], "dim|shape"),
}


@pytest.mark.parametrize("case", BAD_TRAINING)
@pytest.mark.parametrize("call", ["train", "add"])
def test_refused_training_leaves_the_index_untrained_and_empty(case, call):
    X = embedding_like(np.random.default_rng(2), 200, 32)
    index = make_ivf(32, 6)
    change, message = BAD_TRAINING[case]
    with pytest.raises(ValueError, match=message):
        getattr(index, call)(change(X))
    assert not index.is_trained and len(index) == 0
    index.add(X)  # and still usable
    assert len(index) == 200


def test_a_refused_add_leaves_an_untrained_index_untrained():
    X = embedding_like(np.random.default_rng(2), 200, 32)
    index = make_ivf(32, 6)
    with pytest.raises(ValueError, match="duplicate id 3"):
        index.add(X, ids=np.r_[np.arange(199), 3])
    assert not index.is_trained and len(index) == 0


def test_no_rows_leave_an_untrained_index_untrained():
    index = make_ivf(32, 6)
    index.add(np.empty((0, 32), np.float32))
    assert not index.is_trained and len(index) == 0
    with pytest.raises(ValueError, match=r"X: expected shape \(n, 32\), got \(0, 31\)"):
        index.add(np.empty((0, 31), np.float32))
    index.add(embedding_like(np.random.default_rng(2), 200, 32))
    assert index.is_trained and len(index) == 200


@pytest.mark.parametrize("call", ["train", "add"])
def test_fewer_distinct_rows_than_lists_warn_how_many_lists_stay_empty(call):
    rng = np.random.default_rng(3)
    X = embedding_like(rng, 10, 32)[rng.integers(0, 10, 2000)]
    index = make_ivf(32, 100)
    with pytest.warns(vantorel.EmptyListsWarning,
                      match="90 of the 100 lists stay empty: training found only 10 distinct "
                            "centroids") as caught:
        getattr(index, call)(X)
    assert [w.filename for w in caught] == [__file__]  # points at the caller
    if call == "train":
        index.add(X)
    assert (index.list_sizes() == 0).sum() == 90
    with warnings.catch_warnings():
        warnings.simplefilter("error", vantorel.EmptyListsWarning)
        make_ivf(32, 6).add(embedding_like(rng, 200, 32))


def test_training_a_filled_index_is_refused():
    index, X = built()
    centroids = index.centroids
    with pytest.raises(ValueError, match="holds vectors"):
        index.train(X)
    np.testing.assert_array_equal(index.centroids, centroids)


@pytest.mark.parametrize("arguments, error, message", [
    ({"nlist": 0}, ValueError, "nlist: must be between 1"),
    ({"nlist": 2.0}, TypeError, "nlist: expected an integer"),
    ({"train_seed": -1}, ValueError, "train_seed"),
])
def test_constructor_arguments_are_checked_by_name(arguments, error, message):
    with pytest.raises(error, match=message):
        vantorel.IVFIndex(**{"dim": 16, "nlist": 4, **arguments})


@pytest.mark.parametrize("nprobe, error, message", [
    (0, ValueError, "nprobe: must be at least 1"),
    (1.5, TypeError, "nprobe: expected an integer"),
    (True, TypeError, "nprobe: expected an integer"),
])
def test_nprobe_is_checked_by_name(nprobe, error, message):
    index, X = built()
    with pytest.raises(error, match=message):
        index.search(X[:2], 3, nprobe=nprobe)


@pytest.mark.parametrize("nlist, bits, nprobe", [
    (1, 4, 1), (50, 4, 50), (81, 4, 81), (82, 4, 82), (100, 4, 90), (222, 2, 135),
    (444, 4, 190), (889, 4, 269), (100, 8, 100), (145, 6, 145), (222, 8, 179),
    (444, 8, 253), (889, 8, 358), (4096, 8, 768),
])
def test_default_nprobe_grows_as_the_root_of_nlist(nlist, bits, nprobe):
    index = make_ivf(16, nlist, bits)
    assert index.default_nprobe() == nprobe


@pytest.mark.parametrize("bits", [4, 8])
def test_the_default_nprobe_keeps_recall_near_the_flat_indexs(bits):
    # Queries offset from the rows, as a model's queries sit apart from its
    # passages: their neighbours spread over lists whose centroids are not
    # the nearest to the query.  Probing 8 of the 253 lists falls short of
    # the flat index here by more than 0.1.
    rng = np.random.default_rng(5)
    rows = embedding_like(rng, 4200, 64, clusters=1000)
    X, Q = rows[:4000], rows[4000:] + rows.std(0) * rng.standard_normal(64).astype(np.float32)
    d = ((Q[:, None].astype(np.float64) - X[None]) ** 2).sum(-1)
    truth = np.argsort(d, axis=1)[:, :10]

    def recall(I):
        return np.mean([len(set(a) & set(b)) for a, b in zip(I, truth)]) / 10

    flat = make_index(64, bits)
    flat.add(X)
    ivf = make_ivf(64, 253, bits)  # 4 sqrt(n)
    ivf.add(X)
    assert recall(ivf.search(Q, 10)[1]) >= recall(flat.search(Q, 10)[1]) - 0.05


def test_nprobe_above_nlist_means_every_list():
    index, X = built()
    for a, b in zip(index.search(X[:5], 4, nprobe=1000), index.search(X[:5], 4, nprobe=8)):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("trained", [False, True])
def test_an_empty_or_untrained_index_returns_padding(trained):
    index = make_ivf(16, 4)
    if trained:
        index.train(np.random.default_rng(0).standard_normal((10, 16)))
    D, I = index.search(np.ones((2, 16)), 3)
    assert np.isinf(D).all() and (I == -1).all() and D.shape == (2, 3)


def test_remove_equals_building_without_the_removed_vectors():
    index, X = built(n=500)
    gone = np.arange(0, 500, 7)
    assert index.remove(np.r_[gone, 10_000]) == len(gone)
    kept = np.setdiff1d(np.arange(500), gone)
    rebuilt = make_ivf(48, 8)
    rebuilt.train(X)  # the same rows: the same centroids
    np.testing.assert_array_equal(rebuilt.centroids, index.centroids)
    rebuilt.add(X[kept], ids=kept)
    Q = X[:25]
    for a, b in zip(index.search(Q, 10), rebuilt.search(Q, 10)):
        np.testing.assert_array_equal(a, b)
    assert sorted(index.ids()) == list(kept)
    with pytest.raises(ValueError, match="id 7 is not in the index"):
        index.codes([7])


@pytest.mark.parametrize("keep_vectors", [False, True])
def test_adds_of_any_size_and_later_edits_keep_every_list_intact(keep_vectors, tmp_path):
    # An add that doubles the index, and a load, put every list's arrays in one
    # array per section, which the lists then share until an edit copies out the
    # lists it changes.  Adds that do and do not double it, loads, and edits
    # after them, must leave the lists holding what an index of the same
    # centroids built in one add of the rows they hold holds.
    rng = np.random.default_rng(5)
    dim, nlist = 40, 6
    X = embedding_like(rng, 700, dim)
    ids = rng.permutation(10_000)[:700]
    Q = X[:20] + 0.02
    one, many = (make_ivf(dim, nlist, keep_vectors=keep_vectors) for _ in range(2))
    for index in (one, many):
        index.train(X)
    one.add(X, ids=ids)
    bounds = [0, 1, 2, 4, 8, 100, 130, 300, 700]  # doubles at some adds, not at others
    for a, b in zip(bounds, bounds[1:]):
        many.add(X[a:b], ids=ids[a:b])
    rows = dict(zip(ids.tolist(), X))

    def holds_its_rows(index):
        # Every list probed: the exact estimates (the ids and codes), the kept
        # vectors, and with the default candidates the first pass's plane too
        # (these rows' first-pass scores have no ties at the last candidate).
        held = np.array(sorted(rows))
        fresh = make_ivf(dim, nlist, keep_vectors=keep_vectors)
        fresh.train(X)
        fresh.add(np.array([rows[i] for i in held]), ids=held)
        n = len(fresh)
        for candidates, refine in [(n, False), (n, keep_vectors), (None, False)]:
            for a, b in zip(index.search(Q, 10, nprobe=nlist, candidates=candidates, refine=refine),
                            fresh.search(Q, 10, nprobe=nlist, candidates=candidates, refine=refine)):
                assert a.tobytes() == b.tobytes()
        assert index.codes(held).tobytes() == fresh.codes(held).tobytes()

    for round_ in range(3):
        for index in (one, many):
            holds_its_rows(index)
        np.testing.assert_array_equal(one.list_sizes(), many.list_sizes())
        for a, b in zip(one.search(Q, 10), many.search(Q, 10)):
            np.testing.assert_array_equal(a, b)
        gone, more = ids[::9], embedding_like(rng, 50, dim)
        more_ids = 20_000 + 100 * round_ + np.arange(50)
        for index in (one, many):
            index.remove(gone)
            index.add(more, ids=more_ids)
        for i in gone:
            rows.pop(int(i))
        rows.update(zip(more_ids.tolist(), more))
        ids = np.setdiff1d(ids, gone)
        # The next round reads and edits a loaded copy, one of whose lists has
        # arrays of its own (the one an id left) while the rest share the
        # loaded ones.
        many.save(tmp_path / "many.vtr")
        many = vantorel.IVFIndex.load(tmp_path / "many.vtr")
        for index in (one, many):
            index.remove(ids[:1])
        rows.pop(int(ids[0]))
        ids = ids[1:]
    holds_its_rows(many)


def test_refine_ranks_by_the_kept_vectors():
    index, X = built(keep_vectors=True)
    Q = X[:10] + 0.05
    D, I = index.search(Q, 5, nprobe=8, candidates=len(index), refine=True)
    true = ((X[I] - Q[:, None, :]) ** 2).sum(-1)
    np.testing.assert_allclose(D, true, rtol=1e-5)
    assert (I[:, 0] == np.arange(10)).all()


@pytest.mark.parametrize("keep_vectors", [False, True])
@pytest.mark.parametrize("way", ["copied", "mmap", "pickle", "deepcopy"])
def test_files_pickles_and_copies_search_identically(tmp_path, way, keep_vectors):
    index, X = built(keep_vectors=keep_vectors, ids=np.arange(600) * 3 + 1)
    index.remove([4, 7])
    if way in ("copied", "mmap"):
        index.save(tmp_path / "ivf.vtr")
        other = vantorel.IVFIndex.load(tmp_path / "ivf.vtr", mmap=way == "mmap")
    elif way == "pickle":
        other = pickle.loads(pickle.dumps(index))
    else:
        other = copy.deepcopy(index)
    assert other.read_only == (way == "mmap") and other.residual
    np.testing.assert_array_equal(other.centroids, index.centroids)
    np.testing.assert_array_equal(other.list_sizes(), index.list_sizes())
    np.testing.assert_array_equal(other.ids(), index.ids())
    np.testing.assert_array_equal(other.codes(), index.codes())
    Q = X[:12]
    for kwargs in ({}, {"nprobe": 8, "candidates": 600}, {"refine": keep_vectors}):
        for a, b in zip(other.search(Q, 7, **kwargs), index.search(Q, 7, **kwargs)):
            np.testing.assert_array_equal(a, b)
    if way == "mmap":
        with pytest.raises(ValueError, match="read-only"):
            other.add(X[:1])
    else:
        other.add(X[:3], ids=[5000, 5001, 5002])  # a copy is writable
        assert len(other) == len(index) + 3


@pytest.mark.parametrize("mmap", [False, True], ids=["copied", "mmap"])
def test_version_2_file_loads_and_searches_as_it_did_with_plain_codes(tmp_path, mmap):
    # A file an earlier vantorel wrote in format version 2 (tests/python/data),
    # with what it returned: an 8-bit index of 4 lists, its codes those of
    # the rows themselves.  Saved again, it stays an index of plain codes.
    data = os.path.join(os.path.dirname(__file__), "data")
    expected = np.load(os.path.join(data, "v2_ivf_8bit_d64.expected.npz"))
    index = vantorel.IVFIndex.load(os.path.join(data, "v2_ivf_8bit_d64.vantorel"), mmap=mmap)
    index.save(tmp_path / "again.vtr")
    for other in (index, vantorel.IVFIndex.load(tmp_path / "again.vtr", mmap=mmap),
                  pickle.loads(pickle.dumps(index))):
        assert not other.residual
        np.testing.assert_array_equal(other.ids(), expected["ids"])
        np.testing.assert_array_equal(other.codes(), expected["codes"])
        np.testing.assert_array_equal(other.centroids, expected["centroids"])
        Q = expected["queries"]
        for (D, I), name in [(other.search(Q, 5, nprobe=4, candidates=len(other)), ""),
                             (other.search(Q, 5, nprobe=2, candidates=10), "few_")]:
            np.testing.assert_array_equal(D, expected[f"{name}D"])
            np.testing.assert_array_equal(I, expected[f"{name}I"])


def test_an_untrained_index_round_trips(tmp_path):
    index = make_ivf(20, 3, train_seed=9)
    index.save(tmp_path / "u.vtr")
    for other in (vantorel.IVFIndex.load(tmp_path / "u.vtr"), pickle.loads(pickle.dumps(index))):
        assert not other.is_trained and other.nlist == 3 and other.train_seed == 9
        other.add(np.random.default_rng(0).standard_normal((30, 20)))
        assert other.is_trained and len(other) == 30


def test_each_kind_refuses_the_others_file(tmp_path):
    ivf, X = built()
    ivf.save(tmp_path / "ivf.vtr")
    flat = make_index(48)
    flat.add(X)
    flat.save(tmp_path / "flat.vtr")
    with pytest.raises(ValueError, match="a vantorel.IVFIndex file, not a vantorel.Index one"):
        vantorel.Index.load(tmp_path / "ivf.vtr")
    with pytest.raises(ValueError, match="a vantorel.Index file, not a vantorel.IVFIndex one"):
        vantorel.IVFIndex.load(tmp_path / "flat.vtr")


@pytest.mark.parametrize("damage", ["list sizes", "flip", "truncated"])
def test_damaged_files_are_refused(tmp_path, damage):
    from vantorel import file_format
    index, _ = built()
    path = tmp_path / "ivf.vtr"
    index.save(path)
    data = bytearray(path.read_bytes())
    header = file_format.read_header(bytes(data[:file_format.HEADER_BYTES]), len(data), "")
    sections = {s.name: s for s in header.sections}
    if damage == "list sizes":
        # Vectors moved between two lists whose blocks then no longer add
        # up to the coarse plane's, checksum redone.
        sizes = np.frombuffer(bytes(data[sections["list_sizes"].offset:sections["list_sizes"].end]),
                              "<i8").copy()
        def blocks(size):
            return -(-int(size) // file_format.BLOCK_CODES)
        to, source, moved = next(
            (i, j, d) for i in range(len(sizes)) for j in range(len(sizes)) if i != j
            for d in range(1, int(sizes[j]) + 1)
            if blocks(sizes[i] + d) + blocks(sizes[j] - d) != blocks(sizes[i]) + blocks(sizes[j]))
        sizes[to] += moved
        sizes[source] -= moved
        data[sections["list_sizes"].offset:sections["list_sizes"].end] = sizes.tobytes()
        fixed = [s if s.name != "list_sizes" else
                 file_format.Section(s.name, s.dtype, s.offset, s.length,
                                     file_format.checksum(sizes.tobytes()))
                 for s in header.sections]
        import dataclasses
        data[:file_format.HEADER_BYTES] = dataclasses.replace(header, sections=tuple(fixed)).pack()
        message = "list size|coarse plane|size"
    elif damage == "flip":
        data[sections["centroids"].offset + 5] ^= 1
        message = "checksum mismatch in section 'centroids'"
    else:
        data = data[:-3]
        message = "truncated"
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError, match=message):
        vantorel.IVFIndex.load(path)


@pytest.mark.parametrize("case", ["empty index", "load"])
def test_a_huge_nlist_allocates_nothing_per_list_until_it_is_filled(run_child, tmp_path, case):
    # A file of a few thousand vectors whose header says 2**24 lists (its
    # checksum redone) is refused by its size before an index of that many
    # lists is made; an empty index of 2**24 lists holds a pointer a list
    # (it held 5 GB).
    path = tmp_path / "ivf.vtr"
    index, _ = built()
    index.save(path)
    child = run_child(f"""
import dataclasses, resource, warnings
import vantorel
from vantorel import file_format
warnings.simplefilter("ignore")
if {case!r} == "empty index":
    index = vantorel.IVFIndex(8, nlist=2**24)
    assert len(index) == 0 and index.list_sizes().shape == (2**24,)
else:
    data = open({str(path)!r}, "rb").read()
    header = file_format.read_header(data[:file_format.HEADER_BYTES], len(data), "")
    forged = dataclasses.replace(header, nlist=2**24).pack() + data[file_format.HEADER_BYTES:]
    open({str(path)!r}, "wb").write(forged)
    try:
        vantorel.IVFIndex.load({str(path)!r})
    except ValueError as error:
        assert f"nlist {{2**24}} at dim 48 in the header needs at least" in str(error), error
    else:
        raise AssertionError("the forged file loaded")
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024)
""")
    assert child.returncode == 0, child.stderr.decode()
    assert int(child.stdout) < 1500  # MiB resident at the peak
