"""Where the shards of a `vantorel.dask.ShardedIndex` live, and how a
function runs on each of them: futures on the workers of a
`distributed.Client`, or plain objects in this process when there is none.
"""

# Dask and distributed are only partly annotated.
# mypy: disable-error-code="no-untyped-call"

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any, TypeVar

import numpy as np
from dask.base import compute
from dask.delayed import Delayed
from dask.sizeof import sizeof

from .index import Index
from .ivf_index import IVFIndex

T = TypeVar("T")
# What a shard is: a flat or a partitioned index.
Shard = Index | IVFIndex


def _index_bytes(index: Shard) -> int:
    # The scheduler weighs moves and memory by this; the default would count
    # only the Python object and make a shard look free to move.
    vector_bytes = 4 * index.dim if index.keep_vectors else 0
    return len(index) * (index.code_size_bytes + 8 + vector_bytes)


sizeof.register(Index, _index_bytes)
sizeof.register(IVFIndex, _index_bytes)


class LocalShards:
    """Shards held in this process (no Dask cluster)."""

    def __init__(self, shards: Sequence[Shard]) -> None:
        self._shards = list(shards)

    def run(self, fn: Callable[..., T], *args: Any, each: Sequence[Any] | None = None) -> list[T]:
        """``fn(shard, each[i], *args)`` (or ``fn(shard, *args)``) for every
        shard, in shard order."""
        # Sequential: each search already runs on all of OpenMP's threads.
        return [fn(shard, *_own(each, i), *args) for i, shard in enumerate(self._shards)]


class ClusterShards:
    """Shards held as futures on the workers of a `distributed.Client`."""

    def __init__(self, client: Any, futures: Sequence[Any]) -> None:
        self._client = client
        self._futures = list(futures)

    def run(self, fn: Callable[..., T], *args: Any, each: Sequence[Any] | None = None) -> list[T]:
        """As `LocalShards.run`, each call on the worker holding its shard
        (`run_pinned`: on another one if that worker leaves)."""
        from distributed import Future

        from ._pinned_run import run_pinned

        client = self._client
        shared: list[Any] = []

        def submit(i: int, worker: str) -> Any:
            # Arrays go to every worker once instead of once per shard, and
            # again when a worker that left took the only copy of one.
            if not shared or any(isinstance(a, Future) and a.status != "finished"
                                 for a in shared):
                shared[:] = [client.scatter(a, broadcast=True, hash=False)
                             if isinstance(a, np.ndarray) else a for a in args]
            return client.submit(fn, self._futures[i], *_own(each, i), *shared,
                                 workers=[worker], allow_other_workers=False, pure=False)

        results: list[T] = run_pinned(client, self._futures, submit)
        return results


Shards = LocalShards | ClusterShards


def _own(each: Sequence[Any] | None, i: int) -> tuple[Any, ...]:
    return () if each is None else (each[i],)


def current_client() -> Any | None:
    """The client `distributed.get_client` finds (the default one, or the
    one of an ``as_current`` block), or None without one."""
    try:
        from distributed import get_client
    except ImportError:
        return None
    try:
        return get_client()
    except ValueError:
        return None


def settle(client: Any, futures: Sequence[Any]) -> ClusterShards:
    """Waits for shard-making futures; raises the first one's exception
    (releasing them all), else keeps them where they are."""
    from distributed import wait

    wait(futures)
    failed = [future for future in futures if future.status == "error"]
    if failed:
        try:
            failed[0].result()
        finally:
            client.cancel(futures)
    return ClusterShards(client, futures)


def place_tasks(tasks: Sequence[Delayed]) -> Shards:
    """Runs shard-making tasks: on the current client's cluster, each where
    its input lies, keeping the results there; else on local threads."""
    client = current_client()
    if client is None:
        return LocalShards(compute(*tasks, scheduler="threads"))
    return settle(client, client.compute(list(tasks)))


def place_calls(fn: Callable[..., Shard], arguments: Sequence[tuple[Any, ...]]) -> Shards:
    """One shard per ``fn(*arguments[i])``: spread over the current client's
    workers in turn, else called here."""
    client = current_client()
    if client is None:
        return LocalShards([fn(*a) for a in arguments])
    workers = sorted(client.nthreads())
    if not workers:
        raise ValueError("the Dask cluster has no workers")
    # A preference, not a pin: a shard whose worker is lost is made again
    # (its file read again) on another one.
    futures = [client.submit(fn, *a, workers=[workers[i % len(workers)]],
                             allow_other_workers=True, pure=False)
               for i, a in enumerate(arguments)]
    return settle(client, futures)
