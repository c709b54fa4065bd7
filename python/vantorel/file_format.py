"""The header and section layout of an index file (see docs/file-format.md).

Everything here is O(1): the header has a fixed size per version, and the
layout of the sections follows from the header's fields alone, so a file is
checked against its own length before anything is allocated or mapped from
it.
"""

from __future__ import annotations

import struct
from collections.abc import Buffer
from dataclasses import dataclass, replace
from typing import Any

import numpy as np
import xxhash

MAGIC = b"VANTORELINDEX\r\n\x1a"
# The version `save` writes, and every version `load` reads.
FORMAT_VERSION = 3
READABLE_VERSIONS = (1, 2, 3)
# Header bytes of each version; HEADER_BYTES is the current one's, and a
# reader reads that many first (or the whole of a shorter file).
HEADER_SIZES = {1: 256, 2: 512, 3: 512}
HEADER_BYTES = HEADER_SIZES[FORMAT_VERSION]
# Every section starts at a multiple of this: a cache line, and more than
# the alignment of int64 and float32, so memory-mapped arrays are aligned.
ALIGNMENT = 64
# Largest dim a file may hold.  An empty index's dim is bounded by nothing
# else in the file, and building its space allocates O(dim).
MAX_DIM = 1 << 20
# Largest nlist a file may hold, for the same reason.
MAX_NLIST = 1 << 24
# Codes per block of the coarse plane (and of version 1's blocked layout),
# and trailer bytes of one standard code.
BLOCK_CODES = 32
TRAILER_BYTES = 12
KEEP_VECTORS_FLAG = 1
TRAINED_FLAG = 2
# From version 3 on: an index of centered codes (flat: codes of x - center;
# partitioned: residual codes, of x less its list's centroid), a flat one
# whose center is set (in the "center" section), and an index that keeps
# each vector's |x|**2 (in the "norms_sq" section).
CENTERED_FLAG = 4
CENTER_FLAG = 8
NORMS_SQ_FLAG = 16
# What a search ranks by, as the header numbers it (files from before
# metrics hold 0 there: "l2").
METRIC_CODES = {"l2": 0, "ip": 1, "cosine": 2}

# Index kinds, and the class that reads each.
FLAT = 0
PARTITIONED = 1
KIND_NAMES = {FLAT: "vantorel.Index", PARTITIONED: "vantorel.IVFIndex"}

_LIST_SECTIONS = (("ids", "<i8"), ("codes", "u1"), ("coarse", "u1"), ("coarse_norms", "<u2"),
                  ("vectors", "<f4"))
# Name and little-endian dtype of each section, in file order, by version
# and kind.
SECTIONS: dict[tuple[int, int], tuple[tuple[str, str], ...]] = {
    (1, FLAT): (("ids", "<i8"), ("blocks", "u1"), ("norms", "<f4"), ("residual_norms", "<f4"),
                ("scales", "<f4"), ("vectors", "<f4")),
    (2, FLAT): _LIST_SECTIONS,
    (2, PARTITIONED): _LIST_SECTIONS + (("centroids", "<f4"), ("list_sizes", "<i8")),
    (3, FLAT): _LIST_SECTIONS + (("norms_sq", "<f4"), ("center", "<f4")),
    (3, PARTITIONED): _LIST_SECTIONS + (("norms_sq", "<f4"), ("centroids", "<f4"),
                                        ("list_sizes", "<i8")),
}

_PREFIX = struct.Struct("<16sI")  # magic, version: readable in every version
_FIELDS = {1: struct.Struct("<16sIIQIIQQQqII"),
           2: struct.Struct("<16sIIQIIQQQqIIIIQQQ")}
