"""The JSON manifest of a saved `vantorel.dask.ShardedIndex`: the space's
arguments, whether the shards keep their vectors, their metric, their lists (nlist and
train_seed, for shards that are `IVFIndex`es sharing one partition) and, per
shard, its index file (`save`) and vector count.

The manifest is what makes a save whole: a directory holds the index its
manifest names, and a save switches from one index to the next by replacing
the manifest, once, after every new shard file is complete.  So each save
writes its shards under names of their own (a generation token in each
name) and never over the files the current manifest names.
"""

from __future__ import annotations

import contextlib
import fcntl
import json
import os
import re
import secrets
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import Any

from ._arguments import metric
from .persistence import remove_stale_temporaries, temporary_pattern, write_atomically

NAME = "manifest.json"
FORMAT = "vantorel.dask.ShardedIndex"
VERSION = 1


def new_shard_files(count: int) -> tuple[str, ...]:
    """File names for the `count` shards of one save: one random generation
    token shared by all, so that no name is one an earlier save used."""
    generation = secrets.token_hex(8)
    return tuple(f"shard-{i:05d}.{generation}.vantorel" for i in range(count))


# Every name a save gives a shard file, with its generation token or (saves
# before tokens) without.
_SHARD_FILE = r"shard-\d{5}(?:\.[0-9a-f]{16})?\.vantorel"


@contextlib.contextmanager
def saving(directory: str) -> Iterator[None]:
    """Holds `directory` for one save: an exclusive lock on the directory
    itself, so that saves into it take turns, and the shard files (and their
    temporary files) that no manifest names are the leavings of saves killed
    part-way, which no live save is writing.  Where the file system has no
    such locks the save goes on without the lock and leaves strays alone."""
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
        except OSError:
            yield
            return
        remove_strays(directory)
        yield
    finally:
        os.close(fd)


def remove_strays(directory: str) -> None:
    """Deletes the shard files the manifest does not name, and the stale
    temporary files of any shard; the caller holds the directory (`saving`)."""
    named = set(named_files(directory))
    if not named and os.path.exists(os.path.join(directory, NAME)):
        return  # a manifest that cannot be read: its files are not known
    shard = re.compile(_SHARD_FILE)
    remove_files(directory, [e.name for e in os.scandir(directory)
                             if shard.fullmatch(e.name) and e.name not in named])
    remove_stale_temporaries(directory, temporary_pattern(_SHARD_FILE))


def named_files(directory: str) -> tuple[str, ...]:
    """The shard files the manifest in `directory` names; none when it has
    no manifest, or one that cannot be read (its files are then not known
    to be shards, and are left alone)."""
    try:
        return Manifest.read(directory).files
    except (OSError, ValueError):
        return ()


@dataclass(frozen=True)
class Manifest:
    """dim, bits_per_coord, rot_seed, qjl_seed, keep_vectors, the metric,
    and each shard's file and size."""

    space_args: tuple[int, int, int, int]
    keep_vectors: bool
    files: tuple[str, ...]
    sizes: tuple[int, ...]
    # (nlist, train_seed) of partitioned shards; None for flat ones.
    partition: tuple[int, int] | None = None
    metric: str = "l2"
    # The center every flat shard's codes are relative to; None for plain
    # codes (or shards that never held a row).
    center: tuple[float, ...] | None = None

    def write(self, directory: str) -> None:
        """Writes the manifest atomically, in place of the directory's
        current one, once every shard file it names is complete.  Returns
        once it is on its disk, directory entry included."""
        content = {
            "format": FORMAT,
            "version": VERSION,
            "dim": self.space_args[0],
            "bits_per_coord": self.space_args[1],
            "rot_seed": self.space_args[2],
            "qjl_seed": self.space_args[3],
            "keep_vectors": self.keep_vectors,
            "metric": self.metric,
            **({} if self.center is None else {"center": list(self.center)}),
            **({} if self.partition is None else
               {"nlist": self.partition[0], "train_seed": self.partition[1]}),
            "shards": [{"file": f, "count": n} for f, n in zip(self.files, self.sizes)],
        }
        # Atomic and durable once this returns (the directory fsynced too):
        # only then may the caller delete the files the old manifest named.

        def write(fd: int) -> None:
            with open(fd, "w", encoding="utf-8", closefd=False) as out:
                json.dump(content, out, indent=1)
                out.write("\n")

        write_atomically(os.path.join(directory, NAME), write)

    @classmethod
    def read(cls, directory: str) -> Manifest:
        """The manifest in `directory`.

        Raises
        ------
        OSError
            When the manifest cannot be read.
        ValueError
            For a file that is not such a manifest, of another version, or
            naming a shard file outside the directory.
        """
        path = os.path.join(directory, NAME)
        with open(path, encoding="utf-8") as f:
            try:
                content = json.load(f)
            except json.JSONDecodeError as error:
                raise ValueError(f"{path}: not a sharded index manifest ({error})") from None
        if not isinstance(content, dict) or content.get("format") != FORMAT:
            raise ValueError(f"{path}: not a sharded index manifest")
        if content.get("version") != VERSION:
            raise ValueError(f"{path}: unsupported manifest version {content.get('version')!r} "
                             f"(this vantorel reads version {VERSION})")
        try:
            args = tuple(_count(content[k]) for k in ("dim", "bits_per_coord", "rot_seed",
                                                      "qjl_seed"))
            # Absent from manifests written before shards could keep vectors.
            keep_vectors = _flag(content.get("keep_vectors", False))
            # Absent from manifests written before metrics existed.
            metric_name = metric(content.get("metric", "l2"))
            # Absent from manifests written before centers, and for plain codes.
            center = None if "center" not in content else _floats(content["center"])
            # Absent for flat shards.
            partition = (None if "nlist" not in content else
                         (_count(content["nlist"]), _count(content["train_seed"])))
            shards: Sequence[dict[str, Any]] = content["shards"]
            files = tuple(_file_name(s["file"]) for s in shards)
            sizes = tuple(_count(s["count"]) for s in shards)
        except (KeyError, TypeError, ValueError) as error:
            raise ValueError(f"{path}: malformed manifest ({error})") from None
        if not files:
            raise ValueError(f"{path}: malformed manifest (no shards)")
        return cls((args[0], args[1], args[2], args[3]), keep_vectors, files, sizes, partition,
                   metric_name, center)


def remove_files(directory: str, files: Sequence[str]) -> None:
    """Deletes these files of `directory`, those that are there."""
    for name in files:
        _remove(os.path.join(directory, name))


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _count(value: Any) -> int:
    if not isinstance(value, int) or isinstance(value, bool) or value < 0:
        raise ValueError(f"expected a non-negative integer, got {value!r}")
    return value


def _flag(value: Any) -> bool:
    if not isinstance(value, bool):
        raise ValueError(f"expected true or false, got {value!r}")
    return value


def _file_name(value: Any) -> str:
    # Only plain names: a manifest cannot point outside its directory.
    if not isinstance(value, str) or os.path.basename(value) != value or value in ("", ".", ".."):
        raise ValueError(f"expected a file name, got {value!r}")
    return value


def _floats(value: Any) -> tuple[float, ...]:
    if not isinstance(value, list) or not all(isinstance(v, float) for v in value):
        raise ValueError(f"expected a list of numbers, got {value!r}")
    return tuple(value)
