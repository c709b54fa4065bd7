"""Checks of scalar arguments: integers and flags are taken only as what they
are, never coerced (3.9 is not 3, "no" is not True), and every refusal names
the argument."""

from __future__ import annotations

import operator
from typing import Any

import numpy as np
import numpy.typing as npt

__all__ = ["center", "flag", "integer", "neighbours"]


def _bound(value: int) -> str:
    # 2**64 - 1 reads better than 18446744073709551615.
    if value > 1 << 16 and (value + 1) & value == 0:
        return f"2**{value.bit_length()} - 1"
    if value < -(1 << 16) and -value & (-value - 1) == 0:
        return f"-2**{(-value).bit_length() - 1}"
    return str(value)


def integer(value: Any, name: str, minimum: int | None = None,
            maximum: int | None = None) -> int:
    """`value` as a Python int: any integer (NumPy's too), but not a bool, a
    float or a string.

    Raises
    ------
    TypeError
        For a value that is not an integer.
    ValueError
        For one below `minimum` or above `maximum`.
    """
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name}: expected an integer, got a bool ({value})")
    try:
        result = operator.index(value)
    except TypeError:
        raise TypeError(f"{name}: expected an integer, got {type(value).__name__} "
                        f"({value!r})") from None
    if minimum is not None and maximum is not None:
        if not minimum <= result <= maximum:
            raise ValueError(f"{name}: must be between {_bound(minimum)} and "
                             f"{_bound(maximum)}, got {result}")
    elif minimum is not None and result < minimum:
        raise ValueError(f"{name}: must be at least {_bound(minimum)}, got {result}")
    elif maximum is not None and result > maximum:
        raise ValueError(f"{name}: must be at most {_bound(maximum)}, got {result}")
    return result


def neighbours(k: Any) -> int:
    """A search's `k`, neighbours per query: an integer, at least 1.

    Raises
    ------
    TypeError, ValueError
        As `integer` does.
    """
    return integer(k, "k", minimum=1)


def flag(value: Any, name: str) -> bool:
    """`value` as a bool: True, False or a NumPy bool, nothing else.

    Raises
    ------
    TypeError
        For any other value (a string such as "no" is true to Python).
    """
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    raise TypeError(f"{name}: expected True or False, got {type(value).__name__} ({value!r})")


# What a search ranks by; see `vantorel.Index`.
METRICS = ("l2", "ip", "cosine")


def padding_value(metric: str) -> float:
    """The value a search pads its rows with under `metric`: the worst one."""
    return float("inf") if metric == "l2" else float("-inf")


def metric(value: Any) -> str:
    """`value` as a metric name.

    Raises
    ------
    TypeError
        For a value that is not a string.
    ValueError
        For a string that names no metric.
    """
    if not isinstance(value, str):
        raise TypeError(f"metric: expected a string, got {type(value).__name__} ({value!r})")
    if value not in METRICS:
        raise ValueError(f"metric: expected 'l2', 'ip' or 'cosine', got {value!r}")
    return value


def center(value: Any, dim: int) -> tuple[bool, npt.NDArray[np.float32] | None]:
    """An index's `center` argument as (centered, the center or None): None
    for plain codes, "mean" for the mean of the first add, or an array-like
    of `dim` finite numbers, as float32.

    Raises
    ------
    TypeError
        For anything but None, a string or an array-like of real numbers.
    ValueError
        For a string other than "mean", or an array of another shape or
        holding NaN or infinity (also after rounding to float32).
    """
    if value is None:
        return False, None
    if isinstance(value, str):
        if value != "mean":
            raise ValueError(f"center: expected 'mean', None or an array of {dim} floats, "
                             f"got {value!r}")
        return True, None
    array_like = isinstance(value, (list, tuple)) or hasattr(value, "__array__")
    a = np.asarray(value) if array_like else None
    if a is None or a.dtype.kind not in "fiu":
        raise TypeError(f"center: expected 'mean', None or an array of {dim} floats, got "
                        f"{type(value).__name__}")
    if a.shape != (dim,):
        raise ValueError(f"center: expected an array of shape ({dim},), got shape {a.shape}")
    with np.errstate(over="ignore", invalid="ignore"):
        c = a.astype(np.float32)
    if not np.isfinite(c).all():
        raise ValueError("center: holds NaN or infinity (or a value beyond float32)")
    return True, c
