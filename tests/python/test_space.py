"""Construction of VantorelSpace: arguments, accessors, warning line, refusals."""

import inspect
import pickle
from decimal import Decimal

import numpy as np
import pytest

import _vantorel
from _vantorel import PreparedQuery, VantorelSpace
from reliability_support import SANITIZED

LENGTH_ERROR = "cannot create std::vector larger than max_size()"


def warning_line(dim, padded_dim):
    return (
        f"[VantorelSpace] warning: input dim {dim} is not a power of 2 (or < 4); "
        f"padding to {padded_dim} with zeros for internal computation.\n"
    ).encode()


def test_module_docstring_has_its_em_dash():
    assert _vantorel.__doc__ == "Vantorel \u2014 SIMD-accelerated 4/8-bit quantization for ANN"


def test_classes_belong_to_the_module():
    assert VantorelSpace.__module__ == "_vantorel"
    assert PreparedQuery.__module__ == "_vantorel"


def test_defaults():
    space = VantorelSpace(128)
    assert space.dim() == 128
    assert space.padded() is False
    assert space.padded_dim() == 128
    assert space.code_size_bytes() == 76
    assert space.bits_per_coord() == 4
    assert space.num_threads() >= 1


def test_default_seeds_are_42_and_137(rng):
    x = rng.standard_normal(128, dtype=np.float32)
    default_code = VantorelSpace(128).encode(x)
    assert np.array_equal(default_code, VantorelSpace(128, 4, 42, 137).encode(x))
    assert not np.array_equal(default_code, VantorelSpace(128, 4, 43, 137).encode(x))
    assert not np.array_equal(default_code, VantorelSpace(128, 4, 42, 138).encode(x))


def test_every_argument_by_keyword():
    space = VantorelSpace(dim=128, bits_per_coord=8, rot_seed=1, qjl_seed=2, num_threads=3)
    assert (space.dim(), space.code_size_bytes(), space.bits_per_coord(), space.num_threads()) == (
        128,
        140,
        8,
        3,
    )


@pytest.mark.parametrize(
    "dim, bits, padded_dim, padded, code_size",
    [
        (0, 4, 4, True, 14),
        (3, 4, 4, True, 14),
        (4, 4, 4, False, 14),
        (4, 8, 4, False, 16),
        (5, 4, 8, True, 16),
        (100, 4, 128, True, 76),
        (128, 2, 128, False, 76),
        (128, 3, 128, False, 76),
        (128, 5, 128, False, 140),
        (128, 8, 128, False, 140),
        (1025, 4, 2048, True, 1036),
    ],
)
def test_sizes(dim, bits, padded_dim, padded, code_size):
    space = VantorelSpace(dim, bits)
    assert (space.dim(), space.padded_dim(), space.padded(), space.code_size_bytes()) == (
        dim,
        padded_dim,
        padded,
        code_size,
    )


def test_accessors_are_bound_methods():
    space = VantorelSpace(128)
    for name in ("dim", "padded_dim", "padded", "num_threads", "code_size_bytes", "bits_per_coord"):
        accessor = getattr(space, name)
        assert inspect.ismethod(accessor) and accessor.__self__ is space, name


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((128.0,), {}),
        ((np.float64(128),), {}),
        ((-1,), {}),
        ((2**64,), {}),
        (("128",), {}),
        ((None,), {}),
        ((), {}),
        ((128, 2**31), {}),
        ((128, -(2**31) - 1), {}),
        ((128, 4.0), {}),
        ((128,), {"num_threads": 2**31}),
        ((128,), {"rot_seed": -1}),
        ((128,), {"qjl_seed": 2**64}),
        ((128,), {"seed": 1}),
    ],
    ids=repr,
)
def test_unconvertible_arguments_raise_type_error(args, kwargs):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        VantorelSpace(*args, **kwargs)


@pytest.mark.parametrize(
    "kwargs, dim",
    [
        ({"dim": np.int64(128)}, 128),
        ({"dim": Decimal("128.9")}, 128),  # converted as int() does: truncated
        ({"dim": 128, "num_threads": -1}, 128),
        ({"dim": 64, "rot_seed": 0, "qjl_seed": 2**64 - 1}, 64),
        ({"dim": 64, "num_threads": 2**31 - 1}, 64),
    ],
    ids=repr,
)
def test_convertible_arguments_are_accepted(kwargs, dim):
    assert VantorelSpace(**kwargs).dim() == dim


