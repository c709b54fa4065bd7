"""vantorel.Index's center: codes of x - center, taken from the mean of the
first add, given, or none (plain codes); what add_codes needs of it; and the
centers and calls it refuses.  The values themselves (codes equal to
``encode_batch(X - center)``, distances to ``space.distance(q - center,
code)``, inner products against float64 references) are checked in the
tables of test_index_search.py and test_query_options.py."""

import numpy as np
import pytest

from index_support import embedding_like, make_index, shifted

DIM = 24


def rows(n, seed=0, offset=2.0):
    """Rows away from the origin, as most embedding models' are."""
    return (np.random.default_rng(seed).standard_normal((n, DIM)) + offset).astype(np.float32)


def snapshot(index, Q):
    D, I = index.search(Q, 5, candidates=max(5, len(index)))
    center = index.center
    return (index.ids().tobytes(), index.codes().tobytes(), D.tobytes(), I.tobytes(),
            None if center is None else center.tobytes())


@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
def test_the_mean_of_the_first_add_is_the_center_from_then_on(metric):
    X = rows(90)
    index = make_index(DIM, metric=metric)
    assert index.center is None
    index.add(X[:0])  # no rows: no mean
    assert index.center is None
    index.add(X[:60])
    stored = X[:60].astype(np.float64)
    if metric == "cosine":
        stored /= np.linalg.norm(stored, axis=1, keepdims=True)
    center = index.center
    assert center.dtype == np.float32 and center.shape == (DIM,)
    np.testing.assert_allclose(center, stored.mean(axis=0), rtol=1e-6)
    center[:] = 0  # a copy: the index keeps its own
    index.add(X[60:])
    index.remove(np.arange(90))
    index.add(rows(5, seed=1, offset=-3.0))
    np.testing.assert_array_equal(index.center, np.float32(stored.mean(axis=0)))


def test_a_given_center_and_none():
    X, Q = rows(50), rows(4, seed=2)
    given = np.linspace(-1, 1, DIM)  # float64 and a list: taken as float32
    for center in (given, given.tolist()):
        index = make_index(DIM, center=center)
        np.testing.assert_array_equal(index.center, given.astype(np.float32))
        index.add(X)
        np.testing.assert_array_equal(index.center, given.astype(np.float32))
        assert index.codes().tobytes() == index.space.encode_batch(X - given.astype(np.float32)).tobytes()
    plain = make_index(DIM, center=None)
    plain.add(X)
    assert plain.center is None
    assert plain.codes().tobytes() == plain.space.encode_batch(X).tobytes()
    D, I = plain.search(Q, 5, candidates=len(X))
    assert D[0, 0] == plain.space.distance(Q[0], plain.codes([I[0, 0]])[0])


def test_a_row_at_the_center_is_a_zero_vector():
    X = rows(10)
    index = make_index(DIM, center=X[3])
    index.add(X)
    zero = index.space.encode_batch(np.zeros((1, DIM), np.float32))
    assert index.codes([3]).tobytes() == zero.tobytes()
    D, I = index.search(X[3], 1, candidates=len(X))
    assert I[0] == 3 and D[0] == index.space.distance(np.zeros(DIM, np.float32), zero[0])


@pytest.mark.parametrize("center, error, match", [
    (np.zeros(DIM - 1), ValueError, r"center: expected an array of shape \(24,\)"),
    (np.zeros((1, DIM)), ValueError, "center: expected an array of shape"),
    ([], ValueError, "center: expected an array of shape"),
    (np.r_[np.nan, np.zeros(DIM - 1)], ValueError, "center: holds NaN or infinity"),
    (np.r_[np.inf, np.zeros(DIM - 1)], ValueError, "center: holds NaN or infinity"),
    (np.r_[1e39, np.zeros(DIM - 1)], ValueError, "beyond float32"),
    ("median", ValueError, "center: expected 'mean', None or an array"),
    ("", ValueError, "center: expected 'mean'"),
    (0.5, TypeError, "center: expected 'mean', None or an array of 24 floats, got float"),
    (True, TypeError, "got bool"),
    ({"mean": 1}, TypeError, "got dict"),
    (["a"] * DIM, TypeError, "got list"),
    (np.zeros(DIM, bool), TypeError, "got ndarray"),
], ids=["short", "2-D", "empty", "nan", "inf", "past float32", "other string", "empty string",
        "float", "bool", "dict", "strings", "bools"])
