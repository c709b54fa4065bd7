"""What vantorel.Index takes and keeps: input forms, ids, codes, removal,
and the refusals that leave it unchanged."""

import re
import warnings

import numpy as np
import pytest

import vantorel
from index_support import exact_top_k, make_index, make_ivf, shifted

DIM = 48


@pytest.fixture
def data():
    rng = np.random.default_rng(7)
    return rng.standard_normal((150, DIM)).astype(np.float32), rng.standard_normal((6, DIM)).astype(np.float32)


def snapshot(index, Q):
    D, I = index.search(Q, 5, candidates=max(len(index), 5))
    return len(index), index.ids().tobytes(), index.codes().tobytes(), D.tobytes(), I.tobytes()


def unaligned_float32(X):
    """The same values at an odd byte offset: NumPy exports it as "=f"."""
    raw = np.zeros(X.nbytes + 1, np.uint8)
    view = raw[1:].view(np.float32).reshape(X.shape)
    view[...] = X
    assert not view.flags.aligned and memoryview(view).format == "=f"
    return view


@pytest.mark.parametrize(
    "form",
    [
        lambda X: X.astype(np.float64),
        lambda X: X.astype(np.float16),
        lambda X: np.repeat(X, 2, axis=1)[:, ::2],  # strided columns
        lambda X: np.asfortranarray(X),
        unaligned_float32,
        lambda X: X.tolist(),
    ],
    ids=["float64", "float16", "strided", "fortran", "unaligned", "list"],
)
def test_input_forms_act_as_the_float32_array_they_hold(form, data):
    X, Q = data
    converted = form(X)
    as_float32 = np.array(converted, dtype=np.float32, order="C")  # a fresh, aligned copy
    reference = make_index(DIM)
    reference.add(as_float32)
    index = make_index(DIM)
    index.add(converted)
    assert index.codes().tobytes() == reference.codes().tobytes()
    assert index.codes().tobytes() == index.space.encode_batch(shifted(index, as_float32)).tobytes()
    for D, E in zip(index.search(form(Q), 5), reference.search(np.asarray(form(Q), np.float32), 5)):
        assert D.tobytes() == E.tobytes()


@pytest.mark.parametrize(
    "bad, message",
    [
        (lambda X: X.astype(np.int32), "X: expected a real floating-point array"),
        (lambda X: X.astype(np.complex64), "X: expected a real floating-point array"),
        (lambda X: X > 0, "X: expected a real floating-point array"),
        (lambda X: X.astype(object), "X: expected a real floating-point array"),
        (lambda X: X[:, :-1], "X: expected shape (n, 48), got (150, 47)"),
        (lambda X: X[0], "X: expected shape (n, 48), got (48,)"),
        (lambda X: X[None], "X: expected shape (n, 48), got (1, 150, 48)"),
    ],
)
def test_bad_vectors_are_refused_and_change_nothing(bad, message, data):
    X, Q = data
    index = make_index(DIM)
    index.add(X[:40])
    before = snapshot(index, Q)
    with pytest.raises(ValueError, match=re.escape(message)):
        index.add(bad(X))
    assert snapshot(index, Q) == before


@pytest.mark.parametrize("value, problem", [
    (np.nan, "NaN or infinity"),
    (np.inf, "NaN or infinity"),
    (-np.inf, "NaN or infinity"),
    (1e39, r"1e\+39, which overflows float32"),
    (-3.5e38, r"-3.5e\+38, which overflows float32"),
])
def test_non_finite_vectors_codes_and_queries_are_refused(value, problem, data):
    X, Q = data
    index = make_index(DIM)
    index.add(X[:40])
    before = snapshot(index, Q)
    bad = X.astype(np.float64)
    bad[77, 5] = value
    with pytest.raises(ValueError, match=f"X: row 77 holds {problem}"):
        index.add(bad)
    codes = index.space.encode_batch(X)
    trailer = codes[:, -12:].copy().view(np.float32)
    with np.errstate(over="ignore"):
        trailer[9, 1] = np.float32(value)
    codes[:, -12:] = trailer.view(np.uint8)
    with pytest.raises(ValueError, match="codes: row 9 holds NaN or infinity"):
        index.add_codes(codes)
    bad_q = Q.astype(np.float64)
    bad_q[3, 0] = value
    with pytest.raises(ValueError, match=f"queries: row 3 holds {problem}"):
        index.search(bad_q, 5)
    assert snapshot(index, Q) == before


