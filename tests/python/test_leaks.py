"""Leaks and references: 100,000 calls of every operation and of the
constructor, accepted and refused, leave resident memory flat and the
reference counts of their arguments unchanged.

Each refused call fails at its last check, after the views of the earlier
arguments were taken, so that every acquired view must be released on the
error path.  Under the sanitizer the calls are fewer and resident memory is
not compared (ASan's quarantine keeps freed blocks); LeakSanitizer checks
every allocation of ours at exit instead.
"""

import os
import sys
import types

import numpy as np
import pytest

from _vantorel import VantorelSpace
from reliability_support import SANITIZED

CALLS = 2_000 if SANITIZED else 100_000
WARM_UP = 2_000
# A leak of even 16 bytes per call grows 100,000 calls by 1.6 MB.
RSS_SLACK = 512 << 10
DIM = 8


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.fixture(scope="module")
def a():
    """A small space and arguments for it: good ones and ones that fail late."""
    space = VantorelSpace(DIM, num_threads=2)
    x = np.linspace(-1, 1, DIM, dtype=np.float32)
    X = np.stack([x, -x, x * 2])
    codes = space.encode_batch(X)
    size = space.code_size_bytes()
    readonly_out = np.zeros(size, np.uint8)
    readonly_out.flags.writeable = False
    return types.SimpleNamespace(
        space=space, x=x, X=X, codes=codes, code=bytes(codes[0]),
        out=bytearray(size), outs=np.zeros(codes.size, np.uint8),
        x64=x.astype(np.float64), X_wide=np.zeros((3, DIM + 1), np.float32),
        x_matrix=X[:1], readonly_out=readonly_out,
        outs_strided=np.zeros(2 * codes.size, np.uint8)[::2],
        short_code=bytes(codes[0])[:-1], reversed_code=codes[0][::-1],
        codes_plus_one=np.zeros(codes.size + 1, np.uint8),
        codes_every_second=np.repeat(codes.ravel(), 2)[::2],
        codes_float32=np.zeros(codes.size, np.float32),
    )


ACCEPTED = {
    "constructor": lambda a: VantorelSpace(DIM),
    "encode": lambda a: a.space.encode(a.x),
    "encode_into": lambda a: a.space.encode_into(a.x, a.out),
    "encode_batch": lambda a: a.space.encode_batch(a.X),
    "encode_batch_into": lambda a: a.space.encode_batch_into(a.X, a.outs),
    "distance": lambda a: a.space.distance(a.x, a.code),
    "distance_symmetric": lambda a: a.space.distance_symmetric(a.code, a.codes[1]),
    "distance_1_to_n": lambda a: a.space.distance_1_to_n(a.x, a.codes),
    "distance_m_to_n": lambda a: a.space.distance_m_to_n(a.X, a.codes),
    "distance_m_to_n_symmetric": lambda a: a.space.distance_m_to_n_symmetric(a.codes, a.codes),
    "prepare_query": lambda a: a.space.prepare_query(a.x),
    # The prepared query outlives the space that made it.
    "prepare_query, space dropped first": lambda a: VantorelSpace(DIM).prepare_query(a.x),
}

REFUSED = {
    "constructor, bits_per_coord 1": lambda a: VantorelSpace(DIM, 1),
    "constructor, bits_per_coord 9": lambda a: VantorelSpace(DIM, 9),
    "encode": lambda a: a.space.encode(a.x64),
    "encode_into": lambda a: a.space.encode_into(a.x, a.readonly_out),
    "encode_batch": lambda a: a.space.encode_batch(a.X_wide),
    "encode_batch_into": lambda a: a.space.encode_batch_into(a.X, a.outs_strided),
    "distance": lambda a: a.space.distance(a.x, a.short_code),
    "distance_symmetric": lambda a: a.space.distance_symmetric(a.code, a.reversed_code),
    "distance_1_to_n": lambda a: a.space.distance_1_to_n(a.x, a.codes_plus_one),
    "distance_m_to_n": lambda a: a.space.distance_m_to_n(a.X, a.codes_every_second),
    "distance_m_to_n_symmetric": lambda a: a.space.distance_m_to_n_symmetric(a.codes, a.codes_float32),
    "prepare_query": lambda a: a.space.prepare_query(a.x_matrix),
    "argument without the buffer protocol": lambda a: a.space.distance_symmetric(a.code, None),
}
if not SANITIZED:  # std::bad_alloc after the codebook was built; ASan would abort
    REFUSED["constructor, sign vectors beyond memory"] = lambda a: VantorelSpace(2**44)


def call_repeatedly(call, a, count, refused):
    for _ in range(count):
        try:
            call(a)
        except (TypeError, ValueError, BufferError, MemoryError):
            if not refused:
                raise
        else:
            assert not refused, "the call was expected to fail"


@pytest.mark.parametrize(
    "call, refused",
    [pytest.param(call, False, id=f"accepted {name}") for name, call in ACCEPTED.items()]
    + [pytest.param(call, True, id=f"refused {name}") for name, call in REFUSED.items()],
)
def test_calls_leave_memory_and_references_unchanged(a, call, refused):
    call_repeatedly(call, a, WARM_UP, refused)
    references = {name: sys.getrefcount(value) for name, value in vars(a).items()}
    resident = resident_bytes()

    call_repeatedly(call, a, CALLS, refused)

    assert {name: sys.getrefcount(value) for name, value in vars(a).items()} == references
    if SANITIZED:
        return
    # The allocator grows in steps now and then (a heap page it keeps after
    # this long test run, say), once; a leak grows every round of calls.  So
    # a round that grew is followed by up to two more, and one must not grow.
    growths = [resident_bytes() - resident]
    while growths[-1] > RSS_SLACK and len(growths) < 3:
        resident = resident_bytes()
        call_repeatedly(call, a, CALLS, refused)
        growths.append(resident_bytes() - resident)
    assert min(growths) <= RSS_SLACK, f"resident memory grew by {growths} bytes a round"
