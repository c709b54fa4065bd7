"""The header and section layout of an index file (see docs/file-format.md).

Everything here is O(1): the header is a fixed 256 bytes, and the layout of
the sections follows from the header's fields alone, so a file is checked
against its own length before anything is allocated or mapped from it.
"""

from __future__ import annotations

import struct
from collections.abc import Buffer
from dataclasses import dataclass

import numpy as np
import xxhash

MAGIC = b"VANTORELINDEX\r\n\x1a"
# The version `save` writes, and every version `load` reads.
FORMAT_VERSION = 2
READABLE_VERSIONS = (1, 2)
HEADER_BYTES = 256
# Every section starts at a multiple of this: a cache line, and more than
# the alignment of int64 and float32, so memory-mapped arrays are aligned.
ALIGNMENT = 64
# Largest dim a file may hold.  An empty index's dim is bounded by nothing
# else in the file, and building its space allocates O(dim).
MAX_DIM = 1 << 20
# Codes per block of the coarse plane (and of version 1's blocked layout),
# and trailer bytes of one standard code.
BLOCK_CODES = 32
TRAILER_BYTES = 12
KEEP_VECTORS_FLAG = 1

# Name and little-endian dtype of each section, in file order, by version.
SECTIONS: dict[int, tuple[tuple[str, str], ...]] = {
    1: (("ids", "<i8"), ("blocks", "u1"), ("norms", "<f4"), ("residual_norms", "<f4"),
        ("scales", "<f4"), ("vectors", "<f4")),
    2: (("ids", "<i8"), ("codes", "u1"), ("coarse", "u1"), ("coarse_norms", "<u2"),
        ("vectors", "<f4")),
}

_PREFIX = struct.Struct("<16sI")  # magic, version: readable in every version
_FIELDS = struct.Struct("<16sIIQIIQQQqII")
_SECTION = struct.Struct("<QQQ")  # offset, length, xxh3_64
_CHECKSUM = struct.Struct("<Q")
_CHECKSUM_AT = HEADER_BYTES - _CHECKSUM.size


def checksum(data: Buffer) -> int:
    """xxh3_64 (seed 0) of a buffer: the checksum of every section and of the header."""
    return xxhash.xxh3_64_intdigest(memoryview(data))


@dataclass(frozen=True)
class Section:
    """Where a section lies in the file, and its checksum."""

    name: str
    dtype: str
    offset: int
    length: int
    checksum: int

    @property
    def end(self) -> int:
        return self.offset + self.length

    def elements(self) -> int:
        """Elements of the section's dtype it holds."""
        return self.length // np.dtype(self.dtype).itemsize


@dataclass(frozen=True)
class Header:
    """The fixed fields of an index file and its section table."""

    version: int
    dim: int
    bits_per_coord: int
    rot_seed: int
    qjl_seed: int
    keep_vectors: bool
    count: int
    next_default_id: int
    sections: tuple[Section, ...]

    @property
    def file_length(self) -> int:
        """Bytes of the whole file: it ends where its last section does."""
        return self.sections[-1].end

    def pack(self) -> bytes:
        """The 256 header bytes, its checksum last."""
        flags = KEEP_VECTORS_FLAG if self.keep_vectors else 0
        raw = _FIELDS.pack(MAGIC, self.version, HEADER_BYTES, self.dim, self.bits_per_coord,
                           flags, self.rot_seed, self.qjl_seed, self.count,
                           self.next_default_id, len(self.sections), ALIGNMENT)
        raw += b"".join(_SECTION.pack(s.offset, s.length, s.checksum) for s in self.sections)
        raw = raw.ljust(_CHECKSUM_AT, b"\0")
        return raw + _CHECKSUM.pack(checksum(raw))


@dataclass(frozen=True)
class Geometry:
    """What the section sizes of an index depend on besides the count."""

    dim: int
    keep_vectors: bool
    code_size_bytes: int
    coarse_block_bytes: int


