"""Saving, loading (copied or memory-mapped) and pickling of `Index`.

The file format is in docs/file-format.md and its header in file_format.py.
Loading or unpickling an index does not issue the PaddingWarning again: it
was issued when the index was built.
"""

from __future__ import annotations

import errno
import os
import secrets
from mmap import ACCESS_READ
from mmap import mmap as map_file
from typing import TYPE_CHECKING, Any, Callable, TypeVar

import numpy as np
import numpy.typing as npt

from . import file_format, legacy_layout
from .file_format import Geometry, Header

if TYPE_CHECKING:
    from .index import Index

StrPath = str | os.PathLike[str]
IndexT = TypeVar("IndexT", bound="Index")


def _state_arrays(state: dict[str, Any]) -> dict[str, npt.NDArray[Any]]:
    """The sections of `IndexCore.state()` as flat arrays, vectors empty
    when none are kept."""
    arrays = {name: state[name] for name, _ in file_format.SECTIONS[file_format.FORMAT_VERSION]}
    if arrays["vectors"] is None:
        arrays["vectors"] = np.empty(0, np.float32)
    return {name: a.reshape(-1) for name, a in arrays.items()}


def _header(index: Index, state: dict[str, Any], arrays: dict[str, npt.NDArray[Any]]) -> Header:
    dim, bits, rot_seed, qjl_seed, _ = index._args
    lengths = {name: a.nbytes for name, a in arrays.items()}
    checksums = {name: file_format.checksum(a) for name, a in arrays.items()}
    version = file_format.FORMAT_VERSION
    return Header(version, dim, bits, rot_seed, qjl_seed, index.keep_vectors, len(state["ids"]),
                  state["next_default_id"], file_format.layout(version, lengths, checksums))


def save(index: Index, path: StrPath) -> None:
    """Write `index` to `path` atomically (see `Index.save`)."""
    if index.dim > file_format.MAX_DIM:
        raise ValueError(f"dim {index.dim} is above the largest a file may hold "
                         f"({file_format.MAX_DIM})")
    state = index._core.state()
    arrays = _state_arrays(state)
    _write_atomically(os.fspath(path), _header(index, state, arrays), arrays)


def _write_atomically(path: str, header: Header, arrays: dict[str, npt.NDArray[Any]]) -> None:
    # A directory in the way would only show at the rename, after writing.
    if os.path.isdir(path):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    # The temporary file sits beside the target so that the rename stays on
    # one file system; O_EXCL with a random name never reuses another's.
    directory, name = os.path.split(os.path.abspath(path))
    temporary = os.path.join(directory, f".{name}.{secrets.token_hex(8)}.tmp")
    try:
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        try:
            with open(fd, "wb") as out:
                out.write(header.pack())
                written = file_format.HEADER_BYTES
                for section in header.sections:
                    out.write(bytes(section.offset - written))
                    out.write(memoryview(arrays[section.name]).cast("B"))
                    written = section.end
                out.flush()
                os.fsync(out.fileno())
            os.replace(temporary, path)
        except BaseException:
            try:
                os.unlink(temporary)
            except FileNotFoundError:
                pass
            raise
    except OSError as error:
        # The temporary file is ours, not the caller's: a failure to create,
        # write or rename it is reported as one on the path they gave.
        if error.errno is None or error.filename not in (None, temporary):
            raise
        raise type(error)(error.errno, error.strerror, path) from None
    # The rename is durable only once the directory entry is.
    directory_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(directory_fd)
    finally:
        os.close(directory_fd)


def _index_for(cls: type[IndexT], header: Header, num_threads: int, where: str) -> IndexT:
    """A new empty index with the header's arguments, or the ValueError for
    arguments the constructor refuses."""
    try:
        return cls._unannounced(header.dim, header.bits_per_coord, header.rot_seed,
                                header.qjl_seed, num_threads, header.keep_vectors)
    except ValueError as error:
        raise ValueError(f"{where}: {error}") from None


def _section_arrays(mapped: map_file, header: Header) -> dict[str, npt.NDArray[Any]]:
    """Arrays over the sections of the mapped file; vectors as (count, dim)."""
    arrays: dict[str, npt.NDArray[Any]] = {
        s.name: np.frombuffer(mapped, s.dtype, s.elements(), s.offset) for s in header.sections}
    if header.keep_vectors:
        arrays["vectors"] = arrays["vectors"].reshape(header.count, header.dim)
    return arrays


def _verify(mapped: map_file, header: Header, where: str) -> None:
    view = memoryview(mapped)
    try:
        previous_end = file_format.HEADER_BYTES
        for section in header.sections:
            if any(view[previous_end:section.offset]):
                raise ValueError(f"{where}: nonzero padding before section '{section.name}' "
                                 f"(the file is damaged)")
            if file_format.checksum(view[section.offset:section.end]) != section.checksum:
                raise ValueError(f"{where}: checksum mismatch in section '{section.name}' "
                                 f"(the file is damaged)")
            previous_end = section.end
    finally:
        view.release()


def load(cls: type[IndexT], path: StrPath, *, mmap: bool, verify: bool,
         num_threads: int) -> IndexT:
    """Read an index file (see `Index.load`)."""
    where = os.fspath(path)
    with open(path, "rb") as f:
        file_length = os.fstat(f.fileno()).st_size
        header = file_format.read_header(f.read(file_format.HEADER_BYTES), file_length, where)
        index = _index_for(cls, header, num_threads, where)
        geometry = Geometry(header.dim, header.keep_vectors, index.code_size_bytes,
                            index._core.coarse_block_bytes)
        file_format.check_sizes(header, geometry, file_length, where)
        mapped = map_file(f.fileno(), file_length, access=ACCESS_READ)
    if verify:
        _verify(mapped, header, where)
    a = _section_arrays(mapped, header)
    vectors = a["vectors"] if header.keep_vectors else None
    if header.version == 1:
        # Its layout is not the one searched now: converted, and so copied
        # even when mmap is asked for.
        codes = legacy_layout.standard_codes(
            header.count, index._core.padded_dim, header.bits_per_coord, a["blocks"],
            a["norms"], a["residual_norms"], a["scales"])
        index._core.adopt(header.count, header.next_default_id, a["ids"], codes, None, None,
                          vectors, False)
        return index
    # Copied arrays leave the mapping unreferenced: it is unmapped on return.
    index._core.adopt(header.count, header.next_default_id, a["ids"], a["codes"], a["coarse"],
                      a["coarse_norms"], vectors, mmap)
    return index


def reduce_index(index: Index) -> tuple[Callable[..., Index], tuple[Any, ...]]:
    """What `Index.__reduce__` returns: the constructor arguments and the
    arrays of `IndexCore.state()`, restored by `index_from_state`."""
    return index_from_state, (type(index), index._args, index.keep_vectors, index._core.state())


def index_from_state(cls: type[Index], args: tuple[int, int, int, int, int], keep_vectors: bool,
                     state: dict[str, Any]) -> Index:
    """An index of class `cls` holding a copy of `state` (unpickling)."""
    index = cls._unannounced(*args, keep_vectors=keep_vectors)
    index._core.adopt(len(state["ids"]), state["next_default_id"], state["ids"], state["codes"],
                      state["coarse"], state["coarse_norms"], state["vectors"], False)
    return index
