"""Vantorel — SIMD-accelerated 4/8-bit quantization for ANN.

Every argument that carries vectors or codes is read through the buffer
protocol without a copy: float inputs must be C-contiguous float32, code
inputs C-contiguous one-byte buffers.  A wrong element type, ndim, length or
layout raises ``ValueError`` naming the argument before anything is computed
or written; an object that is not a buffer at all (a list, a
`PreparedQuery`) raises ``TypeError``.
"""

from typing import TypeAlias

import numpy as np
from numpy.typing import NDArray

# The NumPy dtype each call reads, plus the other buffers the module reads the
# same way; NumPy arrays of another dtype are refused at run time, so they are
# left out here too.
_Float32In: TypeAlias = NDArray[np.float32] | memoryview
_CodesIn: TypeAlias = NDArray[np.uint8] | NDArray[np.int8] | bytes | bytearray | memoryview
_CodesOut: TypeAlias = NDArray[np.uint8] | NDArray[np.int8] | bytearray | memoryview

# pybind11 makes every bound class with its own metaclass,
# pybind11_builtins.pybind11_type, from a module that has no stubs; this
# private stand-in says as much to stubtest and to type checkers.
class _Pybind11Type(type): ...

class PreparedQuery(metaclass=_Pybind11Type):
    """A query rotated and tabulated for one space, from
    `VantorelSpace.prepare_query`.

    Opaque: it has no attributes and no method accepts it yet (passing it
    where a query is expected raises ``TypeError``).  It cannot be made
    directly: calling ``PreparedQuery()`` raises ``TypeError``.
    """

