"""encode, encode_into, encode_batch, encode_batch_into: checks and results."""

import array

import numpy as np
import pytest

from _vantorel import VantorelSpace

DIM = 24  # padded to 32: a length check against padded_dim would show
ROWS = 3  # rows of every matrix in the refusal tables
SENTINEL = 0xA5


@pytest.fixture(scope="module")
def space():
    return VantorelSpace(DIM)


@pytest.fixture
def vectors(random_rows):
    return lambda rows: random_rows(rows, DIM)


def sentinel(*shape, dtype=np.uint8):
    """An array of `shape` whose every byte is SENTINEL."""
    itemsize = np.dtype(dtype).itemsize
    return np.full((*shape[:-1], shape[-1] * itemsize), SENTINEL, np.uint8).view(dtype)


def assert_untouched(buffer):
    assert (np.asarray(buffer).view(np.uint8) == SENTINEL).all()


def call(space, method, x, out):
    """Calls one of the four encoders; the `_into` ones get `out`."""
    if method.endswith("_into"):
        return getattr(space, method)(x, out)
    return getattr(space, method)(x)


# Refused vectors for encode / encode_into, with the suffix after "input".
BAD_VECTORS = {
    "float64": (lambda: np.zeros(DIM), ": expected float32"),
    "big-endian float32": (lambda: np.zeros(DIM, ">f4"), ": expected float32"),
    "int32": (lambda: np.zeros(DIM, np.int32), ": expected float32"),
    "bytes": (lambda: bytes(4 * DIM), ": expected float32"),
    "float64 of wrong length": (lambda: np.zeros(DIM + 1), ": expected float32"),
    "one too long": (lambda: np.zeros(DIM + 1, np.float32), ": wrong length"),
    "padded length": (lambda: np.zeros(32, np.float32), ": wrong length"),
    "empty": (lambda: np.zeros(0, np.float32), ": wrong length"),
    "row matrix": (lambda: np.zeros((1, DIM), np.float32), ": wrong ndim"),
    "zero-dimensional": (lambda: np.array(1.0, np.float32), ": wrong ndim"),
    "every second element": (
        lambda: np.zeros(2 * DIM, np.float32)[::2],
        ": must be C-contiguous float32",
    ),
    "reversed": (lambda: np.zeros(DIM, np.float32)[::-1], ": must be C-contiguous float32"),
}

# Refused matrices for encode_batch / encode_batch_into (ROWS rows where 2-D).
BAD_MATRICES = {
    "float64": (lambda: np.zeros((ROWS, DIM)), ": expected float32"),
    "float64 of wrong dim": (lambda: np.zeros((ROWS, DIM - 1)), ": expected float32"),
    "big-endian float32": (lambda: np.zeros((ROWS, DIM), ">f4"), ": expected float32"),
    "vector": (lambda: np.zeros(DIM, np.float32), ": wrong ndim"),
    "3-D": (lambda: np.zeros((1, ROWS, DIM), np.float32), ": wrong ndim"),
    "one column short": (lambda: np.zeros((ROWS, DIM - 1), np.float32), ": wrong dim"),
    "padded width": (lambda: np.zeros((ROWS, 32), np.float32), ": wrong dim"),
    "transposed": (
        lambda: np.zeros((DIM, ROWS), np.float32).T,
        ": must be C-contiguous float32",
    ),
    "reversed rows": (
        lambda: np.zeros((ROWS, DIM), np.float32)[::-1],
        ": must be C-contiguous float32",
    ),
    "every second row": (
        lambda: np.zeros((2 * ROWS, DIM), np.float32)[::2],
        ": must be C-contiguous float32",
    ),
    "rows of a wider matrix": (
        lambda: np.zeros((ROWS, DIM + 1), np.float32)[:, :DIM],
        ": must be C-contiguous float32",
    ),
}


