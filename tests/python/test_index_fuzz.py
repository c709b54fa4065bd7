"""Fuzzing of vantorel.Index and vantorel.IVFIndex: random sequences of adds (any float dtype,
strides, NaN here and there, explicit ids, negative ones among them, or
default ids), code adds (random bytes among them), removals, searches
(some of them filtered by an allow-list) and pickle round trips (after
which the index reads the pickle's bytes until its next change),
checked against a plain model of what the index should hold.  Every call either does what the model says or
raises ValueError and changes nothing; an exact search always equals the
exact top-k of the model's allowed codes (every list probed, for an IVFIndex, whose
first add trains it and is refused with fewer rows than lists, and whose
codes, of each row less its list's centroid, rank within float32 rounding).
"""

import pickle

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from index_support import (assert_ranked_by, exact_top_k, make_index, make_ivf,
                           residual_distances, shifted, stored_lists)
from reliability_support import SANITIZED

FUZZ = settings(
    max_examples=40 if SANITIZED else 150,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

operation = st.one_of(
    st.tuples(st.just("add"), st.integers(0, 40), st.sampled_from(["f4", "f8", "f2", "strided", "i4"]),
              st.sampled_from(["default", "explicit", "duplicate"]), st.booleans()),
    st.tuples(st.just("add_codes"), st.integers(0, 10), st.booleans()),
    st.tuples(st.just("remove"), st.lists(st.integers(-3, 120), max_size=8)),
    st.tuples(st.just("pickle"), st.integers(2, 5)),
    st.tuples(st.just("search"), st.integers(0, 5), st.integers(-1, 50), st.integers(0, 60),
              st.one_of(st.none(), st.lists(st.integers(-3, 150), max_size=30))),
)


def encoder_could_write(code, bits):
    """Finite trailer and every level index below the level count."""
    index_bytes, trailer = code[:-12], code[-12:].copy().view(np.float32)
    fields = (np.stack([index_bytes & 15, index_bytes >> 4], -1).ravel() if bits <= 4
              else index_bytes)
    return bool(np.isfinite(trailer).all() and ((fields >> 1) < 2 ** (bits - 1)).all())


class Model:
    def __init__(self, space):
        self.space = space
        self.ids, self.codes = [], []
        self.next_default = 0

    def add(self, ids, codes):
        self.ids.extend(int(i) for i in ids)
        self.codes.extend(codes)
        # Default ids follow the largest id ever stored.
        self.next_default = max([self.next_default, *(int(i) + 1 for i in ids)])

    def remove(self, ids):
        gone = {i for i in ids if i in self.ids}
        keep = [k for k, i in enumerate(self.ids) if i not in gone]
        self.ids = [self.ids[k] for k in keep]
        self.codes = [self.codes[k] for k in keep]
        return len(gone)


NLIST = 3


@pytest.mark.parametrize("kind", ["flat", "ivf"])
@pytest.mark.parametrize("bits, dim", [(4, 20), (8, 33), (2, 5)])
@FUZZ
@given(ops=st.lists(operation, max_size=12), seed=st.integers(0, 2**32 - 1))
def test_random_operations_follow_the_model(kind, bits, dim, ops, seed):
    rng = np.random.default_rng(seed)
    index = make_index(dim, bits) if kind == "flat" else make_ivf(dim, NLIST, bits)
    # Every list probed: the partition must not change what an exact search finds.
    probe = {} if kind == "flat" else {"nprobe": NLIST}
    space = index.space
    model = Model(space)
    for op in ops:
        if op[0] == "add":
            _, n, form, id_kind, nan = op
            X = rng.standard_normal((n, dim)).astype(np.float32)
            given_X = {"f4": X, "f8": X.astype(np.float64), "f2": X.astype(np.float16),
                       "strided": np.repeat(X, 2, axis=0)[::2], "i4": X.astype(np.int32)}[form]
            expected_X = np.asarray(given_X, dtype=np.float32)
            ids = None
            if id_kind != "default":
                ids = rng.choice(np.arange(-50, 150), n, replace=False)
                if id_kind == "duplicate" and n:
                    ids[-1] = ids[0] if n > 1 else (model.ids[0] if model.ids else ids[0])
            if nan and n:
                given_X = np.array(given_X)
                if given_X.dtype.kind == "f":
                    given_X[rng.integers(n), rng.integers(dim)] = np.nan
            default_ids = np.arange(model.next_default, model.next_default + n)
            actual_ids = default_ids if ids is None else ids
            valid = (form != "i4" and not (nan and n)
                     and len(set(actual_ids.tolist())) == n and (actual_ids >= 0).all()
                     and not set(actual_ids.tolist()) & set(model.ids)
                     and (kind == "flat" or index.is_trained or n == 0 or n >= NLIST))
            if valid:
                index.add(given_X, ids=ids)
                # An IVFIndex's codes follow from the rows and its centroids.
                model.add(actual_ids, list(expected_X) if kind == "ivf" else
                          list(space.encode_batch(shifted(index, expected_X))))
            else:
                with pytest.raises(ValueError):
                    index.add(given_X, ids=ids)
        elif op[0] == "add_codes":
            if kind == "ivf":  # codes carry no vector to assign to a list
                continue
            _, n, garbage = op
            codes = space.encode_batch(rng.standard_normal((n, dim)).astype(np.float32))
            if garbage and n:
                codes[rng.integers(n)] = rng.integers(0, 256, codes.shape[1], dtype=np.uint8)
            default_ids = np.arange(model.next_default, model.next_default + n)
            # Codes of x - center need the center: "mean" takes it from an add.
            valid = all(encoder_could_write(code, bits) for code in codes) and not (
                set(default_ids.tolist()) & set(model.ids)) and index.center is not None
            if valid:
                index.add_codes(codes)
                model.add(default_ids, list(codes))
            else:
                with pytest.raises(ValueError):
                    index.add_codes(codes)
        elif op[0] == "remove":
            assert index.remove(op[1]) == model.remove(op[1])
        elif op[0] == "pickle":
            index = pickle.loads(pickle.dumps(index, protocol=op[1]))
            space = index.space
        else:
            _, m, k, candidates, allow = op
            Q = rng.standard_normal((m, dim)).astype(np.float32)
            if k < 1 or candidates < k:
                with pytest.raises(ValueError):
                    index.search(Q, k, candidates=candidates, allow=allow, **probe)
                continue
            D, I = index.search(Q, k, candidates=candidates, allow=allow, **probe)
            assert D.shape == I.shape == (m, k)
            assert np.all(D[:, 1:] >= D[:, :-1])
            present = set(model.ids) & (set(model.ids) if allow is None else set(allow))
            assert all(i == -1 or i in present for i in I.ravel())
            D, I = index.search(Q, k, candidates=max(k, len(model.ids)), allow=allow, **probe)
            kept = [j for j, i in enumerate(model.ids) if i in present]
            kept_ids = np.array([model.ids[j] for j in kept], np.int64)
            stored = np.array([model.codes[j] for j in kept])
            if kind == "flat":
                reference = (space.distance_m_to_n(shifted(index, Q), stored) if kept
                             else np.zeros((m, 0), np.float32))
                D_ref, I_ref = exact_top_k(reference, kept_ids, k)
                assert D.tobytes() == D_ref.tobytes() and np.array_equal(I, I_ref)
            else:  # `stored` holds the rows
                if kept:
                    tol = 1e-5 * ((Q.astype(np.float64) ** 2).sum(1)[:, None]
                                  + (stored.astype(np.float64) ** 2).sum(1)[None, :]) + 1e-6
                    assert_ranked_by(D, I, residual_distances(index, Q, kept_ids), kept_ids, tol)
                assert (I[:, len(kept):] == -1).all() and (I[:, :len(kept)] >= 0).all()
        assert len(index) == len(model.ids)
        assert sorted(index.ids().tolist()) == sorted(model.ids)
    if model.ids:
        order = np.array(model.ids)
        codes = np.array(model.codes)
        if kind == "ivf":
            codes = space.encode_batch(codes - index.centroids[stored_lists(index, order)])
        assert index.codes(ids=order).tobytes() == codes.tobytes()
