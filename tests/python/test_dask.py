"""vantorel.dask: shards built and searched on a two-process cluster (and on
the local scheduler) give what one Index holding the same rows gives."""

import concurrent.futures
import contextlib
import json
import os
import re
import signal
import threading
import time
import warnings

import numpy as np
import pytest

da = pytest.importorskip("dask.array", reason="the vantorel[dask] extra is not installed")
distributed = pytest.importorskip("distributed",
                                  reason="the vantorel[dask] extra is not installed")

import dask  # noqa: E402

import vantorel  # noqa: E402
import vantorel._pinned_run  # noqa: E402
from vantorel._top_k import merge_top_k  # noqa: E402
from vantorel.dask import ShardedIndex, build_index  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::vantorel.PaddingWarning")

DIM = 48  # padded inside every shard: each worker rebuilds the space itself
ROW_CHUNKS = (70, 130, 45, 95)
COLUMN_CHUNKS = (32, 16)  # joined into whole rows by build_index
ROWS = sum(ROW_CHUNKS)
# Row 10 (first chunk) repeats as row 250 (last chunk): equal distances in
# two shards, which the merge must order by id.
DUPLICATE = (10, 250)
K = 10


@pytest.fixture(scope="module")
def client():
    # ":0": any free port, where the default 8787 may be another cluster's.
    cluster = distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                       dashboard_address=":0")
    # Not the default client: tests choose it with `as_current`, so the
    # others see no client and take the local scheduler.
    client = distributed.Client(cluster, set_as_default=False)
    yield client
    client.close()
    cluster.close()


@pytest.fixture(params=["cluster", "local"])
def scheduler(request):
    """Context in which build_index and search run: the cluster or none."""
    if request.param == "cluster":
        return request.getfixturevalue("client").as_current
    return contextlib.nullcontext


@pytest.fixture(scope="module")
def base():
    x = np.random.default_rng(7).standard_normal((ROWS, DIM), dtype=np.float32)
    x[DUPLICATE[1]] = x[DUPLICATE[0]]
    return x


@pytest.fixture(scope="module")
def queries(base):
    q = np.random.default_rng(8).standard_normal((6, DIM), dtype=np.float32)
    q[0] = base[DUPLICATE[0]] + 0.01  # both copies in its top k
    return q


def dask_rows(x):
    return da.from_array(x, chunks=(ROW_CHUNKS, COLUMN_CHUNKS))


def explicit_ids():
    # Descending, so that the duplicate's later row has the smaller id.
    return np.arange(5 * ROWS, 0, -5, dtype=np.int64)


IDS = {
    "default": lambda: None,
    "numpy": explicit_ids,
    "dask": lambda: da.from_array(explicit_ids(), chunks=100),  # chunks unlike X's
}


def one_index(x, ids, center):
    index = vantorel.Index(DIM, center=center)
    index.add(x, None if ids is None else np.asarray(ids))
    return index


def assert_same_result(got, expected):
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_array_equal(got[1], expected[1])


@pytest.mark.parametrize("ids_kind", IDS)
@pytest.mark.parametrize("k", [K, ROWS + 7])  # beyond every shard and the total: padding
def test_exact_search_equals_one_index(scheduler, base, queries, ids_kind, k):
    ids = IDS[ids_kind]()
    with scheduler():
        sharded = build_index(dask_rows(base), ids=ids)
        got = sharded.search(queries, k, candidates=max(k, ROWS))
    assert len(sharded) == ROWS and sharded.shard_sizes == list(ROW_CHUNKS)
    # One center for every shard: the mean of all rows, in float64.
    np.testing.assert_allclose(sharded.center, base.astype(np.float64).mean(axis=0), rtol=1e-6)
    expected = one_index(base, None if ids is None else explicit_ids(), sharded.center).search(
        queries, k, candidates=max(k, ROWS))
    assert_same_result(got, expected)
    top_two = set(got[1][0, :2])
    stored_ids = np.arange(ROWS) if ids is None else explicit_ids()
    assert top_two == {stored_ids[DUPLICATE[0]], stored_ids[DUPLICATE[1]]}


NLIST = 6