_FIELDS[3] = _FIELDS[2]
_SECTION = struct.Struct("<QQQ")  # offset, length, xxh3_64
_CHECKSUM = struct.Struct("<Q")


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
    """The fixed fields of an index file and its section table.  Version 1
    files are flat and hold none of the fields after `next_default_id`."""

    version: int
    dim: int
    bits_per_coord: int
    rot_seed: int
    qjl_seed: int
    keep_vectors: bool
    count: int
    next_default_id: int
    sections: tuple[Section, ...]
    kind: int = FLAT
    nlist: int = 0
    train_seed: int = 0
    trained: bool = False
    blocks: int = 0  # blocks of the coarse plane, every list's together
    metric: str = "l2"
    centered: bool = False
    has_center: bool = False
    norms_sq: bool = False

    @property
    def file_length(self) -> int:
        """Bytes of the whole file: it ends where its last section does."""
        return self.sections[-1].end

    @property
    def header_bytes(self) -> int:
        return HEADER_SIZES[self.version]

    def with_checksums(self, checksums: list[int]) -> Header:
        """This header with the sections' checksums, in their order."""
        sections = tuple(replace(s, checksum=c) for s, c in zip(self.sections, checksums,
                                                                 strict=True))
        return replace(self, sections=sections)

    def pack(self) -> bytes:
        """The header's bytes, its checksum last."""
        flags = ((KEEP_VECTORS_FLAG if self.keep_vectors else 0)
                 | (TRAINED_FLAG if self.trained else 0)
                 | (CENTERED_FLAG if self.centered else 0)
                 | (CENTER_FLAG if self.has_center else 0)
                 | (NORMS_SQ_FLAG if self.norms_sq else 0))
        fields: tuple[Any, ...] = (MAGIC, self.version, self.header_bytes, self.dim, self.bits_per_coord, flags,
                  self.rot_seed, self.qjl_seed, self.count, self.next_default_id,
                  len(self.sections), ALIGNMENT)
        if self.version >= 2:
            fields += (self.kind, METRIC_CODES[self.metric], self.nlist, self.train_seed,
                       self.blocks)
        raw = _FIELDS[self.version].pack(*fields)
        raw += b"".join(_SECTION.pack(s.offset, s.length, s.checksum) for s in self.sections)
        raw = raw.ljust(self.header_bytes - _CHECKSUM.size, b"\0")
        return raw + _CHECKSUM.pack(checksum(raw))


@dataclass(frozen=True)
class Geometry:
    """What the section sizes of an index depend on besides the header."""

    code_size_bytes: int
    coarse_block_bytes: int