@pytest.mark.parametrize("dtype", [np.longdouble, np.dtype(">f8")], ids=["long double", "big-endian"])
def test_rows_of_converted_dtypes_beyond_float32_say_so(dtype, data):
    X, Q = data
    index = make_index(DIM, center=None)  # its codes are compared with the plain encoding
    bad = X.astype(dtype)
    bad[77, 5] = dtype(1e39) if dtype is np.longdouble else 1e39
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # NumPy's overflow warning stays inside
        with pytest.raises(ValueError, match=re.escape("X: row 77 holds 1e+39, which overflows "
                                                       "float32")):
            index.add(bad)
        with pytest.raises(ValueError, match=re.escape("queries: row 3 holds -1e+39")):
            index.search(np.where(np.arange(6)[:, None] == 3, -bad[77], Q.astype(dtype)), 5)
    bad[77, 5] = np.inf
    with pytest.raises(ValueError, match="X: row 77 holds NaN or infinity"):
        index.add(bad)
    index.add(X.astype(dtype))
    assert (index.codes() == index.space.encode_batch(X)).all()


@pytest.mark.parametrize("value", [-0.0, 1e-45, -1e-45, 1e18, -1e18])
def test_finite_extremes_are_taken(value, data):
    # Only NaN and the infinities are refused: a signed zero, the smallest
    # subnormal and large magnitudes are finite floats like any other.
    X, Q = data
    index = make_index(DIM)
    extreme = X[:40].copy()
    extreme[7, 5] = value
    index.add(extreme)
    q = Q.copy()
    q[3, 0] = value
    D, I = index.search(q, 5)
    assert len(index) == 40 and I.shape == (len(Q), 5) and (I >= 0).all()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda ix, X, Q: ix.search(Q, 0), ValueError, "k: must be at least 1, got 0"),
        (lambda ix, X, Q: ix.search(Q, 5, candidates=4), ValueError,
         "candidates: must be at least k (5), got 4"),
        (lambda ix, X, Q: ix.search(Q, 3.9), TypeError, "k: expected an integer, got float"),
        (lambda ix, X, Q: ix.search(Q, "3"), TypeError, "k: expected an integer, got str"),
        (lambda ix, X, Q: ix.search(Q, True), TypeError, "k: expected an integer, got a bool"),
        (lambda ix, X, Q: ix.search(Q, 5, candidates=20.7), TypeError,
         "candidates: expected an integer, got float"),
        (lambda ix, X, Q: ix.search(Q, 5, refine="no"), TypeError,
         "refine: expected True or False, got str"),
        (lambda ix, X, Q: ix.search(Q, 5, refine=1), TypeError,
         "refine: expected True or False, got int"),
        (lambda ix, X, Q: ix.search(Q, 2**63), ValueError,
         "k: 6 queries of 9223372036854775808 neighbours each are more results than an array"),
        (lambda ix, X, Q: ix.search(Q[:, :-1], 5), ValueError,
         "queries: expected shape (m, 48) or (48,), got (6, 47)"),
        (lambda ix, X, Q: ix.search(Q[0, :-1], 5), ValueError,
         "queries: expected shape (m, 48) or (48,), got (47,)"),
        (lambda ix, X, Q: ix.search(Q.astype(np.int64), 5), ValueError, "queries: expected a real"),
        (lambda ix, X, Q: ix.search(Q, 5, refine=True), ValueError,
         "refine: the index keeps no vectors"),
        (lambda ix, X, Q: ix.add(X[:3], ids=[1, 2]), ValueError, "ids: expected 3 ids"),
        (lambda ix, X, Q: ix.add(X[:3], ids=[[1, 2, 3]]), ValueError,
         "ids: expected a 1-D array of integers"),
        (lambda ix, X, Q: ix.add(X[:3], ids=[1.0, 2.0, 3.0]), ValueError,
         "ids: expected a 1-D array of integers"),
        (lambda ix, X, Q: ix.add(X[:3], ids=[500, 501, 500]), ValueError,
         "ids: duplicate id 500 within the call"),
        (lambda ix, X, Q: ix.add(X[:3], ids=[500, 7, 501]), ValueError,
         "ids: duplicate id 7 already in the index"),
        (lambda ix, X, Q: ix.add(X[:3], ids=[500, -1, -2]), ValueError, "ids: negative id -1 "),
        (lambda ix, X, Q: ix.add_codes(ix.space.encode_batch(X[:2]), ids=[-7, 900]), ValueError,
         "ids: negative id -7 "),
        (lambda ix, X, Q: ix.add_codes(np.zeros(ix.code_size_bytes + 1, np.uint8)), ValueError,
         "codes: expected shape (n, 44) or (n * 44,): whole codes of code_size_bytes, got (45,)"),
        # Codes of another size are never cut anew, even where the bytes divide.
        (lambda ix, X, Q: ix.add_codes(np.zeros((11, 4 * ix.code_size_bytes // 11), np.uint8)),
         ValueError, "codes: expected shape (n, 44) or (n * 44,): whole codes of "
         "code_size_bytes, got (11, 16)"),
        (lambda ix, X, Q: ix.add_codes(np.zeros((1, 2, ix.code_size_bytes), np.uint8)),
         ValueError, "got (1, 2, 44)"),
        (lambda ix, X, Q: ix.add_codes(bytes(3)), ValueError, "got (3,)"),
        (lambda ix, X, Q: ix.add_codes(ix.space.encode_batch(X[:2])[:, ::-1]), ValueError,
         "codes must be contiguous"),
        (lambda ix, X, Q: ix.add_codes(np.zeros((2, ix.code_size_bytes), np.float32)),
         ValueError, "codes must be uint8"),
        (lambda ix, X, Q: ix.add_codes(ix.space.encode_batch(X[:2]), ids=[900]), ValueError,
         "ids: expected 2 ids"),
        (lambda ix, X, Q: ix.add(X[:2], ids=[900, 2**63]), ValueError,
         "ids: id 9223372036854775808 does not fit in int64"),
        (lambda ix, X, Q: ix.add(X[:2], ids=np.array([900, 2**64 - 1], np.uint64)), ValueError,
         "ids: id 18446744073709551615 does not fit in int64"),
        (lambda ix, X, Q: ix.add(X[:2], ids=[True, False]), ValueError,
         "ids: expected a 1-D array of integers"),
        (lambda ix, X, Q: ix.codes(ids=[3, 999]), ValueError, "ids: id 999 is not in the index"),
        # Ids past int64 are ids no index stores, and named as any other.
        (lambda ix, X, Q: ix.codes(ids=[3, 2**64]), ValueError,
         "ids: id 18446744073709551616 is not in the index"),
        (lambda ix, X, Q: ix.codes(ids=[999, 2**64]), ValueError, "ids: id 999 is not in the index"),
        (lambda ix, X, Q: ix.codes(ids=np.array([2**63], np.uint64)), ValueError,
         "ids: id 9223372036854775808 is not in the index"),
    ],
)
def test_argument_errors_name_the_argument_and_change_nothing(call, error, message, data):
    X, Q = data
    index = make_index(DIM)
    index.add(X[:40])
    before = snapshot(index, Q)
    with pytest.raises(error, match=re.escape(message)):
        call(index, X, Q)
    assert snapshot(index, Q) == before


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ({"dim": 0}, ValueError, "dim: must be between 1 and 2**63 - 1, got 0"),
        ({"dim": -3}, ValueError, "dim: must be between 1 and 2**63 - 1, got -3"),
        ({"dim": 384.0}, TypeError, "dim: expected an integer, got float"),
        ({"bits_per_coord": 9}, ValueError, "bits_per_coord: must be between 2 and 8, got 9"),
        ({"bits_per_coord": "4"}, TypeError, "bits_per_coord: expected an integer, got str"),
        ({"rot_seed": -1}, ValueError, "rot_seed: must be between 0 and 2**64 - 1, got -1"),
        ({"qjl_seed": 2**64}, ValueError, "qjl_seed: must be between 0 and 2**64 - 1"),
        ({"num_threads": 2**31}, ValueError, "num_threads: must be between -2**31 and 2**31 - 1"),
        ({"keep_vectors": "no"}, TypeError, "keep_vectors: expected True or False, got str"),
    ],
)
def test_constructor_arguments_are_checked_by_name(arguments, error, message):
    with pytest.raises(error, match=re.escape(message)):
        vantorel.Index(**{"dim": DIM, **arguments})


