"""Fixtures shared by the Python tests of _vantorel."""

import os
import resource
import subprocess
import sys

import numpy as np
import pytest

from reliability_support import SANITIZED

# Children may reserve at most this much address space, so that a huge
# allocation fails inside the child instead of exhausting the machine.
CHILD_ADDRESS_SPACE = 8 << 30
TRAILER_BYTES = 12


@pytest.fixture
def rng():
    return np.random.default_rng(20240617)


@pytest.fixture
def random_rows(rng):
    """Factory of C-contiguous float32 matrices of Gaussian rows, each row
    scaled by a factor drawn uniformly from `norm_scale`."""

    def make(rows, dim, norm_scale=(1.0, 1.0)):
        x = rng.standard_normal((rows, dim), dtype=np.float32)
        return x * rng.uniform(*norm_scale, (rows, 1)).astype(np.float32)

    return make


@pytest.fixture
def run_child():
    """Runs Python source in a fresh interpreter (the one running the tests).

    Returns the CompletedProcess with stdout and stderr as bytes: what a child
    writes to file descriptor 2 bypasses sys.stderr, so only a separate
    process shows it byte for byte.  A crash shows up as a nonzero or
    negative return code instead of taking the test run down.
    """

    def cap_address_space():
        # AddressSanitizer reserves its shadow memory at start-up and cannot
        # run under the cap; its children go uncapped.
        if not SANITIZED:
            resource.setrlimit(resource.RLIMIT_AS, (CHILD_ADDRESS_SPACE, CHILD_ADDRESS_SPACE))

    def run(source, extra_env=None, timeout=60):
        env = dict(os.environ, **(extra_env or {}))
        return subprocess.run(
            [sys.executable, "-c", source],
            capture_output=True,
            env=env,
            timeout=timeout,
            preexec_fn=cap_address_space,
        )

    return run


class CodeLayout:
    """Splits codes of one space into level indices, residual sign bits and
    trailer, and packs them back: 4-bit layout with coordinate 2k in the low
    nibble of byte k, 8-bit layout with one coordinate per byte."""

    def __init__(self, space):
        self.code_size = space.code_size_bytes()
        self.index_bytes = self.code_size - TRAILER_BYTES
        self.two_per_byte = space.bits_per_coord() <= 4
        self.field_max_level = 7 if self.two_per_byte else 127

    def rows(self, codes):
        return np.ascontiguousarray(codes, dtype=np.uint8).reshape(-1, self.code_size)

    def split(self, codes):
        rows = self.rows(codes)
        packed = rows[:, : self.index_bytes]
        if self.two_per_byte:
            fields = np.stack([packed & 0x0F, packed >> 4], axis=-1).reshape(len(rows), -1)
        else:
            fields = packed
        return fields >> 1, fields & 1, rows[:, self.index_bytes :].copy()

    def join(self, levels, signs, trailer):
        fields = ((np.asarray(levels) << 1) | np.asarray(signs)).astype(np.uint8)
        packed = fields[:, 0::2] | (fields[:, 1::2] << 4) if self.two_per_byte else fields
        return np.concatenate([packed, trailer], axis=1)

    def trailer_floats(self, codes):
        """(rows, 3) float32: norm, residual_norm, scale, read little-endian."""
        tail = np.ascontiguousarray(self.rows(codes)[:, self.index_bytes :])
        return tail.view("<f4").astype(np.float32)


@pytest.fixture(scope="session")
def code_layout():
    return CodeLayout
