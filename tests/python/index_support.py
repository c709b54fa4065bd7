"""What the tests of vantorel.Index share: quiet construction and the exact
reference search they are checked against."""

import warnings

import numpy as np

import vantorel


def make_index(dim, bits=4, **kwargs):
    """An Index whose padding warning (tested on its own) is silenced."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vantorel.PaddingWarning)
        return vantorel.Index(dim, bits, **kwargs)


def exact_top_k(distances, ids, k):
    """Rows of the k smallest distances, ties by smaller id, padded with
    (+inf, -1): the reference every search is checked against."""
    m, n = distances.shape
    D = np.full((m, k), np.inf, np.float32)
    I = np.full((m, k), -1, np.int64)
    for q in range(m):
        order = np.lexsort((ids, distances[q]))[:k]
        D[q, : len(order)] = distances[q, order]
        I[q, : len(order)] = ids[order]
    return D, I


def clustered(rng, n, dim, clusters=20, spread=0.3):
    centres = rng.standard_normal((clusters, dim)).astype(np.float32)
    labels = rng.integers(0, clusters, n)
    return (centres[labels] + spread * rng.standard_normal((n, dim))).astype(np.float32)


def embedding_like(rng, n, dim, clusters=64):
    """Vectors shaped like real embeddings: clusters in a frame whose
    directions carry decaying variance, with varying norms.  (Isotropic noise
    around a few centres is not what embeddings look like, and its near
    neighbours differ in every direction equally.)"""
    frame, _ = np.linalg.qr(rng.standard_normal((dim, dim)))
    spectrum = (1.0 + np.arange(dim)) ** -0.5
    centres = rng.standard_normal((clusters, dim))
    labels = rng.integers(0, clusters, n)
    local = centres[labels] + 0.6 * rng.standard_normal((n, dim))
    norms = rng.lognormal(0.0, 0.3, (n, 1))
    return ((local * spectrum) @ frame.T * norms).astype(np.float32)


def off_origin(rng, n, dim):
    """Embedding-like vectors moved off the origin (mean pairwise cosine
    about 0.8, as E5's and most current models' are)."""
    X = embedding_like(rng, n, dim).astype(np.float64)
    spread = np.sqrt(np.mean(np.sum((X - X.mean(0)) ** 2, 1)))
    offset = rng.standard_normal(dim)
    return (X + 2.0 * spread * offset / np.linalg.norm(offset)).astype(np.float32)


def make_ivf(dim, nlist, bits=4, **kwargs):
    """An IVFIndex whose padding warning is silenced."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vantorel.PaddingWarning)
        return vantorel.IVFIndex(dim, nlist, bits, **kwargs)


def shifted(index, rows):
    """Rows as an index encodes or scores them: as float32, less its center
    (the rows themselves for plain codes)."""
    a = np.ascontiguousarray(rows, np.float32)
    center = getattr(index, "center", None)
    return a if center is None else a - center


def stored_lists(ivf, ids):
    """The list each of `ids` is stored in."""
    where = dict(zip(ivf.ids().tolist(), np.repeat(np.arange(ivf.nlist), ivf.list_sizes())))
    return np.array([where[int(i)] for i in np.atleast_1d(ids)], np.int64)


def residual_distances(ivf, Q, ids):
    """(m, n) estimates a residual IVFIndex ranks the codes of `ids` by for
    queries Q (as it scores them): ``space.distance(q - c, code)``, c the
    centroid of the code's list, q - c in float32."""
    Q = np.asarray(Q, np.float32).reshape(-1, ivf.dim)
    codes, lists = ivf.codes(ids), stored_lists(ivf, ids)
    d = np.empty((len(Q), len(lists)), np.float32)
    for l in np.unique(lists):
        cols = np.flatnonzero(lists == l)
        d[:, cols] = ivf.space.distance_m_to_n(Q - ivf.centroids[l], codes[cols])
    return d


def assert_ranked_by(D, I, values, ids, tol, best_first=np.argsort):
    """D, I rank the k best of `values` (m, n; columns `ids`), ascending,
    within `tol` (m, n) of float32 rounding: each returned value is its
    id's, the k values are the k best, and equal values come by id."""
    column = {int(i): j for j, i in enumerate(ids)}
    for q in range(len(D)):
        cols = [column[int(i)] for i in I[q] if i >= 0]
        k = len(cols)
        assert np.all(np.abs(D[q, :k] - values[q, cols]) <= tol[q, cols])
        best = values[q, best_first(values[q])[:k]]
        assert np.all(np.abs(D[q, :k] - best) <= tol[q, cols])
        same = D[q, 1:k] == D[q, : k - 1]
        assert np.all(I[q, 1:k][same] > I[q, : k - 1][same])