def test_num_threads_below_one_resolves_to_the_openmp_maximum(run_child):
    child = run_child(
        "from _vantorel import VantorelSpace\n"
        "print([VantorelSpace(8, num_threads=n).num_threads() for n in (0, -5, 1, 1000)])\n",
        extra_env={"OMP_NUM_THREADS": "3"},
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout == b"[3, 3, 1, 1000]\n"


@pytest.mark.parametrize("bits", [0, -1, 9, 100, -(2**31), 2**31 - 1])
def test_bit_widths_outside_2_to_8_are_refused(bits):
    with pytest.raises(ValueError) as error:
        VantorelSpace(128, bits)
    assert str(error.value) == f"bits_per_coord must be between 2 and 8, got {bits}"


def test_bit_width_1_keeps_the_codebook_length_error():
    with pytest.raises(ValueError) as error:
        VantorelSpace(128, 1)
    assert str(error.value) == LENGTH_ERROR


def test_no_instance_attributes():
    space = VantorelSpace(128)
    prepared = space.prepare_query(np.zeros(128, np.float32))
    for obj in (space, prepared):
        with pytest.raises(AttributeError):
            obj.extra = 1
    with pytest.raises(AttributeError):
        space.dim = 5
    assert space.dim() == 128


def test_no_pickling():
    space = VantorelSpace(128)
    prepared = space.prepare_query(np.zeros(128, np.float32))
    for obj in (space, prepared):
        with pytest.raises(TypeError):
            pickle.dumps(obj)


def test_prepared_query_has_no_constructor():
    with pytest.raises(TypeError) as error:
        PreparedQuery()
    assert str(error.value).endswith("No constructor defined!")


@pytest.mark.parametrize(
    "dim, padded_dim",
    [(0, 4), (1, 4), (3, 4), (5, 8), (100, 128), (1025, 2048), (4, None), (8, None), (128, None)],
)
def test_warning_line_on_file_descriptor_2(run_child, dim, padded_dim):
    child = run_child(
        "from _vantorel import VantorelSpace\n"
        f"space = VantorelSpace({dim})\n"
        "print(space.padded_dim(), space.padded())\n"
    )
    assert child.returncode == 0, child.stderr
    padded = padded_dim is not None
    assert child.stdout.decode() == f"{padded_dim if padded else dim} {padded}\n"
    assert child.stderr == (warning_line(dim, padded_dim) if padded else b"")


TOO_LARGE = "dim {} is too large: no power of two up to 2**63 holds it"


FAILED_CONSTRUCTIONS = [
    (5, 1, f"ValueError: {LENGTH_ERROR}", warning_line(5, 8)),
    (128, 1, f"ValueError: {LENGTH_ERROR}", b""),
    (100, 9, "ValueError: bits_per_coord must be between 2 and 8, got 9", b""),
    (100, 0, "ValueError: bits_per_coord must be between 2 and 8, got 0", b""),
    (2**61, 4, f"ValueError: {LENGTH_ERROR}", b""),
    (2**61 + 1, 4, f"ValueError: {LENGTH_ERROR}", warning_line(2**61 + 1, 2**62)),
    (2**63, 8, f"ValueError: {LENGTH_ERROR}", b""),
    (2**63 + 1, 4, "ValueError: " + TOO_LARGE.format(2**63 + 1), b""),
    (2**64 - 1, 4, "ValueError: " + TOO_LARGE.format(2**64 - 1), b""),
]


@pytest.mark.parametrize(
    "dim, bits, error, warning",
    FAILED_CONSTRUCTIONS,
    ids=[f"dim {dim}, bits {bits}" for dim, bits, _, _ in FAILED_CONSTRUCTIONS],
)
def test_failed_construction_in_a_child(run_child, dim, bits, error, warning):
    child = run_child(
        "from _vantorel import VantorelSpace\n"
        "try:\n"
        f"    VantorelSpace({dim}, {bits})\n"
        "except Exception as error:\n"
        "    print(f'{type(error).__name__}: {error}')\n"
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.decode() == error + "\n"
    assert child.stderr == warning


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer aborts on a failed operator new")
def test_sign_vectors_beyond_memory_raise_instead_of_crashing(run_child):
    child = run_child(
        "from _vantorel import VantorelSpace\n"
        "try:\n"
        "    VantorelSpace(2**40)\n"
        "except (MemoryError, ValueError) as error:\n"
        "    print(type(error).__name__)\n"
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout in (b"MemoryError\n", b"ValueError\n")
    assert child.stderr == b""
