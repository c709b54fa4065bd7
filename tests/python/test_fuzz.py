"""Fuzzing of the constructor and the ten operations.

Whatever a caller passes, a call either succeeds exactly when the argument
rules accept its arguments, or raises the very error those rules name:
TypeError, ValueError, BufferError or MemoryError and nothing else.  It
writes no memory but the accepted output's own bytes, and its distances are
never negative and never NaN (and finite for inputs of moderate size).
"""

import math
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import _vantorel
from fuzz_strategies import (
    BIT_WIDTHS,
    DIMS,
    TRAILER_BYTES,
    byte_args,
    code_bytes,
    float_args,
    float_values,
    row_counts,
    space,
)
from reliability_support import SANITIZED

FUZZ = settings(
    max_examples=100 if SANITIZED else 300,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                           HealthCheck.large_base_example],
)
# Above this magnitude in a query or a trailer, float32 sums may overflow.
MODERATE = 1e6


class Refused(Exception):
    """The error the argument rules predict: exception types and exact
    message (None where the buffer's exporter words it)."""

    def __init__(self, types, message=None):
        super().__init__(types, message)
        self.types, self.message = types, message


def reject(message):
    raise Refused((ValueError,), message)


def element_count(view):
    return math.prod(view.shape)


def dense(view):
    """C-contiguous bytes; extents of 1 may have any stride, empty buffers pass."""
    if element_count(view) == 0:
        return True
    step = view.itemsize
    for extent, stride in reversed(list(zip(view.shape, view.strides))):
        if extent != 1 and stride != step:
            return False
        step *= extent
    return True


def float_rule(obj, dim, ndim, name):
    """Rows of an accepted float32 vector (1) or matrix."""
    view = memoryview(obj)
    if view.format != "f":
        reject(name + ": expected float32")
    if view.ndim != ndim:
        reject(name + ": wrong ndim")
    if view.shape[-1] != dim:
        reject(name + (": wrong length" if ndim == 1 else ": wrong dim"))
    rows_dense = ndim == 1 or view.shape[0] <= 1 or view.strides[0] == 4 * dim
    if view.strides[-1] != 4 or not rows_dense:
        reject(name + ": must be C-contiguous float32")
    return view.shape[0] if ndim == 2 else 1


def byte_rule(obj, expected, name, writable=False):
    view = memoryview(obj)
    if writable and view.readonly:
        raise Refused((BufferError, ValueError))
    if view.itemsize != 1:
        reject(name + ": must be uint8")
    if element_count(view) != expected:
        reject(name + ": wrong byte size")
    if not dense(view):
        reject(name + ": must be contiguous")


def codes_rule(objs, code_size):
    views = [memoryview(obj) for obj in objs]
    if any(view.itemsize != 1 for view in views):
        reject("codes must be uint8")
    if any(element_count(view) % code_size for view in views):
        reject("codes size not a multiple of code_size_bytes")
    if not all(dense(view) for view in views):
        reject("codes must be contiguous")


# The arguments of each operation, in order: kind, and name in messages.
SIGNATURES = {
    "encode": [("vector", "input")],
    "encode_into": [("vector", "input"), ("output", "code")],
    "encode_batch": [("matrix", "input")],
    "encode_batch_into": [("matrix", "input"), ("output", "codes")],
    "distance": [("vector", "query"), ("code", "code")],
    "distance_symmetric": [("code", "code_a"), ("code", "code_b")],
    "distance_1_to_n": [("vector", "query"), ("codes", None)],
    "distance_m_to_n": [("matrix", "queries"), ("codes", None)],
    "distance_m_to_n_symmetric": [("codes", None), ("codes", None)],
    "prepare_query": [("vector", "query")],
}