def test_bad_centers_are_refused_naming_center(center, error, match):
    with pytest.raises(error, match=match):
        make_index(DIM, center=center)


def test_refused_calls_change_nothing_not_even_the_center():
    X, Q = rows(40), rows(3, seed=4)
    index = make_index(DIM)
    bad = X.copy()
    bad[7, 2] = np.nan
    with pytest.raises(ValueError, match="row 7 holds NaN"):
        index.add(bad)
    with pytest.raises(ValueError, match="ids"):
        index.add(X, ids=np.zeros(40, np.int64))
    assert index.center is None and len(index) == 0
    # Codes of x - center, with no center to be relative to.
    codes = index.space.encode_batch(X)
    with pytest.raises(ValueError, match=r"center: .*give center="):
        index.add_codes(codes)
    assert index.center is None and len(index) == 0
    index.add(X[:20])
    before = snapshot(index, Q)
    for call in (lambda: index.add(bad), lambda: index.add_codes(codes[:1], ids=[3])):
        with pytest.raises(ValueError):
            call()
        assert snapshot(index, Q) == before


def test_add_codes_takes_norms_sq_or_derives_them():
    X, Q = rows(64), rows(5, seed=6)
    for metric in ("ip", "cosine"):
        built = make_index(DIM, metric=metric)
        built.add(X)
        stored = X.astype(np.float64)
        if metric == "cosine":
            stored = (stored / np.linalg.norm(stored, axis=1, keepdims=True)).astype(np.float32)
        exact = {"candidates": len(X)}
        # Given as add keeps them, the codes search exactly as the rows did.
        given = make_index(DIM, metric=metric, center=built.center)
        given.add_codes(built.codes(), norms_sq=(np.asarray(stored, np.float64) ** 2).sum(axis=1))
        for a, b in zip(given.search(Q, 5, **exact), built.search(Q, 5, **exact)):
            assert a.tobytes() == b.tobytes()
        # Without them: 1 under cosine, the code's estimate of |x|^2 under ip.
        derived = make_index(DIM, metric=metric, center=built.center)
        derived.add_codes(built.codes())
        D, I = derived.search(Q, 1, **exact)
        space, q = derived.space, np.asarray(Q[0], np.float64)
        if metric == "cosine":
            q = q / np.linalg.norm(q)
        code = derived.codes([I[0, 0]])[0]
        x_sq = 1.0 if metric == "cosine" else max(0.0, space.distance(-built.center, code))
        d = space.distance(np.float32(q) - built.center, code)
        np.testing.assert_allclose(D[0, 0], 0.5 * (np.float32(q) @ np.float32(q) + x_sq - d),
                                   rtol=1e-5)
    ip = make_index(DIM, metric="ip", center=built.center)
    for norms_sq, match in ((np.ones(3), "expected 64 values"), (-np.ones(64), "at least 0"),
                            (np.full(64, np.nan), "not a finite number")):
        with pytest.raises(ValueError, match=f"norms_sq: .*{match}"):
            ip.add_codes(built.codes(), norms_sq=norms_sq)
    assert len(ip) == 0
    with pytest.raises(ValueError, match='norms_sq: only a centered index under "ip"'):
        make_index(DIM, center=None, metric="ip").add_codes(built.codes(), norms_sq=np.ones(64))


def test_keep_vectors_refine_ranks_the_original_vectors():
    rng = np.random.default_rng(8)
    X = embedding_like(rng, 300, DIM) + 1.0
    Q = embedding_like(rng, 6, DIM) + 1.0
    for metric in ("l2", "ip"):
        index = make_index(DIM, keep_vectors=True, metric=metric)
        index.add(X)
        D, I = index.search(Q, 5, refine=True, candidates=len(X))
        true = (-(Q @ X.T) if metric == "ip"
                else ((Q[:, None, :] - X[None]) ** 2).sum(-1)).astype(np.float32)
        np.testing.assert_array_equal(I, np.argsort(true, axis=1, kind="stable")[:, :5])
        np.testing.assert_allclose(np.abs(D), np.abs(np.take_along_axis(true, I, 1)), rtol=1e-5)
        # The codes are centered all the same.
        assert index.codes().tobytes() == index.space.encode_batch(shifted(index, X)).tobytes()