def test_partitioned_shards_share_one_partition_and_equal_one_index_exactly(
        scheduler, base, queries, tmp_path):
    with scheduler():
        sharded = build_index(dask_rows(base), nlist=NLIST, train_seed=3)
        exact = sharded.search(queries, K, candidates=ROWS, nprobe=NLIST)
        probed = sharded.search(queries, K, nprobe=2)
        sharded.save(tmp_path / "ivf")
        loaded = ShardedIndex.load(tmp_path / "ivf")
        again = loaded.search(queries, K, nprobe=2)
    assert sharded.nlist == loaded.nlist == NLIST
    assert sharded.center is None  # the lists hold residual codes, centred per list
    assert_same_result(again, probed)
    # Every shard assigned its rows to the one set of centroids: built
    # locally from them, each shard searches as the cluster's did, and one
    # index of all the rows on them finds what the shards find together.
    centroids = sharded._empty.centroids
    whole = vantorel.IVFIndex(DIM, NLIST, train_seed=3)
    whole._use_centroids(centroids)
    whole.add(base, ids=np.arange(ROWS))
    assert_same_result(exact, whole.search(queries, K, candidates=ROWS, nprobe=NLIST))
    bounds = np.cumsum((0,) + ROW_CHUNKS)
    parts = []
    for a, b in zip(bounds[:-1], bounds[1:]):
        shard = vantorel.IVFIndex(DIM, NLIST, train_seed=3)
        shard._use_centroids(centroids)
        shard.add(base[a:b], ids=np.arange(a, b))
        parts.append(shard.search(queries, K, nprobe=2))
    assert_same_result(probed, merge_top_k(parts, ROW_CHUNKS, K))


def test_nprobe_on_flat_shards_and_too_few_rows_to_train_are_refused(base, queries):
    flat = build_index(dask_rows(base))
    with pytest.raises(ValueError, match="nprobe: the shards are flat indexes"):
        flat.search(queries, K, nprobe=2)
    with pytest.raises(ValueError, match="cannot train"):
        build_index(da.from_array(base[:4], chunks=2), nlist=NLIST)
    bad = base.copy()
    bad[200, 3] = np.nan
    with pytest.raises(ValueError, match="row 200 holds NaN"):
        build_index(dask_rows(bad), nlist=NLIST, train_seed=1)


def test_default_search_equals_merged_searches_of_local_shards(client, base, queries):
    with client.as_current():
        sharded = build_index(dask_rows(base))
        got = sharded.search(queries, K)
        single_query = sharded.search(queries[3], K)
    bounds = np.cumsum((0,) + ROW_CHUNKS)
    parts = [one_index(base[a:b], np.arange(a, b), sharded.center).search(queries, K)
             for a, b in zip(bounds[:-1], bounds[1:])]
    assert_same_result(got, merge_top_k(parts, ROW_CHUNKS, K))
    assert_same_result(single_query, (got[0][3], got[1][3]))


def holders(client, futures):
    return {worker for workers in client.who_has(futures).values() for worker in workers}


def test_chunks_moved_between_worker_processes(client, base, queries):
    # Blocks that arrive from another process are often unaligned, with
    # buffer format "=f"; every shard here is built from such a block.
    first, second = sorted(client.nthreads())
    with client.as_current():
        with dask.annotate(workers=[first], allow_other_workers=False):
            X = client.persist(dask_rows(base))
        distributed.wait(X)
        assert holders(client, distributed.futures_of(X)) == {first}
        with dask.annotate(workers=[second], allow_other_workers=False):
            sharded = build_index(X)
        assert holders(client, sharded._shards._futures) == {second}
        got = sharded.search(queries, K, candidates=ROWS)
    assert_same_result(got, one_index(base, None, sharded.center).search(queries, K, candidates=ROWS))


@pytest.mark.parametrize(
    "parts, sizes, k, expected",
    [
        # A stored id -1 and a stored +inf distance rank before padding.
        ([([1.0, np.inf, np.inf], [5, 9, -1]), ([0.5, np.inf, np.inf], [-1, -1, -1])],
         [2, 1], 3, ([0.5, 1.0, np.inf], [-1, 5, 9])),
        # Ties across parts go to the smaller id.
        ([([2.0, 3.0], [8, 1]), ([2.0, 2.0], [4, 6])], [2, 2], 3,
         ([2.0, 2.0, 2.0], [4, 6, 8])),
    ],
)
def test_merge_top_k_orders_like_one_search(parts, sizes, k, expected):
    rows = [(np.array([d], np.float32), np.array([i], np.int64)) for d, i in parts]
    D, I = merge_top_k(rows, sizes, k)
    np.testing.assert_array_equal(D[0], np.array(expected[0], np.float32))
    np.testing.assert_array_equal(I[0], expected[1])


def with_nan_row(x):
    bad = x.copy()
    bad[230, 3] = np.nan  # row 30 of the third chunk
    return bad