def section_lengths(header: Header, g: Geometry) -> dict[str, tuple[int, str]]:
    """Byte length of each section the header's fields imply, and which
    fields imply it (for the error that names them)."""
    count = header.count
    if header.keep_vectors:
        vectors = (4 * count * header.dim, f"count {count} at dim {header.dim}")
    else:
        vectors = (0, "keep_vectors False")
    per_code = f"count {count}"
    if header.version == 1:
        blocks = -(-count // BLOCK_CODES)
        return {"ids": (8 * count, per_code),
                "blocks": (blocks * BLOCK_CODES * (g.code_size_bytes - TRAILER_BYTES),
                           f"count {count} of {g.code_size_bytes}-byte codes"),
                "norms": (4 * count, per_code), "residual_norms": (4 * count, per_code),
                "scales": (4 * count, per_code), "vectors": vectors}
    lengths = {"ids": (8 * count, per_code),
               "codes": (count * g.code_size_bytes,
                         f"count {count} of {g.code_size_bytes}-byte codes"),
               "coarse": (header.blocks * g.coarse_block_bytes,
                          f"blocks {header.blocks} of {g.coarse_block_bytes} bytes"),
               "coarse_norms": (2 * count, per_code), "vectors": vectors}
    if header.version >= 3:
        lengths["norms_sq"] = (4 * count, per_code) if header.norms_sq else (0, "no norms kept")
        if header.kind == FLAT:
            lengths["center"] = ((4 * header.dim, f"dim {header.dim}") if header.has_center
                                 else (0, "no center set"))
    if header.kind == PARTITIONED:
        lengths["centroids"] = ((4 * header.nlist * header.dim, f"nlist {header.nlist} at dim "
                                 f"{header.dim}") if header.trained else (0, "an untrained index"))
        lengths["list_sizes"] = (8 * header.nlist, f"nlist {header.nlist}")
    return lengths


def _least_section_bytes(header: Header) -> tuple[tuple[str, int], ...]:
    """For each header field that sizes sections, that field (with the
    others it is multiplied by) and the fewest section bytes it needs
    whatever the size of the codes: a code holds its trailer and at least
    one byte more, a coarse block at least a byte of each of its codes."""
    count, dim = header.count, header.dim
    if header.keep_vectors:
        vectors, at_dim = 4 * dim, f" at dim {dim} with its vectors"
    else:
        vectors, at_dim = 0, ""
    code = TRAILER_BYTES + 1
    if header.version == 1:
        return ((f"count {count}{at_dim}", count * (8 + code + vectors)),)
    fields = [(f"count {count}{at_dim}", count * (8 + 2 + code + vectors)),
              (f"blocks {header.blocks}", header.blocks * BLOCK_CODES)]
    if header.kind == PARTITIONED:
        centroids = 4 * dim if header.trained else 0
        fields.append((f"nlist {header.nlist}" + (f" at dim {dim}" if header.trained else ""),
                       header.nlist * (8 + centroids)))
    return tuple(fields)


def check_fields_fit(header: Header, file_length: int, where: str) -> None:
    """Check the header's count, coarse blocks and nlist against the file's
    length, before anything is made or allocated from them (a partitioned
    index allocates per list): each must fit the file with the least its
    sections take.  `check_sizes` then checks the exact layout.

    Raises
    ------
    ValueError
        Naming the first field whose sections the file is too short to hold.
    """
    room = max(0, file_length - header.header_bytes)
    for field, least in _least_section_bytes(header):
        if least > room:
            _check_length(header, file_length, where)  # a cut file is called one
            raise ValueError(f"{where}: {field} in the header needs at least {least} "
                             f"bytes of sections; the file of {file_length} bytes holds {room} "
                             f"after its header")


def layout(header_bytes: int, names: tuple[tuple[str, str], ...], lengths: dict[str, int],
           checksums: dict[str, int]) -> tuple[Section, ...]:
    """The sections one after another from the header on, each aligned."""
    sections = []
    offset = header_bytes
    for name, dtype in names:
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
    size = HEADER_SIZES[version]
    if len(raw) < size:
        raise ValueError(f"{where}: truncated: {file_length} bytes, shorter than the "
                         f"{size}-byte header")
    checksum_at = size - _CHECKSUM.size
    (stored,) = _CHECKSUM.unpack_from(raw, checksum_at)
    if checksum(raw[:checksum_at]) != stored:
        raise ValueError(f"{where}: header checksum mismatch (the file is damaged)")
    fields: tuple[Any, ...] = _FIELDS[version].unpack_from(raw)
    (_, _, header_bytes, dim, bits, flags, rot_seed, qjl_seed, count, next_default_id,
     section_count, alignment) = fields[:12]
    kind, metric, nlist, train_seed, blocks = (fields[12:] if version >= 2
                                               else (FLAT, 0, 0, 0, 0))
    if kind not in KIND_NAMES:
        raise ValueError(f"{where}: unknown index kind {kind} in the header")
    metric_names = {code: name for name, code in METRIC_CODES.items()}
    if metric not in metric_names:
        raise ValueError(f"{where}: unknown metric {metric} in the header")
    names = SECTIONS[version, kind]
    if (header_bytes, section_count, alignment) != (size, len(names), ALIGNMENT):
        raise ValueError(f"{where}: header of {header_bytes} bytes with {section_count} "
                         f"sections aligned to {alignment}; version {version} has "
                         f"{size}, {len(names)} and {ALIGNMENT}")
    known = KEEP_VECTORS_FLAG | (TRAINED_FLAG if kind == PARTITIONED else 0)
    if version >= 3:
        known |= NORMS_SQ_FLAG | CENTERED_FLAG | (CENTER_FLAG if kind == FLAT else 0)
    if flags & ~known:
        raise ValueError(f"{where}: unknown flags {flags:#x} in the header")
    if flags & CENTER_FLAG and not flags & CENTERED_FLAG:
        raise ValueError(f"{where}: a center in the header of an index of plain codes")
    if dim > MAX_DIM:
        raise ValueError(f"{where}: dim {dim} is above the largest a file may hold ({MAX_DIM})")
    if next_default_id < 0:
        raise ValueError(f"{where}: negative next default id {next_default_id}")
    if kind == FLAT and (nlist, train_seed) != (0, 0):
        raise ValueError(f"{where}: a flat index file whose header holds nlist {nlist} and "
                         f"train_seed {train_seed}, fields only a partitioned index has")
    if kind == PARTITIONED and not 1 <= nlist <= MAX_NLIST:
        raise ValueError(f"{where}: nlist {nlist} outside 1 to {MAX_NLIST}")
    if kind == PARTITIONED and not -(-count // BLOCK_CODES) <= blocks <= count + nlist:
        raise ValueError(f"{where}: {blocks} coarse blocks cannot hold {count} vectors in "
                         f"{nlist} lists")
    table = _FIELDS[version].size
    sections = tuple(
        Section(name, dtype, *_SECTION.unpack_from(raw, table + i * _SECTION.size))
        for i, (name, dtype) in enumerate(names))
    return Header(version, dim, bits, rot_seed, qjl_seed, bool(flags & KEEP_VECTORS_FLAG), count,
                  next_default_id, sections, kind, nlist, train_seed,
                  bool(flags & TRAINED_FLAG), blocks, metric_names[metric],
                  bool(flags & CENTERED_FLAG), bool(flags & CENTER_FLAG),
                  bool(flags & NORMS_SQ_FLAG))


def new_header(fields: dict[str, int | bool], lengths: dict[str, int],
               checksums: dict[str, int]) -> Header:
    """The current version's header for an index of `fields` (dim,
    bits_per_coord, the seeds, keep_vectors, metric, count, next_default_id,
    blocks, kind, for a partitioned index nlist, train_seed and trained, and
    optionally centered, has_center and norms_sq) whose sections have these
    lengths and checksums."""
    kind = int(fields.get("kind", FLAT))
    names = SECTIONS[FORMAT_VERSION, kind]
    partial = Header(FORMAT_VERSION, int(fields["dim"]), int(fields["bits_per_coord"]),
                     int(fields["rot_seed"]), int(fields["qjl_seed"]),
                     bool(fields["keep_vectors"]), int(fields["count"]),
                     int(fields["next_default_id"]), (), kind, int(fields.get("nlist", 0)),
                     int(fields.get("train_seed", 0)), bool(fields.get("trained", False)),
                     int(fields["blocks"]), str(fields.get("metric", "l2")),
                     bool(fields.get("centered", False)), bool(fields.get("has_center", False)),
                     bool(fields.get("norms_sq", False)))
    return Header(**{**partial.__dict__,
                     "sections": layout(partial.header_bytes, names, lengths, checksums)})


def check_sizes(header: Header, geometry: Geometry, file_length: int, where: str) -> None:
    """Check that the section table is the layout the header's fields imply
    and that the file holds exactly it.

    Raises
    ------
    ValueError
        Naming the first section whose place or size disagrees with the
        header fields that size it, or the file's length.
    """
    lengths = section_lengths(header, geometry)
    expected = layout(header.header_bytes, SECTIONS[header.version, header.kind],
                      {name: length for name, (length, _) in lengths.items()},
                      {s.name: s.checksum for s in header.sections})
    for stored, wanted in zip(header.sections, expected):
        if (stored.offset, stored.length) != (wanted.offset, wanted.length):
            raise ValueError(
                f"{where}: section '{stored.name}' of {stored.length} bytes at offset "
                f"{stored.offset}; {lengths[stored.name][1]} needs {wanted.length} bytes at "
                f"offset {wanted.offset}")
    if header.version >= 2 and header.kind == FLAT and header.blocks != -(-header.count //
                                                                          BLOCK_CODES):
        raise ValueError(f"{where}: {header.blocks} coarse blocks for {header.count} vectors")
    _check_length(header, file_length, where)


def _check_length(header: Header, file_length: int, where: str) -> None:
    """Check the file's length against the end of its last section."""
    if file_length < header.file_length:
        raise ValueError(f"{where}: truncated: {file_length} bytes, the header describes "
                         f"{header.file_length}")
    if file_length > header.file_length:
        raise ValueError(f"{where}: unexpected data after the last section "
                         f"({file_length - header.file_length} bytes)")
