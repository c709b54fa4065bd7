"""Index files: writing one atomically, and reading one back (copied or
memory-mapped) as its header and section arrays.

Everything here takes arrays, not an index class: each kind of index gives
the fields and arrays it is made of and adopts the arrays it gets back (see
`Index.save` and `Index.load`).  The format is in docs/file-format.md and its
header in file_format.py.
"""

from __future__ import annotations

import errno
import fcntl
import os
import re
import secrets
from collections.abc import Callable
from mmap import ACCESS_READ
from mmap import mmap as map_file
from typing import Any, TypeVar

import numpy as np
import numpy.typing as npt

from . import file_format
from ._index import write_sections
from .file_format import Geometry, Header

StrPath = str | os.PathLike[str]
T = TypeVar("T")
# Random bytes in a temporary file's name (as hex digits).
_TEMPORARY_TOKEN_BYTES = 8


def _parts(section: Any) -> list[memoryview]:
    """A section as views: a list of buffers (written one after another),
    one array, or None for an empty section.  A partitioned index's
    sections are a view a list, taken as they are (a new view of each
    cost a save after edits 0.7% of its time)."""
    if section is None:
        return []
    if isinstance(section, list):
        return [part if isinstance(part, memoryview) else memoryview(part) for part in section]
    return [memoryview(np.ascontiguousarray(section))]


def save(path: StrPath, fields: dict[str, Any], sections: dict[str, Any],
         done_reading: Callable[[], None]) -> None:
    """Write an index of header `fields` to `path` atomically, its sections
    from `sections`: per name a list of buffers, an array, or None.  The
    buffers are written as they are, with no copy; `done_reading()` is
    called once they are in the file, before it is flushed to its disk, so
    that the caller can let the memory behind them change again."""
    if fields["dim"] > file_format.MAX_DIM:
        raise ValueError(f"dim {fields['dim']} is above the largest a file may hold "
                         f"({file_format.MAX_DIM})")
    names = file_format.SECTIONS[file_format.FORMAT_VERSION, fields.get("kind", file_format.FLAT)]
    parts = {name: _parts(sections[name]) for name, _ in names}
    lengths = {name: sum(p.nbytes for p in parts[name]) for name, _ in names}
    # The checksums are summed while the sections are written (see
    # write_sections) and go into the header last.
    header = file_format.new_header(fields, lengths, dict.fromkeys(lengths, 0))

    def write(fd: int) -> None:
        checksums = write_sections(fd, header.header_bytes,
                                   [(s.offset, parts[s.name]) for s in header.sections])
        done_reading()
        _write_at(fd, header.with_checksums(checksums).pack(), 0)

    write_atomically(path, write)


def _write_at(fd: int, data: bytes, offset: int) -> None:
    """pwrite until all of `data` is in the file at `offset`."""
    view = memoryview(data)
    while view:
        done = os.pwrite(fd, view, offset)
        view, offset = view[done:], offset + done


def write_atomically(path: StrPath, write: Callable[[int], None]) -> None:
    """Replace `path` by the file `write(fd)` writes, atomically: a crash
    leaves the old file (if any) whole, and a symbolic link at `path` is
    replaced, not written through.

    The new file is written as a temporary file beside the target, locked
    (flock) while it is written, and renamed over the target.  Temporary
    files of this target that earlier saves left (killed ones) and that no
    live save holds are removed first."""
    path = os.fspath(path)
    # A directory in the way would only show at the rename, after writing.
    if os.path.isdir(path):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    # The temporary file sits beside the target so that the rename stays on
    # one file system; O_EXCL with a random name never reuses another's.
    directory, name = os.path.split(os.path.abspath(path))
    ours = temporary_pattern(re.escape(name))
    try:
        remove_stale_temporaries(directory, ours)
        fd, temporary = _locked_temporary(directory, name)
        try:
            try:
                write(fd)
                os.fsync(fd)
            finally:
                os.close(fd)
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
        if error.errno is None or not (error.filename is None or ours.fullmatch(
                os.path.basename(os.fsdecode(error.filename)))):
            raise
        raise type(error)(error.errno, error.strerror, path) from None
    # The rename is durable only once the directory entry is.
    directory_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(directory_fd)
    finally:
        os.close(directory_fd)


def temporary_pattern(name: str) -> re.Pattern[str]:
    """The names `_locked_temporary` gives the temporary files of the
    targets whose names match the regular expression `name`."""
    return re.compile(rf"\.{name}\.[0-9a-f]{{{2 * _TEMPORARY_TOKEN_BYTES}}}\.tmp")


def _locked_temporary(directory: str, name: str) -> tuple[int, str]:
    """A new temporary file for the target `name`, open for writing and
    locked: its fd and path.  The lock tells a cleaner (another save of the
    same target) that the file is live; it goes with the fd, and with the
    process when it is killed."""
    while True:
        temporary = os.path.join(directory,
                                 f".{name}.{secrets.token_hex(_TEMPORARY_TOKEN_BYTES)}.tmp")
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        try:
            # A cleaner may have locked the file between its creation and
            # this lock, taking it for stale: it then unlinks it, and the
            # lock is granted on a file of no name, which is given up.
            fcntl.flock(fd, fcntl.LOCK_EX)
            if os.fstat(fd).st_nlink > 0:
                return fd, temporary
        except BaseException:
            os.close(fd)
            raise
        os.close(fd)


def remove_stale_temporaries(directory: str, pattern: re.Pattern[str]) -> None:
    """Remove the temporary files of a target (their names match `pattern`)
    in `directory` that no save holds locked: what saves killed while
    writing left."""
    try:
        entries = [e.path for e in os.scandir(directory) if pattern.fullmatch(e.name)]
    except OSError:
        return  # a missing or unreadable directory fails the save itself next
    for entry in entries:
        try:
            fd = os.open(entry, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            continue  # gone meanwhile (another cleaner, or its save renamed it)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            # Still the file that was locked, not one made since under the name.
            if os.path.samestat(os.fstat(fd), os.stat(entry, follow_symlinks=False)):
                os.unlink(entry)
        except OSError:
            pass  # held by a live save (EWOULDBLOCK), or gone meanwhile
        finally:
            os.close(fd)


def constructed(where: str, make: Callable[[], T]) -> T:
    """make(), with a ValueError naming the file: for header arguments the
    constructor refuses, or contents the index refuses to adopt."""
    try:
        return make()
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
        previous_end = header.header_bytes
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


def load(path: StrPath, kind: int, open_index: Callable[[Header], tuple[T, Geometry]], *,
         verify: bool) -> tuple[T, Header, dict[str, npt.NDArray[Any]]]:
    """Read an index file of `kind`: `open_index(header)` makes the empty
    index its header describes and says the sizes of its codes.  Returns that
    index, the header, and arrays over the file's sections (memory-mapped
    read-only: the caller copies or borrows them)."""
    where = os.fspath(path)
    with open(path, "rb") as f:
        file_length = os.fstat(f.fileno()).st_size
        header = file_format.read_header(f.read(file_format.HEADER_BYTES), file_length, where)
        if header.kind != kind:
            owner = file_format.KIND_NAMES[header.kind]
            raise ValueError(f"{where}: a {owner} file, not a {file_format.KIND_NAMES[kind]} "
                             f"one; read it with {owner}.load")
        file_format.check_fields_fit(header, file_length, where)
        index, geometry = open_index(header)
        file_format.check_sizes(header, geometry, file_length, where)
        mapped = map_file(f.fileno(), file_length, access=ACCESS_READ)
    if verify:
        _verify(mapped, header, where)
    return index, header, _section_arrays(mapped, header)