def section_lengths(version: int, count: int, g: Geometry) -> dict[str, int]:
    """Byte length of each section of a file of `version` for `count` vectors."""
    blocks = -(-count // BLOCK_CODES)
    vectors = 4 * count * g.dim if g.keep_vectors else 0
    if version == 1:
        return {"ids": 8 * count,
                "blocks": blocks * BLOCK_CODES * (g.code_size_bytes - TRAILER_BYTES),
                "norms": 4 * count, "residual_norms": 4 * count, "scales": 4 * count,
                "vectors": vectors}
    return {"ids": 8 * count, "codes": count * g.code_size_bytes,
            "coarse": blocks * g.coarse_block_bytes, "coarse_norms": 2 * count,
            "vectors": vectors}


def layout(version: int, lengths: dict[str, int],
           checksums: dict[str, int]) -> tuple[Section, ...]:
    """The sections one after another from the header on, each aligned."""
    sections = []
    offset = HEADER_BYTES
    for name, dtype in SECTIONS[version]:
        offset = -(-offset // ALIGNMENT) * ALIGNMENT
        sections.append(Section(name, dtype, offset, lengths[name], checksums[name]))
        offset += lengths[name]
    return tuple(sections)


def read_header(raw: bytes, file_length: int, where: str) -> Header:
    """Parse and check the header read from the start of a file of
    `file_length` bytes (`raw` holds its first HEADER_BYTES bytes or all of a
    shorter file).  The section table is returned as stored; `check_sizes`
    compares it with what the fields imply.

    Raises
    ------
    ValueError
        For a file that is not an index file, of another format version,
        shorter than its header, or whose header checksum fails, and for
        fields no index file holds.
    """
    if len(raw) < _PREFIX.size:
        if MAGIC.startswith(raw[: len(MAGIC)]) and raw:
            raise ValueError(f"{where}: truncated: {file_length} bytes, shorter than the header")
        raise ValueError(f"{where}: not a vantorel index file (bad magic)")
    magic, version = _PREFIX.unpack_from(raw)
    if magic != MAGIC:
        raise ValueError(f"{where}: not a vantorel index file (bad magic)")
    if version not in READABLE_VERSIONS:
        readable = ", ".join(map(str, READABLE_VERSIONS))
        raise ValueError(f"{where}: unsupported format version {version} "
                         f"(this vantorel reads versions {readable})")
    if len(raw) < HEADER_BYTES:
        raise ValueError(f"{where}: truncated: {file_length} bytes, shorter than the "
                         f"{HEADER_BYTES}-byte header")
    (stored,) = _CHECKSUM.unpack_from(raw, _CHECKSUM_AT)
    if checksum(raw[:_CHECKSUM_AT]) != stored:
        raise ValueError(f"{where}: header checksum mismatch (the file is damaged)")
    (_, _, header_bytes, dim, bits, flags, rot_seed, qjl_seed, count, next_default_id,
     section_count, alignment) = _FIELDS.unpack_from(raw)
    names = SECTIONS[version]
    if (header_bytes, section_count, alignment) != (HEADER_BYTES, len(names), ALIGNMENT):
        raise ValueError(f"{where}: header of {header_bytes} bytes with {section_count} "
                         f"sections aligned to {alignment}; version {version} has "
                         f"{HEADER_BYTES}, {len(names)} and {ALIGNMENT}")
    if flags & ~KEEP_VECTORS_FLAG:
        raise ValueError(f"{where}: unknown flags {flags:#x} in the header")
    if dim > MAX_DIM:
        raise ValueError(f"{where}: dim {dim} is above the largest a file may hold ({MAX_DIM})")
    if next_default_id < 0:
        raise ValueError(f"{where}: negative next default id {next_default_id}")
    sections = tuple(
        Section(name, dtype, *_SECTION.unpack_from(raw, _FIELDS.size + i * _SECTION.size))
        for i, (name, dtype) in enumerate(names))
    return Header(version, dim, bits, rot_seed, qjl_seed, bool(flags & KEEP_VECTORS_FLAG), count,
                  next_default_id, sections)


def check_sizes(header: Header, geometry: Geometry, file_length: int, where: str) -> None:
    """Check that the section table is the layout the header's fields imply
    and that the file holds exactly it.

    Raises
    ------
    ValueError
        Naming the first section whose place or size disagrees with the
        count, or the file's length.
    """
    lengths = section_lengths(header.version, header.count, geometry)
    expected = layout(header.version, lengths, {s.name: s.checksum for s in header.sections})
    for stored, wanted in zip(header.sections, expected):
        if (stored.offset, stored.length) != (wanted.offset, wanted.length):
            raise ValueError(
                f"{where}: section '{stored.name}' of {stored.length} bytes at offset "
                f"{stored.offset}; {header.count} vectors need {wanted.length} bytes at "
                f"offset {wanted.offset}")
    if file_length < header.file_length:
        raise ValueError(f"{where}: truncated: {file_length} bytes, the header describes "
                         f"{header.file_length}")
    if file_length > header.file_length:
        raise ValueError(f"{where}: unexpected data after the last section "
                         f"({file_length - header.file_length} bytes)")
