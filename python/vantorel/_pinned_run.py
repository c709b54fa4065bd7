"""Running one task per shard on the worker that holds the shard, and
carrying on when a worker leaves the cluster meanwhile.

Each task is pinned to its shard's worker (a task stolen by another worker
would copy the shard there).  A task pinned to a worker that is gone would
wait for it forever, so a run watches the workers: when one leaves, its
tasks are cancelled and submitted again where their shards are now, as are
tasks the scheduler dropped (it drops those whose inputs, such as queries
scattered to the workers, left with a worker).  The scheduler rebuilds a shard that left with its worker, as the client still
holds the shard's future: from the task that made it (a built shard encodes
its chunk again, a loaded one reads its file again) on a remaining worker.
A shard that cannot be rebuilt fails the run with an error naming the lost
worker.
"""

# Dask and distributed are only partly annotated.
# mypy: disable-error-code="no-untyped-call"

from __future__ import annotations

import time
from concurrent.futures import CancelledError
from collections.abc import Callable, Iterable, Sequence
from typing import Any

from distributed import wait

# How often a run that has not finished yet looks for workers that left.
LOSS_CHECK_SECONDS = 1.0
# How long a shard that left with its worker may take to be rebuilt on
# another one before the run gives up on it.
RECOVERY_SECONDS = 60.0
RECOVERY_POLL_SECONDS = 0.1

Submit = Callable[[int, str], Any]


def run_pinned(client: Any, shards: Sequence[Any], submit: Submit) -> list[Any]:
    """Results of ``submit(i, worker)``, the future of shard i's task run on
    `worker`, in shard order.  Returns or raises once every task has ended,
    so that no task of a failed run is still at work; raises the failure of
    the first shard that failed."""
    tasks: dict[int, tuple[Any, str]] = {}  # shard -> its running task and worker
    failures: dict[int, BaseException] = {}
    results: dict[int, Any] = {}
    _start(client, shards, range(len(shards)), {}, submit, tasks, failures)
    while tasks:
        # wait() takes the current client; the caller's may be another.
        # It raises for dropped tasks, which are found below.
        try:
            with client.as_current():
                wait([task for task, _ in tasks.values()], timeout=LOSS_CHECK_SECONDS)
        except (TimeoutError, CancelledError):
            pass
        redo = {i: worker for i, (task, worker) in tasks.items() if task.cancelled()}
        for i, (task, _) in list(tasks.items()):
            if task.status == "error":
                failures[i] = task.exception().with_traceback(task.traceback())
                del tasks[i]
            elif task.status == "finished":
                try:
                    results[i] = task.result(timeout=LOSS_CHECK_SECONDS)
                    del tasks[i]
                except TimeoutError:
                    pass  # its result left with its worker: found below
        if tasks:
            live = set(client.nthreads())
            redo.update({i: worker for i, (_, worker) in tasks.items() if worker not in live})
        if redo:
            client.cancel([tasks.pop(i)[0] for i in redo])
            _start(client, shards, redo, redo, submit, tasks, failures)
    if failures:
        raise failures[min(failures)]
    return [results[i] for i in range(len(shards))]


def _start(client: Any, shards: Sequence[Any], indices: Iterable[int], lost: dict[int, str],
           submit: Submit, tasks: dict[int, tuple[Any, str]],
           failures: dict[int, BaseException]) -> None:
    """Submits the tasks of these shards, each on a live worker holding its
    shard, waiting for shards being rebuilt; `lost` names the worker each
    shard's last task was on."""
    waiting = set(indices)
    deadline = time.monotonic() + RECOVERY_SECONDS
    while True:
        live = set(client.nthreads())
        holders = client.who_has([shards[i] for i in waiting])
        for i in sorted(waiting):
            on = sorted(live.intersection(holders.get(shards[i].key, ())))
            if on:
                tasks[i] = (submit(i, on[0]), on[0])
            elif shards[i].status in ("error", "cancelled") or time.monotonic() > deadline:
                failures[i] = _unrecoverable(i, shards[i], lost.get(i))
            else:
                continue
            waiting.discard(i)
        if not waiting:
            return
        time.sleep(RECOVERY_POLL_SECONDS)


def _unrecoverable(i: int, shard: Any, worker: str | None) -> RuntimeError:
    where = (f"worker {worker} left the cluster while it held shard {i}" if worker is not None
             else f"shard {i} is on no worker of the cluster")
    if shard.status == "error":
        why = f"rebuilding the shard failed ({shard.exception()!r})"
    elif shard.status == "cancelled":
        why = "the scheduler no longer has the task that made it"
    else:
        why = f"the shard was not rebuilt on another worker within {RECOVERY_SECONDS:g} s"
    return RuntimeError(f"{where}, and {why}; retry once the cluster has recovered")
