"""distance, distance_symmetric, prepare_query and the three batched distances."""

import numpy as np
import pytest

from _vantorel import PreparedQuery, VantorelSpace

DIM = 48  # padded to 64
BATCHED = ["distance_1_to_n", "distance_m_to_n", "distance_m_to_n_symmetric"]


@pytest.fixture(params=[4, 8], ids=["4-bit", "8-bit"])
def space(request):
    return VantorelSpace(DIM, request.param, num_threads=4)


@pytest.fixture
def vectors(random_rows):
    """Rows with norms spread over two orders of magnitude."""
    return lambda rows, dim=DIM: random_rows(rows, dim, norm_scale=(0.1, 10.0))


def same_bits(a, b):
    a, b = np.asarray(a, np.float32), np.asarray(b, np.float32)
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


def float32_exact(values):
    """Python floats that are float32 values widened to double, as an array."""
    values = np.asarray(values, np.float64)
    assert np.array_equal(values.astype(np.float32).astype(np.float64), values)
    return values.astype(np.float32)


def assert_valid_distances(d):
    """Never NaN, never negative, and a clamped result is +0.0, not -0.0."""
    d = np.asarray(d, np.float32)
    assert not np.isnan(d).any()
    assert not np.signbit(d).any()


def run_batched(space, method, queries, codes_a, codes_b):
    """The batched method on a common fixture: queries (or codes_a) against codes_b."""
    if method == "distance_1_to_n":
        return space.distance_1_to_n(queries[0], codes_b)
    if method == "distance_m_to_n":
        return space.distance_m_to_n(queries, codes_b)
    return space.distance_m_to_n_symmetric(codes_a, codes_b)


# --- single pairs against batches -------------------------------------------