def draw_args(entry, draw, s):
    rows = draw(row_counts())  # of the matrix, and so of the codes an output must hold
    strategies = {
        "vector": lambda: float_args((s.dim(),)),
        "matrix": lambda: float_args((rows, s.dim())),
        "code": lambda: byte_args(s, 1),
        "output": lambda: byte_args(s, rows if entry == "encode_batch_into" else 1),
        "codes": lambda: byte_args(s, draw(row_counts())),
    }
    return [draw(strategies[kind]()) for kind, _ in SIGNATURES[entry]]


def predicted_refusal(entry, s, objs):
    """The error the call must raise, None if the rules accept its arguments."""
    for obj in objs:
        try:
            memoryview(obj)
        except TypeError:
            return Refused((TypeError,))  # argument conversion, before any check
    rows, codes, size = 1, [], s.code_size_bytes()
    try:
        for (kind, name), obj in zip(SIGNATURES[entry], objs):
            if kind in ("vector", "matrix"):
                rows = float_rule(obj, s.dim(), 1 if kind == "vector" else 2, name)
            elif kind in ("code", "output"):
                byte_rule(obj, rows * size, name, writable=kind == "output")
            else:
                codes.append(obj)
        if codes:
            codes_rule(codes, size)
    except Refused as refusal:
        return refusal
    return None


def floats_of(obj):
    return np.asarray(memoryview(obj))


def code_rows(obj, s):
    return np.frombuffer(memoryview(obj).tobytes(), np.uint8).reshape(-1, s.code_size_bytes())


def moderate(s, floats=(), codes=()):
    trailers = [code_rows(c, s)[:, -TRAILER_BYTES:].copy().view("<f4") for c in codes]
    with np.errstate(invalid="ignore"):  # signalling NaNs from random bytes
        return all(np.all(np.abs(v) <= MODERATE) for v in list(floats) + trailers)


def check_distances(values, finite_expected):
    values = np.asarray(values, np.float32)
    assert not np.isnan(values).any()
    assert not np.signbit(values).any()  # neither negative nor -0.0
    if np.isinf(values).any():
        event("+inf distance from immoderate inputs")
        assert not finite_expected


def same_bits(a, b):
    a, b = np.asarray(a, np.float32), np.asarray(b, np.float32)
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


def check_written(out, expected_bytes, before):
    """`out` holds expected_bytes where its view lies and its owner is unchanged elsewhere."""
    after = out.memory()
    end = out.offset + len(expected_bytes)
    assert after[out.offset : end] == expected_bytes
    assert after[: out.offset] == before[: out.offset] and after[end:] == before[end:]


def check_result(entry, s, args, result, before):
    objs = [a.obj for a in args]
    if entry == "encode":
        assert isinstance(result, np.ndarray) and result.dtype == np.uint8
        assert result.shape == (s.code_size_bytes(),) and result.flags.c_contiguous
    elif entry == "encode_into":
        assert result is None
        check_written(args[1], s.encode(floats_of(objs[0])).tobytes(), before[1])
    elif entry == "encode_batch":
        X = floats_of(objs[0])
        assert result.dtype == np.uint8 and result.shape == (len(X), s.code_size_bytes())
        assert all(np.array_equal(result[i], s.encode(X[i])) for i in range(len(X)))
    elif entry == "encode_batch_into":
        assert result is None
        check_written(args[1], s.encode_batch(floats_of(objs[0])).tobytes(), before[1])
    elif entry == "distance":
        assert type(result) is float
        check_distances([result], moderate(s, [floats_of(objs[0])], [objs[1]]))
        assert same_bits(result, s.distance_1_to_n(*objs)[0])
    elif entry == "distance_symmetric":
        assert type(result) is float
        check_distances([result], moderate(s, codes=objs))
        assert same_bits(result, s.distance_m_to_n_symmetric(*objs)[0, 0])
    elif entry == "distance_1_to_n":
        codes = code_rows(objs[1], s)
        assert result.dtype == np.float32 and result.shape == (len(codes),)
        check_distances(result, moderate(s, [floats_of(objs[0])], [objs[1]]))
        assert same_bits(result, [s.distance(objs[0], c) for c in codes])
    elif entry == "distance_m_to_n":
        Q, codes = floats_of(objs[0]), code_rows(objs[1], s)
        assert result.dtype == np.float32 and result.shape == (len(Q), len(codes))
        check_distances(result, moderate(s, [Q], [objs[1]]))
        assert all(same_bits(result[i], s.distance_1_to_n(Q[i], codes)) for i in range(len(Q)))
    elif entry == "distance_m_to_n_symmetric":
        a, b = code_rows(objs[0], s), code_rows(objs[1], s)
        assert result.dtype == np.float32 and result.shape == (len(a), len(b))
        check_distances(result, moderate(s, codes=objs))
        corner = [[s.distance_symmetric(x, y) for y in b[:3]] for x in a[:3]]
        assert same_bits(result[:3, :3], np.reshape(corner, (min(len(a), 3), min(len(b), 3))))
    else:
        assert isinstance(result, _vantorel.PreparedQuery)


