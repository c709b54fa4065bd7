"""Hypothesis strategies for the fuzz tests: every kind of argument a caller
can hand to the module, near the sizes each argument expects.

Each array argument is an `Arg` that also holds the buffer owning its memory,
so a test can compare that memory byte for byte before and after a call.
"""

import array
import dataclasses
import functools

import numpy as np
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _vantorel

# Small dims, padded and not, down to the 4-coordinate minimum, and large ones.
DIMS = (0, 1, 3, 4, 5, 8, 13, 16, 31, 32, 64, 100, 128, 1000, 1024)
BIT_WIDTHS = tuple(range(2, 9))
TRAILER_BYTES = 12

# An argument is what the call expects half of the time; otherwise it is off
# in one of these aspects, or in all of them at once.
ASPECTS = (None,) * 5 + ("dtype", "shape", "layout", "container", "all", "not_a_buffer")
FLOAT_DTYPES = ("<f2", "<f8", "i1", "u1", "?", ">f4")
BYTE_DTYPES = ("i1", "?", "<u2", "<f4")
LAYOUTS = ("every_second", "reversed", "transposed", "padded_rows")
# Containers that hold any buffer; "bytes" and "array" copy its elements.
CONTAINERS = ("ndarray", "readonly", "memoryview", "bytes", "bytearray", "array")
ARRAY_TYPECODES = {"<f4": "f", "<f8": "d", "|i1": "b", "|u1": "B", "<u2": "H"}
NOT_BUFFERS = (None, 3, "code", [0.0, 1.0, 2.0, 3.0])
TRAILER_SPECIALS = np.array(
    [np.nan, np.inf, -np.inf, 3.4e38, -3.4e38, 1e30, 1e-45, 0.0, -0.0, 1e-10, 1.0, -1.0],
    dtype=np.float32,
)


@functools.cache
def space(dim, bits, num_threads=2):
    """One shared space per configuration: spaces are never written after construction."""
    return _vantorel.VantorelSpace(dim, bits, num_threads=num_threads)


@dataclasses.dataclass
class Arg:
    """An argument and the buffer that owns its memory.

    `offset` is where the argument's first byte lies in `owner` (for the
    dense arguments a call accepts, its bytes follow from there)."""

    obj: object
    owner: object = None
    offset: int = 0

    def memory(self):
        if self.owner is None:
            return None
        return self.owner.tobytes() if isinstance(self.owner, np.ndarray) else bytes(self.owner)


def gaussian(shape, dtype, seed):
    return np.random.default_rng(seed).standard_normal(shape).astype(dtype)


def float_values(shape, dtype):
    return st.one_of(
        st.integers(0, 2**32 - 1).map(lambda seed: gaussian(shape, dtype, seed)),
        hnp.arrays(dtype, shape),  # NaN, infinities, huge and subnormal values
        st.just(np.zeros(shape, dtype)),
    )


@st.composite
def shapes_near(draw, expected):
    """0 to 3 dimensions; each extent, aligned from the right with `expected`,
    is the expected one, one off, or 0, 1 or 2."""
    ndim = draw(st.integers(0, 3))
    padded = (1,) * max(0, ndim - len(expected)) + tuple(expected)
    shape = []
    for extent in padded[len(padded) - ndim :]:
        shape.append(draw(st.sampled_from(sorted({max(extent - 1, 0), extent, extent + 1, 0, 1, 2}))))
    return tuple(shape)


def lay_out(values, layout):
    """`values` in a fresh buffer with the given layout: (view, owner)."""
    if layout == "every_second" and values.ndim:
        owner = np.zeros(values.shape[:-1] + (2 * values.shape[-1],), values.dtype)
        owner[..., ::2] = values
        return owner[..., ::2], owner
    if layout == "reversed" and values.ndim:
        owner = values[::-1].copy()
        return owner[::-1], owner
    if layout == "transposed" and values.ndim >= 2:
        owner = values.T.copy()
        return owner.T, owner
    if layout == "padded_rows" and values.ndim >= 2:
        owner = np.zeros(values.shape[:-1] + (values.shape[-1] + 3,), values.dtype)
        owner[..., :-3] = values
        return owner[..., :-3], owner
    owner = values.copy()
    return owner, owner


