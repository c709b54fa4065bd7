"""The JSON manifest of a saved `vantorel.dask.ShardedIndex`: the space's
arguments, whether the shards keep their vectors, their metric, their lists (nlist and
train_seed, for shards that are `IVFIndex`es sharing one partition) and, per
shard, its index file (`save`) and vector count."""

from __future__ import annotations

import json
import os
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from ._arguments import metric

NAME = "manifest.json"
FORMAT = "vantorel.dask.ShardedIndex"
VERSION = 1


def shard_file(i: int) -> str:
    """File name of shard i inside the directory."""
    return f"shard-{i:05d}.vantorel"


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

    def write(self, directory: str) -> None:
        """Writes the manifest last and atomically: a directory holds one
        only once every shard file it names is complete."""
        content = {
            "format": FORMAT,
            "version": VERSION,
            "dim": self.space_args[0],
            "bits_per_coord": self.space_args[1],
            "rot_seed": self.space_args[2],
            "qjl_seed": self.space_args[3],
            "keep_vectors": self.keep_vectors,
            "metric": self.metric,
            **({} if self.partition is None else
               {"nlist": self.partition[0], "train_seed": self.partition[1]}),
            "shards": [{"file": f, "count": n} for f, n in zip(self.files, self.sizes)],
        }
        path = os.path.join(directory, NAME)
        temporary = f"{path}.{os.getpid()}.tmp"
        with open(temporary, "w", encoding="utf-8") as out:
            json.dump(content, out, indent=1)
            out.write("\n")
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)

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
                   metric_name)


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