@pytest.mark.parametrize("entry", sorted(SIGNATURES))
@FUZZ
@given(dim=st.sampled_from(DIMS), bits=st.sampled_from(BIT_WIDTHS), data=st.data())
def test_operation_follows_the_argument_rules(entry, dim, bits, data):
    s = space(dim, bits)
    args = draw_args(entry, data.draw, s)
    refusal = predicted_refusal(entry, s, [a.obj for a in args])
    before = [a.memory() for a in args]
    try:
        result = getattr(s, entry)(*[a.obj for a in args])
    except (TypeError, ValueError, BufferError, MemoryError) as error:
        event(f"refused: {type(error).__name__}")
        assert refusal is not None, f"refused an accepted call: {error!r}"
        assert isinstance(error, refusal.types), f"{error!r}, expected {refusal.types}"
        assert refusal.message is None or str(error) == refusal.message
        assert [a.memory() for a in args] == before
        return
    event("accepted")
    assert refusal is None, f"accepted; expected {refusal.types} {refusal.message!r}"
    written = 1 if entry.endswith("_into") else None
    assert [a.memory() for i, a in enumerate(args) if i != written] == [
        b for i, b in enumerate(before) if i != written]
    check_result(entry, s, args, result, before)


@settings(FUZZ, max_examples=20 if SANITIZED else 40)
@given(dim=st.sampled_from(DIMS), bits=st.sampled_from(BIT_WIDTHS), rows=st.integers(60, 130),
       data=st.data())
def test_batch_results_do_not_depend_on_the_thread_count(dim, bits, rows, data):
    alone, team = space(dim, bits, num_threads=1), space(dim, bits, num_threads=3)
    X = data.draw(float_values((rows, dim), np.float32))
    codes = data.draw(code_bytes(alone, rows))

    def batches(s):
        out = np.empty(rows * s.code_size_bytes(), np.uint8)
        s.encode_batch_into(X, out)
        return [s.encode_batch(X).ravel(), out, s.distance_1_to_n(X[0], codes),
                s.distance_m_to_n(X, codes), s.distance_m_to_n_symmetric(codes, codes)]

    for one, three in zip(batches(alone), batches(team)):
        assert one.dtype == three.dtype and np.array_equal(one.view(np.uint8), three.view(np.uint8))


# Integer arguments of the constructor, and the range each converts into.
SIZE_RANGE = (0, 2**64 - 1)
INT_RANGE = (-(2**31), 2**31 - 1)
# Working dims whose sign vectors fail to allocate (std::bad_alloc) rather
# than exceed std::vector's size limit (std::length_error from 2**61 on).
UNALLOCATABLE = (2**42, 2**61)


def padded_dim(dim):
    return max(4, 1 << (dim - 1).bit_length())


def huge_dims():
    dims = (2**42, 2**50 + 1, 2**60, 2**61 - 1, 2**61, 2**62 + 3, 2**63, 2**63 + 1, 2**64 - 1)
    if SANITIZED:  # operator new aborts under ASan instead of throwing
        dims = tuple(d for d in dims if not UNALLOCATABLE[0] <= padded_dim(d) < UNALLOCATABLE[1])
    return st.sampled_from(dims)