def test_numpy_scalars_are_integers_and_bools(data):
    X, Q = data
    index = make_index(np.int64(DIM), np.uint8(4), keep_vectors=np.True_)
    index.add(X)
    D, I = index.search(Q, np.int32(5), candidates=np.uint64(len(X)), refine=np.bool_(True))
    E, J = index.search(Q, 5, candidates=len(X), refine=True)
    assert D.tobytes() == E.tobytes() and np.array_equal(I, J)


def test_zero_dim_is_refused_and_zero_size_inputs_work(run_child):
    # dim 0 once reached a division by zero (SIGFPE) in the first add.
    result = run_child(
        "import numpy as np, vantorel\n"
        "from vantorel._index import IndexCore\n"
        "for make in (lambda: vantorel.Index(0), lambda: IndexCore(0, 4, 42, 137, 0, False, 'l2', False)):\n"
        "    try:\n"
        "        make()\n"
        "    except ValueError as error:\n"
        "        print(error)\n"
        "index = vantorel.Index(64)\n"
        "index.add(np.zeros((0, 64), np.float32))\n"
        "print(len(index), index.search(np.zeros((0, 64)), 3)[1].shape)\n"
        "index.add(np.ones((2, 64)))\n"
        "print(index.search(np.ones(64), 4)[1].tolist())\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().splitlines() == [
        "dim: must be between 1 and 2**63 - 1, got 0",
        "dim: must be at least 1, got 0",
        "0 (0, 3)",
        "[0, 1, -1, -1]",
    ]


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview, lambda c: c.ravel()],
                         ids=["bytes", "bytearray", "memoryview", "1-D"])