class VantorelSpace(metaclass=_Pybind11Type):
    """One quantizer: a dimension, a bit width and two seeds.

    Codes are comparable only between spaces made with the same five
    arguments.  A space is immutable, so threads may share it.

    Parameters
    ----------
    dim : int
        Dimension of the vectors, at least 0.
    bits_per_coord : int, default 4
        Bits per coordinate of each code, 2 to 8.
    rot_seed, qjl_seed : int, default 42 and 137
        Seeds of the random rotation and of the residual sign sketch, in
        0 .. 2**64 - 1.
    num_threads : int, default 0
        OpenMP threads for batches; 0 or less takes OpenMP's count.

    Raises
    ------
    ValueError
        For `bits_per_coord` outside 2 to 8.
    TypeError
        For a negative `dim` or a seed outside the uint64 range.
    MemoryError
        For a dimension whose tables cannot be allocated.

    Notes
    -----
    A `dim` that is not a power of two (or is below 4) is padded with zeros to
    the next one inside the space, and a warning line is written to stderr.
    """

    def __init__(
        self,
        dim: int,
        bits_per_coord: int = 4,
        rot_seed: int = 42,
        qjl_seed: int = 137,
        num_threads: int = 0,
    ) -> None: ...
    def dim(self) -> int:
        """The dimension given at construction."""
    def padded_dim(self) -> int:
        """The dimension inside the space: `dim` rounded up to a power of
        two, at least 4."""
    def padded(self) -> bool:
        """Whether `padded_dim` differs from `dim`."""
    def num_threads(self) -> int:
        """Threads for batches: the count given, or OpenMP's count when 0 or
        less was given."""
    def code_size_bytes(self) -> int:
        """Bytes of one code: ``padded_dim // 2 + 12`` at 2 to 4 bits,
        ``padded_dim + 12`` at 5 to 8 bits."""
    def bits_per_coord(self) -> int:
        """Bits per coordinate of the codes."""
    def encode(self, x: _Float32In) -> NDArray[np.uint8]:
        """Encode one vector.

        Parameters
        ----------
        x : float32, shape (dim,)

        Returns
        -------
        ndarray of uint8, shape (code_size_bytes,)
            The code of `x`.

        Raises
        ------
        ValueError
            For a dtype other than float32, a wrong ndim or length, or a
            layout that is not C-contiguous.
        """
    def encode_into(self, x: _Float32In, out: _CodesOut) -> None:
        """Encode one vector into a caller's buffer.

        Parameters
        ----------
        x : float32, shape (dim,)
        out : writable one-byte buffer of exactly code_size_bytes bytes
            Written only after the whole code is computed.

        Raises
        ------
        ValueError
            For a bad `x` (as in `encode`), or an `out` that is not one-byte,
            has the wrong byte count, is not contiguous or is a read-only
            NumPy array.
        BufferError
            For an `out` that is read-only by type, such as bytes.
        """
    def encode_batch(self, X: _Float32In) -> NDArray[np.uint8]:
        """Encode the rows of a matrix, in parallel past 64 rows.

        Parameters
        ----------
        X : float32, shape (n, dim)

        Returns
        -------
        ndarray of uint8, shape (n, code_size_bytes)
            Row i is ``encode(X[i])``.

        Raises
        ------
        ValueError
            For a dtype other than float32, a wrong ndim or dim, or rows that
            are not C-contiguous.
        """
    def encode_batch_into(self, X: _Float32In, out: _CodesOut) -> None:
        """Encode the rows of a matrix into a caller's buffer.

        Parameters
        ----------
        X : float32, shape (n, dim)
        out : writable one-byte buffer of exactly n * code_size_bytes bytes

        Raises
        ------
        ValueError
            As in `encode_batch` and `encode_into`.
        BufferError
            For an `out` that is read-only by type, such as bytes.
        """
    def distance(self, query: _Float32In, code: _CodesIn) -> float:
        """Estimated squared Euclidean distance from a float query to one code.

        Parameters
        ----------
        query : float32, shape (dim,)
        code : one-byte buffer of exactly code_size_bytes bytes

        Returns
        -------
        float
            Never negative nor NaN; +inf only past the float32 range.

        Raises
        ------
        ValueError
            For a bad `query` (as in `encode`) or a `code` that is not
            one-byte, has the wrong byte count or is not contiguous.
        """
    def distance_symmetric(self, code_a: _CodesIn, code_b: _CodesIn) -> float:
        """Estimated squared Euclidean distance between two codes.

        Returns
        -------
        float
            Never negative nor NaN; +inf only past the float32 range.

        Raises
        ------
        ValueError
            For a code that is not one-byte, has the wrong byte count or is
            not contiguous.
        """
    def distance_1_to_n(self, query: _Float32In, codes: _CodesIn) -> NDArray[np.float32]:
        """Estimated squared distances from one float query to n codes.

        Parameters
        ----------
        query : float32, shape (dim,)
        codes : one-byte buffer of n * code_size_bytes bytes, any shape

        Returns
        -------
        ndarray of float32, shape (n,)
            Entry i equals ``distance(query, code i)`` bit for bit.

        Raises
        ------
        ValueError
            For a bad `query`, or `codes` that are not one-byte, whose byte
            count is not a multiple of code_size_bytes, or that are not
            contiguous.
        """
    def distance_m_to_n(self, queries: _Float32In, codes: _CodesIn) -> NDArray[np.float32]:
        """Estimated squared distances from m float queries to n codes.

        Parameters
        ----------
        queries : float32, shape (m, dim)
        codes : one-byte buffer of n * code_size_bytes bytes, any shape

        Returns
        -------
        ndarray of float32, shape (m, n)
            Entry (i, j) equals ``distance(queries[i], code j)`` bit for bit.

        Raises
        ------
        ValueError
            As in `distance_1_to_n`, with `queries` checked as in
            `encode_batch`.
        """
    def distance_m_to_n_symmetric(self, codes_a: _CodesIn, codes_b: _CodesIn) -> NDArray[np.float32]:
        """Estimated squared distances between m codes and n codes.

        Returns
        -------
        ndarray of float32, shape (m, n)
            Entry (i, j) equals ``distance_symmetric(code i of codes_a,
            code j of codes_b)`` bit for bit.

        Raises
        ------
        ValueError
            For codes as in `distance_1_to_n`.
        """
    def prepare_query(self, query: _Float32In) -> PreparedQuery:
        """Rotate and tabulate a query for this space.

        Returns
        -------
        PreparedQuery
            An opaque object that no method accepts yet.

        Raises
        ------
        ValueError
            For a bad `query`, as in `encode`.
        """