def as_buffer(values, layout, container):
    """`values` laid out and wrapped as a caller may pass them."""
    view, owner = lay_out(values, layout)
    offset = view.__array_interface__["data"][0] - owner.__array_interface__["data"][0]
    if container == "readonly":
        view.flags.writeable = False
    elif container == "memoryview":
        return Arg(memoryview(view), owner, offset)
    elif container in ("bytes", "bytearray"):
        data = view.tobytes() if container == "bytes" else bytearray(view.tobytes())
        return Arg(data, data)
    elif container == "array" and values.dtype.str in ARRAY_TYPECODES:
        data = array.array(ARRAY_TYPECODES[values.dtype.str], view.tobytes())
        return Arg(data, data)
    return Arg(view, owner, offset)


@functools.cache
def prepared_query():
    return space(4, 4).prepare_query(np.ones(4, np.float32))


@st.composite
def argument(draw, build):
    """Mostly the buffer that build(draw, free) makes; now and then an object
    without the buffer protocol.  `build` takes each aspect of the buffer from
    free(aspect, strategy, usual): the usual value, or a drawn one for the
    aspect (or all aspects) drawn to be off."""
    off = draw(st.sampled_from(ASPECTS))
    if off == "not_a_buffer":
        return Arg(draw(st.sampled_from(NOT_BUFFERS + (prepared_query(),))))

    def free(aspect, strategy, usual):
        return draw(strategy) if off in (aspect, "all") else usual

    return build(draw, free)


def float_args(expected_shape):
    """Vectors or matrices of floats near `expected_shape`."""

    def build(draw, free):
        dtype = free("dtype", st.sampled_from(FLOAT_DTYPES), "<f4")
        shape = free("shape", shapes_near(expected_shape), tuple(expected_shape))
        layout = free("layout", st.sampled_from(LAYOUTS), "dense")
        container = free("container", st.sampled_from(CONTAINERS),
                         draw(st.sampled_from(("ndarray", "readonly", "memoryview", "array"))))
        return as_buffer(draw(float_values(shape, dtype)), layout, container)

    return argument(build)


def row_counts():
    """Rows of a batch: usually a few, sometimes enough for several threads."""
    return st.one_of(st.integers(0, 5), st.integers(63, 70))


@st.composite
def code_bytes(draw, space_, count):
    """`count` codes of `space_` as one uint8 array: encoded vectors (finite or
    not), random bytes (level indices past the codebook included), all 0, all
    255, or encoded codes whose trailer holds NaN, infinities or extremes."""
    size = space_.code_size_bytes()
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    kind = draw(st.sampled_from(("encoded", "random", "zeros", "ones", "special_trailer")))
    if kind == "random":
        return rng.integers(0, 256, count * size, dtype=np.uint8)
    if kind in ("zeros", "ones"):
        return np.full(count * size, 0 if kind == "zeros" else 255, np.uint8)
    vectors = draw(float_values((count, space_.dim()), np.float32))
    codes = space_.encode_batch(vectors)
    if kind == "special_trailer":
        trailer = rng.choice(TRAILER_SPECIALS, size=(count, 3)).astype("<f4")
        codes[:, size - TRAILER_BYTES :] = trailer.view(np.uint8)
    return codes.ravel()


def byte_args(space_, count):
    """A buffer meant to hold `count` codes of `space_`, or one that is off in
    size (a byte more or less), element type, shape or layout; in any container."""
    size = space_.code_size_bytes()
    expected = count * size

    def build(draw, free):
        lengths = st.sampled_from(sorted({expected + 1, max(expected - 1, 0), 0, 1, size}))
        length = free("shape", lengths, expected)
        raw = draw(code_bytes(space_, -(-length // size)))[:length]
        dtype = np.dtype(free("dtype", st.sampled_from(BYTE_DTYPES), "u1"))
        if length % dtype.itemsize == 0:
            raw = raw.view(dtype)
        shapes = [(raw.size,), (1, raw.size), (raw.size, 1, 1)]
        if raw.size == 1:
            shapes.append(())
        if raw.size % 2 == 0:
            shapes.append((2, raw.size // 2))
        if count and raw.size % count == 0:
            shapes.append((count, raw.size // count))
        values = raw.reshape(draw(st.sampled_from(shapes)))
        layout = free("layout", st.sampled_from(LAYOUTS), "dense")
        return as_buffer(values, layout, draw(st.sampled_from(CONTAINERS)))

    return argument(build)