def test_whole_codes_come_in_any_one_byte_buffer(wrap, data):
    X, Q = data
    index = make_index(DIM, center=None)
    codes = index.space.encode_batch(X[:7])
    index.add_codes(wrap(codes), ids=np.arange(10, 17))
    assert index.ids().tolist() == list(range(10, 17))
    assert (index.codes() == codes).all()


def test_ids_past_int64_are_ids_no_index_holds(data):
    X, Q = data
    index = make_index(DIM)
    index.add(X[:10], ids=list(range(2**63 - 10, 2**63)))
    for unknown in (np.array([2**63, 2**64 - 1], np.uint64), [2**63, 2**64, -2**70], [-1]):
        assert index.remove(unknown) == 0
    assert index.remove([2**64, 2**63 - 1, 5]) == 1
    assert index.remove(np.array([2**63 - 2, 2**63], np.uint64)) == 1
    assert len(index) == 8


def test_codes_the_encoder_never_writes_are_refused(data):
    X, _ = data
    index = make_index(DIM, 3, center=None)  # 4 levels: fields 8..15 of a nibble are foreign
    codes = index.space.encode_batch(X[:5])
    codes[2, 0] = 0xFF
    with pytest.raises(ValueError, match="codes: row 2 holds a level index"):
        index.add_codes(codes)
    assert len(index) == 0


@pytest.mark.parametrize("bits", [2, 4, 5, 8])
def test_codes_round_trip_and_mixed_adds_search_alike(bits, data):
    X, Q = data
    added = make_index(DIM, bits)
    added.add(X[:70])
    added.add(X[70:], ids=np.arange(1000, 1080))
    space = added.space
    codes = space.encode_batch(shifted(added, X))
    assert added.codes().tobytes() == codes.tobytes()
    assert added.codes(ids=[1005, 3, 0]).tobytes() == codes[[75, 3, 0]].tobytes()

    mixed = make_index(DIM, bits, center=added.center)
    mixed.add_codes(codes[:30])
    mixed.add(X[30:70])
    mixed.add_codes(codes[70:], ids=np.arange(1000, 1080, dtype=np.uint32))
    assert mixed.ids().tobytes() == added.ids().tobytes()
    for a, b in zip(mixed.search(Q, 7), added.search(Q, 7)):
        assert a.tobytes() == b.tobytes()


def test_default_ids_continue_past_the_largest_id_ever_stored(data):
    X, _ = data
    index = make_index(DIM)
    index.add(X[:3])
    index.add(X[3:5], ids=[10, 11])
    index.add(X[5:7])
    index.remove([12, 13])  # removing the largest ids does not bring them back
    index.add(X[7:8], ids=[4])  # smaller than the largest: no effect on defaults
    index.add_codes(index.space.encode_batch(X[8:9]))
    index.add(X[9:10], ids=[50])
    index.add(X[10:11])
    assert index.ids().tolist() == [0, 1, 2, 10, 11, 4, 14, 50, 51]