@pytest.mark.parametrize("method", ["encode", "encode_into"])
@pytest.mark.parametrize("case", list(BAD_VECTORS))
def test_refused_vectors(space, method, case):
    make_x, suffix = BAD_VECTORS[case]
    out = sentinel(space.code_size_bytes())
    with pytest.raises(ValueError) as error:
        call(space, method, make_x(), out)
    assert str(error.value) == "input" + suffix
    if method.endswith("_into"):
        assert_untouched(out)


@pytest.mark.parametrize("method", ["encode_batch", "encode_batch_into"])
@pytest.mark.parametrize("case", list(BAD_MATRICES))
def test_refused_matrices(space, method, case):
    make_x, suffix = BAD_MATRICES[case]
    out = sentinel(ROWS * space.code_size_bytes())
    with pytest.raises(ValueError) as error:
        call(space, method, make_x(), out)
    assert str(error.value) == "input" + suffix
    if method.endswith("_into"):
        assert_untouched(out)


@pytest.mark.parametrize(
    "make_rows",
    [
        lambda x: x[:1],
        lambda x: np.concatenate([x[:1], x[:1]], axis=1)[:, :DIM],  # row stride 2 * DIM
        lambda x: np.pad(x[:1], ((0, 0), (0, 1)))[:, :DIM],  # odd row stride
        lambda x: x[:0],
        lambda x: np.zeros((0, DIM + 1), np.float32)[:, :DIM],
    ],
    ids=["one row", "wide stride", "odd stride", "no rows", "no rows, odd stride"],
)
def test_matrices_of_one_or_no_rows_pass_whatever_their_row_stride(space, vectors, make_rows):
    rows = make_rows(vectors(1))
    size = space.code_size_bytes()
    expected = np.array([space.encode(np.ascontiguousarray(row)) for row in rows], np.uint8)
    expected = expected.reshape(len(rows), size)
    out = sentinel(len(rows) * size)
    space.encode_batch_into(rows, out)
    assert np.array_equal(space.encode_batch(rows), expected)
    assert np.array_equal(out, expected.ravel())


def test_read_only_and_foreign_inputs_are_accepted(space, vectors):
    X = vectors(2)
    expected = space.encode_batch(X)
    frozen = X.copy()
    frozen.setflags(write=False)
    assert np.array_equal(space.encode_batch(frozen), expected)
    assert np.array_equal(space.encode(frozen[1]), expected[1])
    assert np.array_equal(space.encode(memoryview(X[1]).toreadonly()), expected[1])
    assert np.array_equal(space.encode(array.array("f", X[1].tolist())), expected[1])


# Output buffers refused by check_uint8, as factories n -> (base, passed):
# `passed` is given to the encoder, `base` owns the memory that must stay
# untouched.
def whole(buffer):
    return buffer, buffer