@pytest.mark.parametrize(
    "make_X, ids, error, match",
    [
        (lambda x: x, None, TypeError, "dask.array.Array"),
        (lambda x: da.from_array(x[:, 0]), None, ValueError, "2 dimensions"),
        (lambda x: dask_rows(x.astype(np.int32)), None, ValueError, "floating-point"),
        (lambda x: da.from_array(x[:, :0], chunks=(ROW_CHUNKS, -1)), None, ValueError,
         "dim: must be between 1"),
        (dask_rows, np.arange(ROWS - 1), ValueError, f"expected {ROWS} ids"),
        (dask_rows, np.arange(ROWS) % 100, ValueError, "distinct"),
        (dask_rows, np.zeros(ROWS), ValueError, "integers"),
        (dask_rows, np.arange(ROWS) - 150, ValueError, "ids: negative id -150 at row 0 "),
        (dask_rows, np.where(np.arange(ROWS) == 260, -7, np.arange(ROWS)), ValueError,
         "ids: negative id -7 at row 260 "),
        (lambda x: dask_rows(with_nan_row(x)), None, ValueError,
         "X: row 230 holds NaN or infinity"),
    ],
    ids=["numpy X", "1-D", "int dtype", "no columns", "short ids",
         "ids repeated across chunks", "float ids", "negative ids", "negative id in a later chunk",
         "NaN row"],
)
def test_build_refuses_bad_input(scheduler, base, make_X, ids, error, match):
    with scheduler(), pytest.raises(error, match=match):
        build_index(make_X(base), ids=ids)


def test_padding_warning_points_at_the_caller(scheduler, base):
    with scheduler(), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        build_index(dask_rows(base))
    assert [(w.category, w.filename) for w in caught] == [(vantorel.PaddingWarning, __file__)]


@pytest.fixture(scope="module")
def local_sharded(base):
    return build_index(dask_rows(base))


BAD_SEARCHES = {
    "k zero": (lambda q: (q, 0), {}, ValueError, "k: must be at least 1, got 0"),
    "k float": (lambda q: (q, 2.5), {}, TypeError, "k: expected an integer, got float"),
    "candidates below k": (lambda q: (q, K), {"candidates": K - 1}, ValueError,
                           f"candidates: must be at least k ({K}), got {K - 1}"),
    "NaN query": (lambda q: (np.where(np.arange(len(q))[:, None] == 4, np.nan, q), K), {},
                  ValueError, "queries: row 4 holds NaN or infinity"),
    "wrong dim": (lambda q: (q[:, 1:], K), {}, ValueError,
                  f"queries: expected shape (m, {DIM}) or ({DIM},), got (6, {DIM - 1})"),
    "refine without vectors": (lambda q: (q, K), {"refine": True}, ValueError,
                               "refine: the index keeps no vectors"),
    "refine not a bool": (lambda q: (q, K), {"refine": "no"}, TypeError,
                          "refine: expected True or False, got str"),
}


@pytest.mark.parametrize("case", BAD_SEARCHES)
def test_bad_search_is_refused_before_any_shard_is_asked(local_sharded, queries, monkeypatch,
                                                         case):
    # On a cluster every asked shard's worker logs the failure before the
    # error arrives; the checks here ask none.
    def ask_shards(*args, **kwargs):
        raise AssertionError("the shards were asked")

    make_args, options, error, message = BAD_SEARCHES[case]
    monkeypatch.setattr(local_sharded._shards, "run", ask_shards)
    with pytest.raises(error, match=re.escape(message)):
        local_sharded.search(*make_args(queries), **options)


def test_refine_equals_one_index_keeping_vectors(scheduler, base, queries, tmp_path):
    one = vantorel.Index(DIM, keep_vectors=True)
    one.add(base)
    expected = one.search(queries, K, candidates=ROWS, refine=True)
    with scheduler():
        sharded = build_index(dask_rows(base), keep_vectors=True)
        assert sharded.keep_vectors
        assert_same_result(sharded.search(queries, K, candidates=ROWS, refine=True), expected)
        sharded.save(tmp_path)
        loaded = ShardedIndex.load(tmp_path)
        assert loaded.keep_vectors
        assert_same_result(loaded.search(queries, K, candidates=ROWS, refine=True), expected)