@pytest.mark.parametrize("bits", [4, 8])
@pytest.mark.parametrize(
    "dim, rows, columns, threads",
    [
        # Every batch runs threaded, and a transposed result would not even
        # have the right shape.
        (DIM, 67, 66, 4),
        # Padded to 2048: each of the two workers prepares its 75 queries 64
        # at a time and takes the codes a few at a time, so rows and columns
        # both cross the boundaries of what the scans hold at once.
        (2000, 150, 21, 2),
    ],
)
def test_each_single_pair_equals_its_batched_entry(vectors, bits, dim, rows, columns, threads):
    space = VantorelSpace(dim, bits, num_threads=threads)
    queries, codes = vectors(rows, dim), space.encode_batch(vectors(columns, dim))
    m_to_n = space.distance_m_to_n(queries, codes)
    singles = float32_exact([[space.distance(q, c) for c in codes] for q in queries])
    assert same_bits(singles, m_to_n)
    for i in (0, rows // 2, rows - 1):
        assert same_bits(space.distance_1_to_n(queries[i], codes), m_to_n[i])

    codes_a = space.encode_batch(queries)
    symmetric = space.distance_m_to_n_symmetric(codes_a, codes)
    singles = float32_exact([[space.distance_symmetric(a, b) for b in codes] for a in codes_a])
    assert same_bits(singles, symmetric)


def test_symmetric_distance_is_symmetric_up_to_rounding(space, vectors):
    codes = space.encode_batch(vectors(40))
    both = space.distance_m_to_n_symmetric(codes, codes)
    np.testing.assert_allclose(both, both.T, rtol=1e-5, atol=1e-5 * both.max())


def test_results_are_row_major_float32_arrays(space, vectors):
    queries, codes = vectors(3), space.encode_batch(vectors(5))
    one = space.distance_1_to_n(queries[0], codes)
    many = space.distance_m_to_n(queries, codes)
    symmetric = space.distance_m_to_n_symmetric(space.encode_batch(queries), codes)
    assert (one.dtype, one.shape, one.strides) == (np.float32, (5,), (4,))
    for result in (many, symmetric):
        assert (result.dtype, result.shape, result.strides) == (np.float32, (3, 5), (20, 4))
    assert type(space.distance(queries[0], codes[0])) is float
    assert type(space.distance_symmetric(codes[0], codes[1])) is float


def test_empty_inputs(space, vectors):
    queries, codes = vectors(3), space.encode_batch(vectors(4))
    size = space.code_size_bytes()
    for empty in (np.empty(0, np.uint8), np.empty((0, size), np.uint8), b""):
        assert space.distance_1_to_n(queries[0], empty).shape == (0,)
        assert space.distance_m_to_n(queries, empty).shape == (3, 0)
        assert space.distance_m_to_n_symmetric(codes[:3], empty).shape == (3, 0)
        assert space.distance_m_to_n_symmetric(empty, codes).shape == (0, 4)
        assert space.distance_m_to_n_symmetric(empty, empty).shape == (0, 0)
    assert space.distance_m_to_n(queries[:0], codes).shape == (0, 4)
    assert space.distance_m_to_n(queries[:0], b"").shape == (0, 0)
    for result in (space.distance_1_to_n(queries[0], b""), space.distance_m_to_n(queries[:0], b"")):
        assert result.dtype == np.float32


def test_query_is_checked_even_when_there_are_no_codes(space):
    with pytest.raises(ValueError) as error:
        space.distance_1_to_n(np.zeros(DIM + 1, np.float32), b"")
    assert str(error.value) == "query: wrong length"


# Equivalent forms of a block of n codes, made from the (n, size) array.
CODE_BLOCKS = {
    "flat": lambda c: c.ravel(),
    "bytes": lambda c: c.tobytes(),
    "bytearray": lambda c: bytearray(c.tobytes()),
    "memoryview": lambda c: memoryview(c.tobytes()),
    "int8": lambda c: c.view(np.int8),
    "bool": lambda c: c.view(np.bool_),
    "other factorisation": lambda c: c.reshape(-1, 2),
    "one row of a wider matrix": lambda c: np.pad(c.reshape(1, -1), ((0, 1), (0, 3)))[:1, : c.size],
}


@pytest.mark.parametrize("method", BATCHED)
@pytest.mark.parametrize("block", list(CODE_BLOCKS))
def test_every_form_of_a_code_block_reads_alike(space, vectors, method, block):
    queries = vectors(4)
    codes_a, codes_b = space.encode_batch(queries), space.encode_batch(vectors(6))
    reference = run_batched(space, method, queries, codes_a, codes_b)
    convert = CODE_BLOCKS[block]
    converted = run_batched(space, method, queries, convert(codes_a), convert(codes_b))
    assert same_bits(converted, reference)


@pytest.mark.parametrize("block", ["bytes", "memoryview", "int8", "one row of a wider matrix"])
def test_every_form_of_a_single_code_reads_alike(space, vectors, block):
    query, (a, b) = vectors(1)[0], space.encode_batch(vectors(2))
    convert = CODE_BLOCKS[block]
    assert space.distance(query, convert(a[None])) == space.distance(query, a)
    symmetric = space.distance_symmetric(convert(a[None]), convert(b[None]))
    assert symmetric == space.distance_symmetric(a, b)


# --- argument checks ----------------------------------------------------------

QUERIES = {
    "float64": lambda q: q.astype(np.float64),
    "row matrix": lambda q: q[None],
    "one too long": lambda q: np.append(q, np.float32(1)),
    "every second element": lambda q: np.repeat(q, 2)[::2],
}
QUERY_SUFFIX = {
    "float64": ": expected float32",
    "row matrix": ": wrong ndim",
    "one too long": ": wrong length",
    "every second element": ": must be C-contiguous float32",
}
CODES = {
    "good": lambda c: c,
    "one byte short": lambda c: c[:-1],
    "bytes, one byte long": lambda c: c.tobytes() + b"\0",
    "float32": lambda c: c.astype(np.float32),
    "every second byte": lambda c: np.repeat(c, 2)[::2],
    "reversed": lambda c: c[::-1],
}
CODE_SUFFIX = {
    "one byte short": ": wrong byte size",
    "bytes, one byte long": ": wrong byte size",
    "float32": ": must be uint8",
    "every second byte": ": must be contiguous",
    "reversed": ": must be contiguous",
}


def expect_value_error(message, method, *args):
    with pytest.raises(ValueError) as error:
        method(*args)
    assert str(error.value) == message


@pytest.mark.parametrize("query_case", list(QUERIES))
@pytest.mark.parametrize("code_case", ["good", "float32", "reversed"])
def test_a_bad_query_is_reported_first(space, vectors, query_case, code_case):
    query = QUERIES[query_case](vectors(1)[0])
    code = CODES[code_case](space.encode(vectors(1)[0]))
    message = "query" + QUERY_SUFFIX[query_case]
    expect_value_error(message, space.distance, query, code)
    expect_value_error(message, space.distance_1_to_n, query, code)
    expect_value_error(message, space.prepare_query, query)


@pytest.mark.parametrize("code_case", list(CODE_SUFFIX))
def test_bad_codes_of_single_pairs(space, vectors, code_case):
    query, (a, b) = vectors(1)[0], space.encode_batch(vectors(2))
    bad = CODES[code_case]
    suffix = CODE_SUFFIX[code_case]
    expect_value_error("code" + suffix, space.distance, query, bad(a))
    expect_value_error("code_a" + suffix, space.distance_symmetric, bad(a), b)
    expect_value_error("code_b" + suffix, space.distance_symmetric, a, bad(b))
    # Both bad: code_a is reported, whatever the second one's fault.
    for other in CODE_SUFFIX:
        expect_value_error("code_a" + suffix, space.distance_symmetric, bad(a), CODES[other](b))


@pytest.mark.parametrize(
    "make_queries, suffix",
    [
        (lambda q: q.astype(np.float64), ": expected float32"),
        (lambda q: q[0], ": wrong ndim"),
        (lambda q: q[None], ": wrong ndim"),
        (lambda q: q[:, :-1].copy(), ": wrong dim"),
        (lambda q: np.repeat(q, 2, axis=0)[::2], ": must be C-contiguous float32"),
        (lambda q: q.T.copy().T, ": must be C-contiguous float32"),
    ],
    ids=["float64", "vector", "3-D", "one column short", "every second row", "Fortran order"],
)
def test_bad_queries_of_distance_m_to_n(space, vectors, make_queries, suffix):
    queries = make_queries(vectors(3))
    expect_value_error("queries" + suffix, space.distance_m_to_n, queries, b"\0")


# Code blocks refused by the inline codes check: factories size -> block.
NOT_UINT8 = "codes must be uint8"
NOT_A_MULTIPLE = "codes size not a multiple of code_size_bytes"
NOT_CONTIGUOUS = "codes must be contiguous"
BAD_BLOCKS = {
    "float32": (lambda size: np.zeros(size, np.float32), NOT_UINT8),
    "uint16": (lambda size: np.zeros((2, size), np.uint16), NOT_UINT8),
    "one byte long": (lambda size: np.zeros(size + 1, np.uint8), NOT_A_MULTIPLE),
    "one byte short": (lambda size: bytes(2 * size - 1), NOT_A_MULTIPLE),
    "zero-dimensional byte": (lambda size: np.array(7, np.uint8), NOT_A_MULTIPLE),
    "every second byte": (lambda size: np.zeros(4 * size, np.uint8)[::2], NOT_CONTIGUOUS),
    "reversed": (lambda size: np.zeros(2 * size, np.uint8)[::-1], NOT_CONTIGUOUS),
    "Fortran order": (lambda size: np.zeros((2, size), np.uint8, order="F"), NOT_CONTIGUOUS),
    "column of a matrix": (lambda size: np.zeros((2 * size, 2), np.uint8)[:, 0], NOT_CONTIGUOUS),
}


@pytest.mark.parametrize("method", BATCHED)
@pytest.mark.parametrize("block", list(BAD_BLOCKS))
def test_bad_code_blocks(space, vectors, method, block):
    make, message = BAD_BLOCKS[block]
    bad, good = make(space.code_size_bytes()), space.encode_batch(vectors(2))
    queries = vectors(2)
    expect_value_error(message, run_batched, space, method, queries, good, bad)
    if method == "distance_m_to_n_symmetric":
        expect_value_error(message, run_batched, space, method, queries, bad, good)


@pytest.mark.parametrize(
    "first, second, message",
    [
        ("one byte long", "float32", NOT_UINT8),
        ("every second byte", "uint16", NOT_UINT8),
        ("every second byte", "one byte short", NOT_A_MULTIPLE),
        ("reversed", "zero-dimensional byte", NOT_A_MULTIPLE),
    ],
)
def test_symmetric_runs_each_codes_test_over_both_blocks_first(space, first, second, message):
    size = space.code_size_bytes()
    a, b = BAD_BLOCKS[first][0](size), BAD_BLOCKS[second][0](size)
    expect_value_error(message, space.distance_m_to_n_symmetric, a, b)


@pytest.mark.parametrize("method", ["distance_1_to_n", "distance_m_to_n"])
def test_bad_query_is_reported_before_bad_codes(space, vectors, method):
    queries = vectors(2).astype(np.float64)
    name = "query" if method == "distance_1_to_n" else "queries"
    for make, _ in BAD_BLOCKS.values():
        bad = make(space.code_size_bytes())
        message = name + ": expected float32"
        expect_value_error(message, run_batched, space, method, queries, None, bad)


def test_objects_without_the_buffer_protocol_are_type_errors(space, vectors):
    query, code = vectors(1)[0], space.encode(vectors(1)[0])
    prepared = space.prepare_query(query)
    assert isinstance(prepared, PreparedQuery)
    calls = [
        lambda: space.distance(prepared, code),
        lambda: space.distance_1_to_n(prepared, code),
        lambda: space.distance_m_to_n(prepared, code),
        lambda: space.prepare_query(prepared),
        lambda: space.distance(query.tolist(), code),
        lambda: space.distance(query, code.tolist()),
        lambda: space.distance_symmetric(code, None),
        lambda: space.distance_1_to_n(query, code.tolist()),
        lambda: space.distance_m_to_n_symmetric([code], code),
        lambda: space.encode(query.tolist()),
    ]
    for call in calls:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()


# --- threads --------------------------------------------------------------------


@pytest.mark.parametrize("method", BATCHED)
def test_64_and_65_rows_agree(space, vectors, method):
    queries = vectors(65)
    codes_a, codes_b = space.encode_batch(queries), space.encode_batch(vectors(65))
    if method == "distance_1_to_n":  # rows are codes here
        alone = run_batched(space, method, queries, None, codes_b[:64])
        threaded = run_batched(space, method, queries, None, codes_b)
    else:
        alone = run_batched(space, method, queries[:64], codes_a[:64], codes_b)
        threaded = run_batched(space, method, queries, codes_a, codes_b)
    assert same_bits(alone, threaded[:64])


@pytest.mark.parametrize("method", BATCHED)
@pytest.mark.parametrize("bits", [4, 8])
def test_thread_count_does_not_change_results(vectors, method, bits):
    spaces = [VantorelSpace(DIM, bits, num_threads=threads) for threads in (1, 3, 4)]
    queries, data = vectors(201), vectors(300)
    codes_a, codes_b = spaces[0].encode_batch(queries), spaces[0].encode_batch(data)
    if method == "distance_1_to_n":
        codes_b = spaces[0].encode_batch(vectors(1001))
    results = [run_batched(space, method, queries, codes_a, codes_b) for space in spaces]
    assert same_bits(results[0], results[1]) and same_bits(results[0], results[2])


# --- values that follow from the code format -----------------------------------


def test_zero_query_gives_the_squared_stored_norm(space, vectors, code_layout):
    codes = space.encode_batch(vectors(100))
    norms = code_layout(space).trailer_floats(codes)[:, 0]
    zero = np.zeros(DIM, np.float32)
    expected = norms * norms  # float32 product
    assert same_bits(space.distance_1_to_n(zero, codes), expected)
    assert same_bits(space.distance_m_to_n(np.zeros((2, DIM), np.float32), codes), [expected] * 2)
    assert same_bits([space.distance(zero, code) for code in codes[:5]], expected[:5])


def test_code_of_the_zero_vector_gives_the_squared_query_norm(space, vectors):
    zero_code = space.encode(np.zeros(DIM, np.float32))
    for query in vectors(5):
        squared_norm = np.float32(0)
        for value in query:  # ordered float32 sum of rounded products
            squared_norm = np.float32(squared_norm + value * value)
        assert same_bits(space.distance(query, zero_code), squared_norm)


@pytest.mark.parametrize("bad_value", [np.nan, np.inf, -np.inf])
def test_non_finite_query_gives_zero(space, vectors, bad_value):
    queries = vectors(3)
    queries[:, 7] = bad_value
    codes = space.encode_batch(vectors(70))
    assert same_bits(space.distance_m_to_n(queries, codes), np.zeros((3, 70)))
    assert same_bits(space.distance(queries[0], codes[0]), 0.0)


def test_distances_are_never_negative_nor_nan(space, vectors, rng):
    data = vectors(200)
    codes = space.encode_batch(data)
    nearly_the_same = data + rng.standard_normal(data.shape, dtype=np.float32) * 1e-6
    garbage = rng.integers(0, 256, (200, space.code_size_bytes()), dtype=np.uint8)
    assert_valid_distances(space.distance_m_to_n(data, codes))
    assert_valid_distances(space.distance_m_to_n(nearly_the_same, codes))
    assert_valid_distances(space.distance_m_to_n_symmetric(codes, codes))
    assert_valid_distances(space.distance_m_to_n(data, garbage))
    assert_valid_distances(space.distance_m_to_n_symmetric(garbage, garbage))
    assert_valid_distances([space.distance(x, c) for x, c in zip(nearly_the_same, codes)])


def test_code_of_the_query_itself_is_near(space, vectors):
    # Unrelated vectors are about |x|^2 + |y|^2 apart; a vector and its own
    # code stay within 0.11 |x|^2 at 4 bits and 0.01 |x|^2 at 8 bits.
    data = vectors(100)
    own = np.diag(space.distance_m_to_n(data, space.encode_batch(data)))
    squared_norms = (data.astype(np.float64) ** 2).sum(axis=1)
    assert (own < 0.25 * squared_norms).all()


@pytest.mark.parametrize("dim", [3, 12, 48, 200])  # padded 4, 16, 64, 256: every kernel path
@pytest.mark.parametrize("bits", [2, 3, 5, 6, 7])
def test_level_index_beyond_the_codebook_reads_level_zero(vectors, code_layout, rng, dim, bits):
    # Mirroring a level index (k -> num_levels - 1 - k) negates its level, and
    # both estimates are affine in each level, so a level of 0.0 gives the
    # mean of the estimates for the code and for its mirrored form, wherever
    # neither of those was clamped at 0.
    space = VantorelSpace(dim, bits)
    layout = code_layout(space)
    num_levels = 1 << (bits - 1)
    codes = space.encode_batch(vectors(20, dim))
    levels, signs, trailer = layout.split(codes)
    hit = np.zeros(levels.shape, bool)
    hit[:, ::3] = True
    beyond = rng.integers(num_levels, layout.field_max_level + 1, levels.shape)
    malformed = layout.join(np.where(hit, beyond, levels), signs, trailer)
    mirrored = layout.join(np.where(hit, num_levels - 1 - levels, levels), signs, trailer)

    queries, others = vectors(10, dim), space.encode_batch(vectors(10, dim))
    squared_norms = layout.trailer_floats(codes)[:, 0].astype(np.float64) ** 2
    other_squared_norms = layout.trailer_floats(others)[:, 0].astype(np.float64) ** 2
    query_squared_norms = (queries.astype(np.float64) ** 2).sum(axis=1)
    # Each estimate, oriented (malformed code, other side), with the size of
    # its terms: the two squared norms.
    estimates = {
        "asymmetric": (
            lambda c: space.distance_m_to_n(queries, c).T,
            squared_norms[:, None] + query_squared_norms[None, :],
        ),
        "symmetric, first": (
            lambda c: space.distance_m_to_n_symmetric(c, others),
            squared_norms[:, None] + other_squared_norms[None, :],
        ),
        "symmetric, second": (
            lambda c: space.distance_m_to_n_symmetric(others, c).T,
            squared_norms[:, None] + other_squared_norms[None, :],
        ),
    }
    for name, (estimate, term_size) in estimates.items():
        result = estimate(malformed)
        assert_valid_distances(result)
        assert np.isfinite(result).all(), name
        assert same_bits(result, estimate(malformed.copy())), name
        plain, flipped = estimate(codes).astype(np.float64), estimate(mirrored).astype(np.float64)
        unclamped = (plain > 0) & (flipped > 0)
        assert unclamped.mean() > 0.9, name
        error = np.abs(result - (plain + flipped) / 2) / term_size
        assert error[unclamped].max() < 1e-5, name


# --- quality on a clustered data set --------------------------------------------

QUALITY_DIM = 128


@pytest.fixture(scope="module")
def clustered():
    """20,000 vectors and 100 queries from 50 anisotropic Gaussian clusters
    whose centres have norms from 1 to 8, with exact squared distances."""
    rng = np.random.default_rng(2024)
    clusters, rows = 50, 20_100
    centres = rng.standard_normal((clusters, QUALITY_DIM))
    centres *= (rng.uniform(1.0, 8.0, clusters) / np.linalg.norm(centres, axis=1))[:, None]
    spreads = rng.lognormal(-1.5, 0.8, (clusters, QUALITY_DIM))  # per cluster and axis
    labels = rng.integers(0, clusters, rows)
    points = centres[labels] + rng.standard_normal((rows, QUALITY_DIM)) * spreads[labels]
    points = points.astype(np.float32)
    data, queries = points[:20_000], points[20_000:]
    d, q = data.astype(np.float64), queries.astype(np.float64)
    exact = (q**2).sum(axis=1)[:, None] + (d**2).sum(axis=1)[None, :] - 2 * q @ d.T
    return data, queries, exact


def correlation(a, b):
    return np.corrcoef(np.ravel(a), np.ravel(b))[0, 1]


def recall_at_10(estimated, exact):
    found = np.argpartition(estimated, 10, axis=1)[:, :10]
    truth = np.argpartition(exact, 10, axis=1)[:, :10]
    return np.mean([len(np.intersect1d(f, t)) / 10 for f, t in zip(found, truth)])


@pytest.fixture(scope="module")
def estimates(clustered, code_layout):
    """Per bit width: asymmetric and symmetric estimates and the codes' norms."""
    data, queries, _ = clustered
    by_bits = {}
    for bits in (4, 8):
        space = VantorelSpace(QUALITY_DIM, bits)
        codes = space.encode_batch(data)
        by_bits[bits] = (
            space.distance_m_to_n(queries, codes),
            space.distance_m_to_n_symmetric(space.encode_batch(queries), codes),
            code_layout(space).trailer_floats(codes)[:, 0].astype(np.float64),
        )
    return by_bits


# Correlations of (asymmetric distance, its cosine, symmetric distance) with
# the exact values.  Observed: 4 bits 0.99940, 0.99430, 0.99779; 8 bits
# 0.999997, 0.99997, 0.99999.  An output made from the norms alone reaches
# 0.933 on the distances (and recall@10 0.005), a per-query shuffle 0.47.
THRESHOLDS = {4: (0.997, 0.98, 0.99), 8: (0.9999, 0.999, 0.9999)}


@pytest.mark.parametrize("bits", [4, 8])
def test_estimates_correlate_with_exact_distances(clustered, estimates, bits):
    _, queries, exact = clustered
    asymmetric, symmetric, stored_norms = estimates[bits]
    # The cosine behind each asymmetric estimate: shows a kernel that gets the
    # norms right and the direction wrong.
    q_norms = np.linalg.norm(queries.astype(np.float64), axis=1)[:, None]
    norms_product = 2 * q_norms * stored_norms[None, :]
    estimated_cos = (q_norms**2 + stored_norms[None, :] ** 2 - asymmetric) / norms_product
    exact_cos = (q_norms**2 + stored_norms[None, :] ** 2 - exact) / norms_product
    figures = (
        correlation(asymmetric, exact),
        correlation(estimated_cos, exact_cos),
        correlation(symmetric, exact),
    )
    observed = "asymmetric {:.6f}, cosine {:.6f}, symmetric {:.6f}".format(*figures)
    assert all(f > t for f, t in zip(figures, THRESHOLDS[bits])), observed


def test_recall_at_10_is_far_above_random(clustered, estimates):
    _, _, exact = clustered
    recall = {bits: recall_at_10(estimates[bits][0], exact) for bits in (4, 8)}
    observed = f"recall@10: 4 bits {recall[4]:.3f}, 8 bits {recall[8]:.3f}; random 0.0005"
    assert recall[4] > 0.7, observed  # observed 0.837
    assert recall[8] >= recall[4] and recall[8] > 0.9, observed  # observed 0.985