def fortran(n):
    base = np.asfortranarray(sentinel(2, n // 2))
    return base, base


BAD_OUTS = {
    "float32": (lambda n: whole(sentinel(n, dtype=np.float32)), ": must be uint8"),
    "uint16": (lambda n: whole(sentinel(n, dtype=np.uint16)), ": must be uint8"),
    "float32, wrong size": (lambda n: whole(sentinel(n + 1, dtype=np.float32)), ": must be uint8"),
    "one byte short": (lambda n: whole(sentinel(n - 1)), ": wrong byte size"),
    "one byte long": (lambda n: whole(sentinel(n + 1)), ": wrong byte size"),
    "2-D, one byte long": (lambda n: whole(sentinel(1, n + 1)), ": wrong byte size"),
    "every second byte": (lambda n: (b := sentinel(2 * n), b[::2]), ": must be contiguous"),
    "reversed": (lambda n: (b := sentinel(n), b[::-1]), ": must be contiguous"),
    "Fortran order": (fortran, ": must be contiguous"),
    "column of a matrix": (lambda n: (b := sentinel(n, 2), b[:, :1]), ": must be contiguous"),
}

# (method, name in messages, rows of x): the two in-place encoders.
INTO = [("encode_into", "code", None), ("encode_batch_into", "codes", ROWS)]


def good_input(vectors, rows):
    return vectors(1)[0] if rows is None else vectors(rows)


def out_bytes(space, rows):
    return space.code_size_bytes() * (1 if rows is None else rows)


@pytest.mark.parametrize("method, name, rows", INTO)
@pytest.mark.parametrize("case", list(BAD_OUTS))
def test_refused_outputs_stay_untouched(space, vectors, method, name, rows, case):
    make_out, suffix = BAD_OUTS[case]
    base, out = make_out(out_bytes(space, rows))
    with pytest.raises(ValueError) as error:
        getattr(space, method)(good_input(vectors, rows), out)
    assert str(error.value) == name + suffix
    assert_untouched(base)


@pytest.mark.parametrize("method, name, rows", INTO)
def test_read_only_outputs_raise_their_own_errors(space, vectors, method, name, rows):
    x, n = good_input(vectors, rows), out_bytes(space, rows)
    with pytest.raises(BufferError):
        getattr(space, method)(x, bytes(n))
    frozen = sentinel(n)
    frozen.setflags(write=False)
    with pytest.raises(ValueError, match="read-only"):
        getattr(space, method)(x, frozen)
    assert_untouched(frozen)


@pytest.mark.parametrize("method, name, rows", INTO)
@pytest.mark.parametrize(
    "make_out",
    [
        bytes,
        lambda n: np.zeros(n, np.float32),
        lambda n: bytearray(n + 1),
        lambda n: sentinel(2 * n)[::2],
    ],
    ids=["bytes", "float32", "wrong size", "strided"],
)
def test_bad_input_is_reported_before_bad_output(space, method, name, rows, make_out):
    x = np.zeros(DIM if rows is None else (rows, DIM))  # float64
    with pytest.raises(ValueError) as error:
        getattr(space, method)(x, make_out(out_bytes(space, rows)))
    assert str(error.value) == "input: expected float32"


@pytest.mark.parametrize("method, name, rows", INTO)
@pytest.mark.parametrize(
    "make_out",
    [
        bytearray,
        lambda n: memoryview(bytearray(n)),
        lambda n: np.zeros(n, np.int8),
        lambda n: sentinel(2, n // 2),
        lambda n: sentinel(1, n + 5)[:, :n],  # an extent of 1 may have any stride
    ],
    ids=["bytearray", "memoryview", "int8", "uint8 (2, n/2)", "row of a wider matrix"],
)
def test_accepted_outputs_are_filled_in_memory_order(space, vectors, method, name, rows, make_out):
    x, n = good_input(vectors, rows), out_bytes(space, rows)
    out = make_out(n)
    assert getattr(space, method)(x, out) is None
    expected = space.encode(x) if rows is None else space.encode_batch(x)
    assert np.array_equal(np.asarray(out).view(np.uint8).ravel(), expected.ravel())


@pytest.mark.parametrize("method, name, rows", INTO)
@pytest.mark.parametrize("fill", [0x00, 0xFF])
def test_every_output_byte_is_overwritten(space, vectors, method, name, rows, fill):
    x, n = good_input(vectors, rows), out_bytes(space, rows)
    out = np.full(n, fill, np.uint8)
    getattr(space, method)(x, out)
    expected = space.encode(x) if rows is None else space.encode_batch(x)
    assert np.array_equal(out, expected.ravel())


@pytest.mark.parametrize("bits", [2, 4, 5, 8])
@pytest.mark.parametrize("rows", [0, 1, 64, 65, 1000])
def test_encode_batch_equals_row_by_row_encode(vectors, bits, rows):
    space = VantorelSpace(DIM, bits, num_threads=4)
    X = vectors(rows)
    one_by_one = [space.encode(x) for x in X]
    batch = space.encode_batch(X)
    assert batch.shape == (rows, space.code_size_bytes())
    assert np.array_equal(batch, np.array(one_by_one, np.uint8).reshape(batch.shape))


@pytest.mark.parametrize("bits", [4, 8])
@pytest.mark.parametrize("rows", [65, 70, 1001])
def test_thread_count_does_not_change_the_bytes(vectors, bits, rows):
    X = vectors(rows)
    single = VantorelSpace(DIM, bits, num_threads=1).encode_batch(X)
    assert np.array_equal(single, VantorelSpace(DIM, bits, num_threads=4).encode_batch(X))
    assert np.array_equal(single, VantorelSpace(DIM, bits, num_threads=3).encode_batch(X))


@pytest.mark.parametrize("shape", [(70 * 28,), (70, 28), (7, 10, 28), (28, 7, 10)], ids=str)
def test_encode_batch_into_any_shape_of_the_right_size(space, vectors, shape):
    assert space.code_size_bytes() == 28
    X = vectors(70)
    out = sentinel(*shape)
    space.encode_batch_into(X, out)
    assert np.array_equal(out.ravel(), space.encode_batch(X).ravel())


def test_encode_batch_into_with_no_rows_only_accepts_an_empty_out(space):
    X = np.zeros((0, DIM), np.float32)
    empties = (np.empty(0, np.uint8), np.empty((0, space.code_size_bytes()), np.uint8), bytearray())
    for empty in empties:
        assert space.encode_batch_into(X, empty) is None
    for nonempty in (sentinel(1), sentinel(space.code_size_bytes())):
        with pytest.raises(ValueError) as error:
            space.encode_batch_into(X, nonempty)
        assert str(error.value) == "codes: wrong byte size"
        assert_untouched(nonempty)


@pytest.mark.parametrize("rows", [0, 1, 5])
def test_result_arrays(space, vectors, rows):
    size = space.code_size_bytes()
    batch = space.encode_batch(vectors(rows))
    assert (batch.dtype, batch.shape) == (np.uint8, (rows, size))
    assert batch.flags.c_contiguous and batch.flags.writeable
    if rows:  # NumPy reports strides (0, 0) for every empty array
        assert batch.strides == (size, 1)
    code = space.encode(vectors(1)[0])
    assert (code.dtype, code.shape, code.strides) == (np.uint8, (size,), (1,))
    assert code.flags.c_contiguous and code.flags.writeable


@pytest.mark.parametrize("bits", [3, 4, 6, 8])
def test_spaces_with_the_same_arguments_give_the_same_codes(vectors, bits):
    X = vectors(100)
    first = VantorelSpace(DIM, bits, 7, 9).encode_batch(X)
    assert np.array_equal(first, VantorelSpace(DIM, bits, 7, 9).encode_batch(X))
    assert np.array_equal(first, VantorelSpace(DIM, bits, 7, 9).encode_batch(X.copy()))


@pytest.mark.parametrize("bits", [4, 8])
def test_rotation_seed_changes_the_levels(vectors, code_layout, bits):
    X = vectors(50)
    base = VantorelSpace(DIM, bits, 7, 9)
    layout = code_layout(base)
    levels, _, trailer = layout.split(base.encode_batch(X))
    other_levels, _, other_trailer = layout.split(VantorelSpace(DIM, bits, 8, 9).encode_batch(X))
    assert np.mean(levels != other_levels) > 0.3
    # The norm of the input does not depend on the rotation.
    assert np.array_equal(trailer[:, :4], other_trailer[:, :4])


@pytest.mark.parametrize("bits", [4, 8])
def test_projection_seed_changes_only_the_residual_sign_bits(vectors, code_layout, bits):
    X = vectors(50)
    base = VantorelSpace(DIM, bits, 7, 9)
    levels, signs, trailer = code_layout(base).split(base.encode_batch(X))
    other_levels, other_signs, other_trailer = code_layout(base).split(
        VantorelSpace(DIM, bits, 7, 10).encode_batch(X)
    )
    assert np.array_equal(levels, other_levels)
    assert np.array_equal(trailer, other_trailer)
    assert np.mean(signs != other_signs) > 0.3