@pytest.fixture(scope="module")
def saved(client, base, tmp_path_factory):
    """A directory holding a sharded index built on the cluster, with
    explicit ids, and that index's exact and default results."""
    directory = tmp_path_factory.mktemp("sharded")
    with client.as_current():
        sharded = build_index(dask_rows(base), ids=explicit_ids())
        sharded.save(directory)
        results = [sharded.search(queries_for_files(), K, c) for c in (ROWS, None)]
    return directory, results, sharded.center


def queries_for_files():
    return np.random.default_rng(9).standard_normal((4, DIM), dtype=np.float32)


@pytest.mark.parametrize("mmap", [False, True])
def test_save_then_load_searches_the_same(scheduler, saved, mmap):
    directory, results, center = saved
    files = shard_files(directory)
    assert [re.fullmatch(r"shard-(\d{5})\.[0-9a-f]{16}\.vantorel", f)[1] for f in files] == [
        f"{i:05d}" for i in range(len(ROW_CHUNKS))]
    assert sorted(p.name for p in directory.iterdir()) == sorted(["manifest.json", *files])
    with scheduler():
        loaded = ShardedIndex.load(directory, mmap=mmap)
        assert loaded.shard_sizes == list(ROW_CHUNKS) and loaded.dim == DIM
        np.testing.assert_array_equal(loaded.center, center)
        for candidates, expected in zip((ROWS, None), results):
            assert_same_result(loaded.search(queries_for_files(), K, candidates), expected)


def shard_files(directory):
    return [s["file"] for s in json.loads((directory / "manifest.json").read_text())["shards"]]


