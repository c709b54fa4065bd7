"""Version 1 index files: the blocked layout they hold, turned back into
standard codes.

Version 1 kept an index's codes only in blocks of 32, coordinate-major: each
32-byte row held one nibble pair (two coordinates) of every code of the
block, code c at byte 2c for c < 16 and 2(c - 16) + 1 otherwise, and the
three trailer floats in arrays of their own.  Up to 4 bits per coordinate a
row r was byte r of the standard code; from 5 bits on two planes split each
field, its top four bits in the first and the rest in the second.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from .file_format import BLOCK_CODES

# The byte of a row that holds code c of its block.
_SLOT = np.array([2 * c if c < 16 else 2 * (c - 16) + 1 for c in range(BLOCK_CODES)])


def standard_codes(count: int, padded_dim: int, bits_per_coord: int,
                   blocks: npt.NDArray[np.uint8], norms: npt.NDArray[np.float32],
                   residual_norms: npt.NDArray[np.float32],
                   scales: npt.NDArray[np.float32]) -> npt.NDArray[np.uint8]:
    """The standard codes, uint8 (count, code_size_bytes), of a version 1 index."""
    rows = padded_dim // 2
    planes = 1 if bits_per_coord <= 4 else 2
    grid = blocks.reshape(-1, planes, rows, BLOCK_CODES)[:, :, :, _SLOT]
    # (block, plane, row, code) -> (code, plane, row), codes in storage order.
    by_code = grid.transpose(0, 3, 1, 2).reshape(-1, planes, rows)[:count]
    if planes == 1:
        index_bytes = by_code[:, 0, :]
    else:
        low_bits = bits_per_coord - 4
        high, low = by_code[:, 0, :], by_code[:, 1, :]
        index_bytes = np.empty((count, padded_dim), np.uint8)
        index_bytes[:, 0::2] = ((high & 0x0F) << low_bits) | (low & 0x0F)
        index_bytes[:, 1::2] = ((high >> 4) << low_bits) | (low >> 4)
    trailer = np.stack([norms, residual_norms, scales], axis=1).astype("<f4", copy=False)
    return np.ascontiguousarray(np.concatenate([index_bytes, trailer.view(np.uint8)], axis=1))