@st.composite
def integer_argument(draw, values):
    """(object passed, int it converts to, or None when conversion refuses it)."""
    value = draw(values)
    form = draw(st.sampled_from(("int",) * 6 + ("bool", "numpy", "fraction", "float", "str", "none")))
    if form == "bool" and value in (0, 1):
        return bool(value), value
    if form == "numpy" and -(2**63) <= value < 2**63:
        return np.int64(value), value
    if form == "fraction":  # a non-float number: truncated as int() does
        number = Fraction(2 * value + 1, 2)
        return number, int(number)
    refused = {"float": float(value), "str": str(value), "none": None}
    if form in refused:
        return refused[form], None
    return value, value


def constructor_arguments():
    sizes = st.one_of(st.integers(0, 3000), huge_dims(), st.integers(-(2**70), -1),
                      st.integers(2**64, 2**70))
    small_ints = st.one_of(st.integers(-3, 10), st.sampled_from(
        (-(2**31) - 1, -(2**31), 2**31 - 1, 2**31)))
    seeds = st.one_of(st.integers(0, 2**64 - 1), st.sampled_from((-1, 2**64)))
    return st.tuples(integer_argument(sizes), integer_argument(small_ints),
                     integer_argument(seeds), integer_argument(seeds),
                     integer_argument(small_ints))


def expected_construction(converted):
    """The error a constructor call must raise, or None."""
    ranges = (SIZE_RANGE, INT_RANGE, SIZE_RANGE, SIZE_RANGE, INT_RANGE)
    if any(v is None or not lo <= v <= hi for v, (lo, hi) in zip(converted, ranges)):
        return Refused((TypeError,))
    dim, bits = converted[:2]
    if not 1 <= bits <= 8:
        return Refused((ValueError,), f"bits_per_coord must be between 2 and 8, got {bits}")
    if dim > 2**63:
        return Refused((ValueError,), f"dim {dim} is too large: no power of two up to 2**63 holds it")
    if bits == 1 or padded_dim(dim) >= UNALLOCATABLE[1]:
        return Refused((ValueError,), "cannot create std::vector larger than max_size()")
    if padded_dim(dim) >= UNALLOCATABLE[0]:
        return Refused((MemoryError,))
    return None


NAMES = ("dim", "bits_per_coord", "rot_seed", "qjl_seed", "num_threads")
DEFAULTS = (None, 4, 42, 137, 0)


@FUZZ
@given(arguments=constructor_arguments(), given_count=st.integers(1, 5), keywords=st.booleans())
def test_constructor_follows_the_argument_rules(arguments, given_count, keywords):
    passed = [obj for obj, _ in arguments[:given_count]]
    converted = [v for _, v in arguments[:given_count]] + list(DEFAULTS[given_count:])
    refusal = expected_construction(converted)
    try:
        if keywords:
            s = _vantorel.VantorelSpace(**dict(zip(NAMES, passed)))
        else:
            s = _vantorel.VantorelSpace(*passed)
    except (TypeError, ValueError, MemoryError) as error:
        assert refusal is not None, f"refused {converted}: {error!r}"
        assert isinstance(error, refusal.types), f"{error!r}, expected {refusal.types}"
        assert refusal.message is None or str(error) == refusal.message
        return
    assert refusal is None, f"accepted {converted}; expected {refusal.types} {refusal.message!r}"
    dim, bits, _, _, threads = converted
    padded = padded_dim(dim)
    assert (s.dim(), s.padded_dim(), s.padded(), s.bits_per_coord()) == (
        dim, padded, padded != dim, bits)
    assert s.code_size_bytes() == (padded // 2 if bits <= 4 else padded) + TRAILER_BYTES
    assert s.num_threads() == threads if threads >= 1 else s.num_threads() >= 1
    code = s.encode(np.ones(dim, np.float32))
    check_distances([s.distance_symmetric(code, code)], True)