# A partitioned index's ids are never its positions: only there do default
# ids meet the map from ids to places.
@pytest.mark.parametrize("kind", ["flat", "ivf"])
def test_default_ids_end_at_the_largest_id(kind, data):
    X, _ = data
    index = make_index(DIM) if kind == "flat" else make_ivf(DIM, 1)
    index.add(X[:1], ids=[2**63 - 3])
    with pytest.raises(ValueError, match=re.escape("the default ids of 3 rows would pass the "
                                                   "largest id, 2**63 - 1")):
        index.add(X[1:4])
    index.add(X[1:3])
    with pytest.raises(ValueError, match=re.escape(
            "ids: the default id of 1 row would pass the largest id, 2**63 - 1; give ids")):
        index.add(X[3:4])
    assert index.ids().tolist() == [2**63 - 3, 2**63 - 2, 2**63 - 1]


def test_vectors_are_refused_where_codes_lack_them(data):
    X, _ = data
    index = make_index(DIM, keep_vectors=True)
    with pytest.raises(ValueError, match="keeps the original vectors"):
        index.add_codes(index.space.encode_batch(X))


@pytest.mark.parametrize("bits", [4, 8])
@pytest.mark.parametrize("keep_vectors", [False, True])
def test_removal_equals_an_index_built_without_those_vectors(bits, keep_vectors, data):
    X, Q = data
    ids = np.arange(500, 650)
    index = make_index(DIM, bits, keep_vectors=keep_vectors)
    index.add(X, ids=ids)
    gone = [649, 500, 560, 561, 9999, 600, 648]
    assert index.remove(gone) == 6
    assert index.remove([500]) == 0
    kept = ~np.isin(ids, gone)
    rebuilt = make_index(DIM, bits, keep_vectors=keep_vectors, center=index.center)
    rebuilt.add(X[kept], ids=ids[kept])
    assert sorted(index.ids()) == sorted(rebuilt.ids())
    assert index.codes(ids=ids[kept]).tobytes() == rebuilt.codes(ids=ids[kept]).tobytes()
    space = index.space
    reference = space.distance_m_to_n(shifted(index, Q), space.encode_batch(shifted(index, X[kept])))
    for n_candidates in (len(index), 20):
        D, I = index.search(Q, 9, candidates=n_candidates, refine=keep_vectors)
        E, J = rebuilt.search(Q, 9, candidates=n_candidates, refine=keep_vectors)
        assert D.tobytes() == E.tobytes() and np.array_equal(I, J)
    D, I = index.search(Q, 9, candidates=len(index))
    D_ref, I_ref = exact_top_k(reference, ids[kept], 9)
    assert D.tobytes() == D_ref.tobytes() and np.array_equal(I, I_ref)
    index.add(X[:2], ids=[500, 649])  # removed ids may come back
    assert len(index) == len(rebuilt) + 2


def test_a_bad_row_past_the_first_converted_run_stores_nothing(data):
    X, Q = data
    index = make_index(DIM)
    index.add(X[:40])
    before = snapshot(index, Q)
    big = np.tile(X.astype(np.float64), (200, 1))  # converted in several runs of rows
    big[-1, 0] = np.inf
    with pytest.raises(ValueError, match=f"X: row {len(big) - 1} holds NaN or infinity"):
        index.add(big)
    assert snapshot(index, Q) == before
    index.add(X[:2])
    assert index.ids()[-2:].tolist() == [40, 41]  # the default ids did not move on


def test_unaligned_ids_are_read_as_the_ids_they_hold(data):
    X, _ = data
    raw = np.zeros(8 * 5 + 1, np.uint8)
    ids = raw[1:].view(np.int64)
    ids[...] = [40, 41, 7, 8, 9]
    assert not ids.flags.aligned
    index = make_index(DIM)
    index.add(X[:5], ids=ids)
    assert index.codes(ids=ids).tobytes() == index.codes().tobytes()
    assert index.remove(ids) == 5


# Centered codes under "ip" and "cosine" keep each row's |x|**2 too.
@pytest.mark.parametrize("dim, bits, keep_vectors, metric",
                         [(128, 4, False, "l2"), (384, 8, True, "ip"), (100, 2, False, "cosine")])
def test_bytes_per_vector_is_what_the_arrays_hold(dim, bits, keep_vectors, metric):
    index = make_index(dim, bits, keep_vectors=keep_vectors, metric=metric)
    index.add(np.random.default_rng(0).standard_normal((64, dim)))  # whole blocks
    state = index._core.state()
    held = sum(a.nbytes for name, a in state.items()
               if isinstance(a, np.ndarray) and name != "center")  # the center is per index
    assert held == 64 * index.bytes_per_vector
    # The coarse plane stays within a quarter of the code.
    assert (index.bytes_per_vector - 8 - 4 * dim * keep_vectors - 4 * (metric != "l2")
            <= 1.25 * index.code_size_bytes)