def damage_shard(directory):
    shard = directory / shard_files(directory)[2]
    data = bytearray(shard.read_bytes())
    data[len(data) // 2] ^= 0xFF  # among the codes
    shard.write_bytes(bytes(data))


def swap_shard_files(directory):
    manifest = directory / "manifest.json"
    first, second = shard_files(directory)[:2]
    manifest.write_text(manifest.read_text().replace(first, second, 1))


def edit_manifest(change):
    def edit(directory):
        manifest = directory / "manifest.json"
        content = json.loads(manifest.read_text())
        change(content)
        manifest.write_text(json.dumps(content))
    return edit


def copy_of(saved, tmp_path):
    directory = tmp_path / "copy"
    directory.mkdir()
    for path in saved[0].iterdir():
        (directory / path.name).write_bytes(path.read_bytes())
    return directory


@pytest.mark.parametrize(
    "damage, match",
    [
        (damage_shard, "damaged"),
        (swap_shard_files, "the manifest says"),
        (edit_manifest(lambda c: c.update(keep_vectors=True)), "keep_vectors=False; the manifest "
                                                               "says .* keep_vectors=True"),
        (edit_manifest(lambda c: c.update(keep_vectors="yes")), "malformed manifest"),
        (edit_manifest(lambda c: c.update(metric="ip")), "metric 'l2', .*; the manifest says "
                                                         ".* metric 'ip'"),
        (edit_manifest(lambda c: c.update(metric="manhattan")), "malformed manifest"),
        (edit_manifest(lambda c: c.update(dim=0)), "manifest.json: dim: must be between 1"),
        (edit_manifest(lambda c: c.update(center=[0.5] * DIM)), "another center than the "
                                                                "manifest's"),
        (edit_manifest(lambda c: c.update(center="mean")), "malformed manifest"),
        (lambda d: (d / "manifest.json").write_text("{}"), "not a sharded index manifest"),
    ],
    ids=["shard checksum", "shard of another size", "shards without vectors", "keep_vectors",
         "metric of other shards", "unknown metric",
         "dim", "center of other shards", "center not numbers", "manifest"],
)
def test_load_refuses_damaged_directory(scheduler, saved, tmp_path, damage, match):
    directory = copy_of(saved, tmp_path)
    damage(directory)
    with scheduler(), pytest.raises(ValueError, match=match):
        ShardedIndex.load(directory)


def test_manifest_written_before_keep_vectors_loads(saved, tmp_path):
    directory = copy_of(saved, tmp_path)
    edit_manifest(lambda c: c.pop("keep_vectors"))(directory)
    loaded = ShardedIndex.load(directory)
    assert not loaded.keep_vectors
    assert_same_result(loaded.search(queries_for_files(), K, ROWS), saved[1][0])


@pytest.mark.parametrize("flags, message", [({"mmap": "no"}, "mmap: expected True or False"),
                                            ({"verify": 1}, "verify: expected True or False")])
def test_load_flags_are_checked_before_any_shard_loads(saved, flags, message):
    with pytest.raises(TypeError, match=message):
        ShardedIndex.load(saved[0], **flags)


# Longer than any search here: a worker running it searches nothing else.
BLOCKING_SECONDS = 120
# A search that loses a worker ends well within this, or it hangs.
LOST_WORKER_BOUND_SECONDS = 90


@contextlib.contextmanager
def worker_killed_mid_search(client, worker):
    """Keeps `worker` busy, so that the search tasks pinned to it wait there,
    and kills its process once the block's search has been asked; the
    cluster's nanny starts a new worker in its place."""
    pid = client.run(os.getpid)[worker]
    busy = client.submit(time.sleep, BLOCKING_SECONDS, workers=[worker],
                         allow_other_workers=False, pure=False)

    def running(dask_worker):
        return busy.key in {task.key for task in dask_worker.state.executing}

    while not client.run(running, workers=[worker])[worker]:
        time.sleep(0.05)
    killer = threading.Timer(1.0, os.kill, (pid, signal.SIGKILL))
    killer.start()
    try:
        yield
    finally:
        killer.join()
        client.cancel(busy)
        client.wait_for_workers(2, timeout=60)


def search_within_bound(sharded, queries):
    """sharded.search's result or error; fails when it hangs (on a daemon
    thread, which a hung search does not keep from exiting)."""
    outcome = concurrent.futures.Future()

    def search():
        try:
            outcome.set_result(sharded.search(queries, K, ROWS))
        except BaseException as error:
            outcome.set_exception(error)

    threading.Thread(target=search, daemon=True).start()
    try:
        return outcome.result(timeout=LOST_WORKER_BOUND_SECONDS)
    except concurrent.futures.TimeoutError:
        pytest.fail(f"the search hangs: no result within {LOST_WORKER_BOUND_SECONDS} s")


@pytest.mark.parametrize("made_by", ["build_index", "load"])
def test_search_that_loses_a_worker_ends_with_the_shards_rebuilt(client, base, queries,
                                                                 tmp_path, made_by):
    with client.as_current():
        sharded = build_index(dask_rows(base))
        if made_by == "load":
            sharded.save(tmp_path)
            sharded = ShardedIndex.load(tmp_path)
        expected = sharded.search(queries, K, ROWS)
        lost = next(iter(client.who_has(sharded._shards._futures).values()))[0]
        with worker_killed_mid_search(client, lost):
            got = search_within_bound(sharded, queries)
    assert lost not in client.nthreads()
    assert_same_result(got, expected)


def test_search_that_loses_a_shard_for_good_names_the_worker(client, base, queries,
                                                             monkeypatch):
    monkeypatch.setattr(vantorel._pinned_run, "RECOVERY_SECONDS", 2.0)
    lost = sorted(client.nthreads())[0]
    with client.as_current():
        # Shards that may be made only on that worker cannot be made again.
        # (Rows of their own: shards of other tests' rows have the same keys,
        # made without this restriction.)
        with dask.annotate(workers=[lost], allow_other_workers=False):
            sharded = build_index(dask_rows(base + 1))
        with worker_killed_mid_search(client, lost), pytest.raises(
                RuntimeError, match=f"worker {re.escape(lost)} left the cluster while it held "
                                    f"shard 0, .* retry once the cluster has recovered"):
            search_within_bound(sharded, queries)
        client.cancel(sharded._shards._futures)


@pytest.mark.parametrize("center", ["cosine_mean", "given", None])
def test_every_flat_shard_shares_one_center(base, queries, center):
    # The mean of all rows (of the unit rows under "cosine"), a given
    # center, or plain codes: one index with that center finds the same.
    metric = "cosine" if center == "cosine_mean" else "l2"
    given = np.linspace(-0.5, 0.5, DIM).astype(np.float32)
    argument = given if center == "given" else None if center is None else "mean"
    sharded = build_index(dask_rows(base), metric=metric, center=argument)
    if center == "cosine_mean":
        unit = base.astype(np.float64) / np.linalg.norm(base.astype(np.float64), axis=1,
                                                        keepdims=True)
        np.testing.assert_allclose(sharded.center, unit.mean(axis=0), rtol=1e-5, atol=1e-7)
    else:
        np.testing.assert_array_equal(sharded.center, argument)
    one = vantorel.Index(DIM, metric=metric, center=sharded.center)
    one.add(base)
    assert_same_result(sharded.search(queries, K, candidates=ROWS),
                       one.search(queries, K, candidates=ROWS))
    with pytest.raises(ValueError, match="center: partitioned shards"):
        build_index(dask_rows(base), nlist=NLIST, center=given)
