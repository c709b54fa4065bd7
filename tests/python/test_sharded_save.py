"""ShardedIndex.save over an earlier save: the directory holds the earlier
index, whole and unchanged, until the new one is complete, whatever stops
the save between its shards; after a save only its own shard files remain."""

import errno
import json
import signal
import textwrap

import numpy as np
import pytest

da = pytest.importorskip("dask.array", reason="the vantorel[dask] extra is not installed")

import vantorel.dask  # noqa: E402
from vantorel.dask import ShardedIndex, build_index  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::vantorel.PaddingWarning")

DIM = 32
# Shard files grow with their rows: a file size limit between the first
# shard's size and the second's stops a save at its second shard.
ROW_CHUNKS = (40, 160, 60, 100)
K = 5


def rows(seed):
    return np.random.default_rng(seed).standard_normal((sum(ROW_CHUNKS), DIM), dtype=np.float32)


def sharded(seed):
    return build_index(da.from_array(rows(seed), chunks=(ROW_CHUNKS, -1)), keep_vectors=True)


QUERIES = np.random.default_rng(99).standard_normal((8, DIM), dtype=np.float32)
# The child's copy of the helpers above, for the saves a child makes.
CHILD_PRELUDE = textwrap.dedent(f"""
    import os, resource, signal, warnings
    import numpy as np
    import dask.array as da
    import vantorel, vantorel.dask
    warnings.simplefilter("ignore", vantorel.PaddingWarning)
    x = np.random.default_rng(2).standard_normal(({sum(ROW_CHUNKS)}, {DIM}), dtype=np.float32)
    new = vantorel.dask.build_index(da.from_array(x, chunks=({ROW_CHUNKS}, -1)),
                                    keep_vectors=True)
""")


def results(index):
    return index.search(QUERIES, K, refine=True)


def named_files(directory):
    return [s["file"] for s in json.loads((directory / "manifest.json").read_text())["shards"]]


def contents(directory):
    return {path.name: path.read_bytes() for path in directory.iterdir()}


@pytest.fixture(scope="module")
def earlier():
    index = sharded(1)
    return index, results(index)


@pytest.fixture
def saved(earlier, tmp_path):
    """A directory holding the earlier index, and its files' bytes."""
    directory = tmp_path / "index"
    earlier[0].save(directory)
    return directory, contents(directory)


def assert_loads_as(directory, expected):
    got = results(ShardedIndex.load(directory))
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_array_equal(got[1], expected[1])


def in_plain_names(directory):
    """Renames the shard files as saves of earlier versions named them."""
    manifest = json.loads((directory / "manifest.json").read_text())
    for i, shard in enumerate(manifest["shards"]):
        plain = f"shard-{i:05d}.vantorel"
        (directory / shard["file"]).rename(directory / plain)
        shard["file"] = plain
    (directory / "manifest.json").write_text(json.dumps(manifest))


@pytest.mark.parametrize("layout", ["generation names", "plain names"])
def test_save_over_an_earlier_save_leaves_only_its_own_files(saved, earlier, layout):
    directory, _ = saved
    if layout == "plain names":
        in_plain_names(directory)
        assert_loads_as(directory, earlier[1])
    stray = directory / "notes.txt"  # not the index's: left alone
    stray.write_text("mine")
    new = sharded(2)
    new.save(directory)
    files = named_files(directory)
    assert len(set(files)) == len(ROW_CHUNKS)
    assert sorted(p.name for p in directory.iterdir()) == sorted(
        ["manifest.json", "notes.txt", *files])
    assert_loads_as(directory, results(new))


def fail_at_shard(n, error):
    """A shard writer that writes shards 0 .. n-1 and raises at shard n."""
    write = vantorel.dask._save_shard
    written = []

    def save_shard(index, path):
        if len(written) == n:
            raise error
        write(index, path)
        written.append(path)

    return save_shard


def test_error_between_shards_keeps_the_earlier_index_and_removes_the_new_files(
        saved, earlier, monkeypatch):
    directory, before = saved
    full = OSError(errno.ENOSPC, "No space left on device")
    monkeypatch.setattr(vantorel.dask, "_save_shard", fail_at_shard(2, full))
    with pytest.raises(OSError, match="No space left"):
        sharded(2).save(directory)
    assert contents(directory) == before
    assert_loads_as(directory, earlier[1])


def test_failed_manifest_write_keeps_the_earlier_index(saved, earlier, monkeypatch):
    directory, before = saved

    def full_disk(*args, **kwargs):
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(vantorel._shard_manifest.json, "dump", full_disk)
    with pytest.raises(OSError, match="No space left"):
        sharded(2).save(directory)
    assert contents(directory) == before
    assert_loads_as(directory, earlier[1])


# Each stops a save in a child process after its first shard or two.
CHILD_FAULTS = {
    "file size limit": ("""
        # Between the first shard's file size and the second's; the limit
        # makes writes beyond it fail (EFBIG) rather than kill the process.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        limit = os.path.getsize(os.path.join(directory, first_shard)) + 4096
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        try:
            new.save(directory)
        except OSError as error:
            print(error.errno)
        """, lambda child: int(child.stdout) == errno.EFBIG),
    "killed after two shards": ("""
        write, written = vantorel.dask._save_shard, []
        def save_then_die(index, path):
            write(index, path)
            written.append(path)
            if len(written) == 2:
                os.kill(os.getpid(), signal.SIGKILL)
        vantorel.dask._save_shard = save_then_die
        new.save(directory)
        """, lambda child: child.returncode == -signal.SIGKILL),
}


@pytest.mark.parametrize("fault", CHILD_FAULTS)
def test_save_stopped_in_a_child_keeps_the_earlier_index(saved, earlier, run_child, fault):
    directory, before = saved
    source, stopped_as_expected = CHILD_FAULTS[fault]
    child = run_child(CHILD_PRELUDE + f"directory = {str(directory)!r}\n"
                      f"first_shard = {named_files(directory)[0]!r}\n"
                      + textwrap.dedent(source), timeout=120)
    assert stopped_as_expected(child), child.stderr.decode()
    after = contents(directory)
    assert {name: after[name] for name in before} == before
    assert_loads_as(directory, earlier[1])
    # What a killed save wrote is named by no manifest: a later save does
    # not read it, and deletes it (and a killed shard write's temporary
    # file) before it writes, leaving files that are not the index's alone.
    if fault == "killed after two shards":
        assert len(set(after) - set(before)) == 2
    (directory / f".{named_files(directory)[0]}.{'0' * 16}.tmp").write_bytes(b"partial")
    (directory / "notes.txt").write_text("the user's")
    new = sharded(2)
    new.save(directory)
    assert set(p.name for p in directory.iterdir()) == {"manifest.json", "notes.txt",
                                                         *named_files(directory)}
    assert_loads_as(directory, results(new))
