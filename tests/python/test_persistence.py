"""Index files (save, load copied or memory-mapped, damaged files, the
atomic write) and pickling."""

import copy
import dataclasses
import fcntl
import os
import pickle
import signal
import subprocess
import sys
import warnings

import numpy as np
import pytest
import xxhash
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vantorel
from reliability_support import SANITIZED
from vantorel import file_format
from vantorel._index import write_sections

# dim 40 is padded to 64 inside the index: the padded layout is what is stored.
DIM = 40
pytestmark = pytest.mark.filterwarnings("ignore::vantorel.PaddingWarning")


def build(bits=4, keep_vectors=False, n=100, removed=(), seed=0, first_id=None, metric="l2",
          center="mean"):
    """An index with seeds other than the defaults, which a file must carry;
    ids from `first_id` on, or the default ids."""
    rng = np.random.default_rng(seed)
    index = vantorel.Index(DIM, bits, rot_seed=7, qjl_seed=11, keep_vectors=keep_vectors,
                           metric=metric, center=center)
    if n:
        ids = None if first_id is None else np.arange(first_id, first_id + n)
        index.add(rng.standard_normal((n, DIM), dtype=np.float32), ids)
    index.remove(np.asarray(removed, np.int64))
    return index


QUERIES = np.random.default_rng(99).standard_normal((7, DIM), dtype=np.float32)


def build_ivf(keep_vectors=False, n=100, removed=()):
    """A partitioned index with lists of several sizes, as build()."""
    index = vantorel.IVFIndex(DIM, 4, rot_seed=7, qjl_seed=11, keep_vectors=keep_vectors,
                              train_seed=3)
    index.add(np.random.default_rng(0).standard_normal((n, DIM), dtype=np.float32))
    index.remove(np.asarray(removed, np.int64))
    return index


def assert_same_index(got, want):
    assert type(got) is type(want)
    assert (got.dim, got.bits_per_coord, got.keep_vectors, len(got)) == (
        want.dim, want.bits_per_coord, want.keep_vectors, len(want))
    np.testing.assert_array_equal(got.ids(), want.ids())
    np.testing.assert_array_equal(got.codes(), want.codes())
    if isinstance(want, vantorel.Index):
        assert (got.metric, got._centered) == (want.metric, want._centered)
        np.testing.assert_array_equal(got.center, want.center)
    if isinstance(want, vantorel.IVFIndex):
        np.testing.assert_array_equal(got.list_sizes(), want.list_sizes())
        np.testing.assert_array_equal(got.centroids, want.centroids)
    for refine in (False, True) if want.keep_vectors else (False,):
        for candidates in (None, max(len(want), 10)):  # first pass, and every code exactly
            for a, b in zip(got.search(QUERIES, 10, candidates=candidates, refine=refine),
                            want.search(QUERIES, 10, candidates=candidates, refine=refine)):
                np.testing.assert_array_equal(a, b)


CONTENTS = {"empty": {"n": 0}, "filled": {"n": 100}, "after_remove": {"n": 100, "removed": [0, 5, 99, 42]},
            "given_ids": {"n": 100, "first_id": 5000, "removed": [5099]}}
# Centered codes (an empty "mean" index has no center yet), with the rows'
# |x|**2 under "ip", and plain ones.
CODES = {"mean": {}, "mean_ip": {"metric": "ip"}, "plain": {"center": None}}


@pytest.mark.parametrize("codes", CODES)
@pytest.mark.parametrize("contents", CONTENTS)
@pytest.mark.parametrize("keep_vectors", [False, True])
@pytest.mark.parametrize("bits", [4, 8])
@pytest.mark.parametrize("mmap", [False, True], ids=["copied", "mmap"])
def test_save_load_round_trip(tmp_path, mmap, bits, keep_vectors, contents, codes):
    index = build(bits, keep_vectors, **CONTENTS[contents], **CODES[codes])
    path = tmp_path / "index.vtr"
    index.save(path)
    loaded = vantorel.Index.load(path, mmap=mmap)
    assert_same_index(loaded, index)
    assert loaded.read_only == mmap
    if not mmap:
        # next_default_id came along: default ids go on where they stopped.
        more = np.random.default_rng(1).standard_normal((3, DIM), dtype=np.float32)
        loaded.add(more)
        index.add(more)
        assert_same_index(loaded, index)


@pytest.mark.parametrize("change", [
    lambda index: index.add(np.zeros((1, DIM), np.float32)),
    lambda index: index.add_codes(np.zeros((1, index.code_size_bytes), np.uint8)),
    lambda index: index.remove([3]),
], ids=["add", "add_codes", "remove"])
def test_mmap_index_refuses_changes(tmp_path, change):
    build().save(tmp_path / "index.vtr")
    loaded = vantorel.Index.load(tmp_path / "index.vtr", mmap=True)
    with pytest.raises(ValueError, match="memory-mapped and read-only: load it with mmap=False"):
        change(loaded)
    assert len(loaded) == 100


def test_saving_over_a_mapped_file_leaves_the_mapping_intact(tmp_path):
    path = tmp_path / "index.vtr"
    first = build(seed=1)
    first.save(path)
    mapped = vantorel.Index.load(path, mmap=True)
    second = build(seed=2, n=50)
    second.save(path)
    assert_same_index(mapped, first)
    assert_same_index(vantorel.Index.load(path), second)


@pytest.mark.parametrize("failing", ["replace", "fsync"])
def test_interrupted_save_keeps_the_old_file(tmp_path, monkeypatch, failing):
    path = tmp_path / "index.vtr"
    old = build(seed=1)
    old.save(path)

    def crash(*args):
        raise OSError("simulated crash")

    monkeypatch.setattr(os, failing, crash)
    with pytest.raises(OSError, match="simulated crash"):
        build(seed=2, n=30).save(path)
    monkeypatch.undo()
    assert os.listdir(tmp_path) == ["index.vtr"]
    assert_same_index(vantorel.Index.load(path), old)


@pytest.mark.parametrize("kind", ["flat", "partitioned"])
def test_a_save_that_cannot_grow_its_file_fails_and_keeps_the_old_one(tmp_path, run_child, kind):
    # The writes fail part way (the file size limit), with a section of
    # many buffers in the partitioned index (its lists have arrays of their
    # own after a removal).  The error names the given path.
    path = tmp_path / "index.vtr"
    make = "build(n=3000, removed=[3])" if kind == "flat" else "build_ivf(n=3000, removed=[3, 50])"
    child = run_child(f"""
import errno, os, resource, signal, sys, warnings
warnings.simplefilter("ignore")
sys.path.insert(0, {os.path.dirname(__file__)!r})
from test_persistence import build, build_ivf, assert_same_index
index = {make}
index.save({str(path)!r})
old = type(index).load({str(path)!r})
index.remove(index.ids()[:1])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (20_000, resource.RLIM_INFINITY))
try:
    index.save({str(path)!r})
except OSError as error:
    assert error.errno == errno.EFBIG and error.filename == {str(path)!r}, error
else:
    raise AssertionError("the save did not fail")
index.remove(index.ids()[:1])  # the failed save let go of the index
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
assert os.listdir({str(tmp_path)!r}) == ["index.vtr"]
assert_same_index(type(index).load({str(path)!r}), old)
""")
    assert child.returncode == 0, child.stderr.decode()


@pytest.mark.parametrize("when", ["atexit", "a thread outliving the main one"])
def test_saves_while_the_interpreter_exits(tmp_path, run_child, when):
    # Exit-time saves (atexit handlers, threads that outlive the main one)
    # run after threading has begun to shut down, where a thread pool, say,
    # takes no more work.
    path = tmp_path / "index.vtr"
    save = (f"atexit.register(index.save, {str(path)!r})" if when == "atexit" else
            f"threading.Thread(target=lambda: (time.sleep(0.2), index.save({str(path)!r}))).start()")
    child = run_child(f"""
import atexit, threading, time, warnings
import numpy as np, vantorel
warnings.simplefilter("ignore")
index = vantorel.Index({DIM})
index.add(np.ones((5, {DIM}), np.float32))
{save}
""")
    assert child.returncode == 0, child.stderr.decode()
    assert len(vantorel.Index.load(path)) == 5


def test_a_save_lets_changes_in_before_it_flushes_the_file(tmp_path, monkeypatch):
    # Once the arrays are in the file a save no longer reads them: a change
    # made while it flushes to the disk goes ahead (a change made while the
    # save still reads them, on its own thread, is refused), and the file
    # holds the index as it was when the save began.
    index = build()
    before, fsync = index.ids(), os.fsync

    def fsync_after_a_change(fd):
        index.remove(before[:1])
        fsync(fd)

    monkeypatch.setattr(os, "fsync", fsync_after_a_change)
    index.save(tmp_path / "index.vtr")
    monkeypatch.undo()
    assert len(index) == len(before) - 1
    np.testing.assert_array_equal(vantorel.Index.load(tmp_path / "index.vtr").ids(), before)


@pytest.mark.parametrize("target, error", [("folder", IsADirectoryError),
                                           ("missing/index.vtr", FileNotFoundError)])
def test_save_errors_name_the_given_path_and_leave_no_file(tmp_path, target, error):
    (tmp_path / "folder").mkdir()
    path = tmp_path / target
    with pytest.raises(error) as caught:
        build().save(path)
    assert caught.value.filename == str(path) and ".tmp" not in str(caught.value)
    assert [p.name for p in tmp_path.rglob("*")] == ["folder"]


def temporary_file(folder, target, token):
    path = folder / f".{target}.{token}.tmp"
    path.write_bytes(bytes(100))
    return path


@pytest.mark.parametrize("kind", ["flat", "partitioned"])
def test_a_save_removes_the_stale_temporary_files_of_its_target_that_no_save_holds(
        tmp_path, kind):
    # Held: locked by another open file of this process, and by another
    # process, as live saves lock theirs.  Not its own: another target's,
    # and names of another pattern.
    stale = [temporary_file(tmp_path, "index.vtr", t) for t in ("0123456789abcdef", "f" * 16)]
    held_here, held_elsewhere = (temporary_file(tmp_path, "index.vtr", t)
                                 for t in ("a" * 16, "b" * 16))
    others = [temporary_file(tmp_path, "other.vtr", "c" * 16),
              temporary_file(tmp_path, "index.vtr", "d" * 15),
              temporary_file(tmp_path, "index.vtr", "not-hex-digits!!"),
              temporary_file(tmp_path, "index", "e" * 16)]
    fd = os.open(held_here, os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    holder = subprocess.Popen(
        [sys.executable, "-c", "import fcntl, sys\nf = open(sys.argv[1])\n"
         "fcntl.flock(f, fcntl.LOCK_EX)\nprint('held', flush=True)\nsys.stdin.read()",
         str(held_elsewhere)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        index = build() if kind == "flat" else build_ivf()
        index.save(tmp_path / "index.vtr")
    finally:
        os.close(fd)
        holder.communicate("")
    assert not any(p.exists() for p in stale)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["index.vtr", held_here.name, held_elsewhere.name] + [p.name for p in others])
    assert_same_index(type(index).load(tmp_path / "index.vtr"), index)


def test_the_temporary_file_of_a_killed_save_goes_with_the_next_save(tmp_path, run_child):
    path = tmp_path / "index.vtr"
    child = run_child(f"""
import os, signal, sys
sys.path.insert(0, {os.path.dirname(__file__)!r})
from test_persistence import build
os.fsync = lambda fd: os.kill(os.getpid(), signal.SIGKILL)  # killed with the file written
build().save({str(path)!r})
""")
    assert child.returncode == -signal.SIGKILL
    [left] = tmp_path.iterdir()
    assert left.name.startswith(".index.vtr.") and left.stat().st_size > 0
    build(seed=3).save(path)
    assert [p.name for p in tmp_path.iterdir()] == ["index.vtr"]


@pytest.mark.parametrize("arguments, error, message", [
    ({"mmap": "no"}, TypeError, "mmap: expected True or False, got str"),
    ({"verify": 0}, TypeError, "verify: expected True or False, got int"),
    ({"num_threads": 1.5}, TypeError, "num_threads: expected an integer, got float"),
])
def test_load_arguments_are_checked_by_name(tmp_path, arguments, error, message):
    build().save(tmp_path / "index.vtr")
    with pytest.raises(error, match=message):
        vantorel.Index.load(tmp_path / "index.vtr", **arguments)


def test_default_ids_pass_the_ids_of_files_and_pickles_that_lag(tmp_path):
    # Earlier versions counted the vectors ever added, which could be at or
    # below a given id: the counter is raised to one past the largest id.
    index = build(n=10, first_id=1000, center=None)
    data = (tmp_path / "index.vtr", tmp_path / "lagging.vtr")
    index.save(data[0])
    file = data[0].read_bytes()
    header = file_format.read_header(file[:file_format.HEADER_BYTES], len(file), "")
    data[1].write_bytes(rewritten(next_default_id=0)(file, header))
    # Pickles of then held no metric or center either, and arrays: restored
    # from three arguments.
    restore, (args, keep_vectors, _, _, _) = index.__reduce_ex__(4)
    state = index._core.state()
    state["next_default_id"] = 0
    for lagging in (vantorel.Index.load(data[1]), restore(args, keep_vectors, state),
                  pickle.loads(pickle.dumps(vantorel.Index.load(data[1], mmap=True)))):
        lagging.add(np.zeros((2, DIM), np.float32))
        assert lagging.ids()[-2:].tolist() == [1010, 1011]


def test_save_refuses_a_dim_no_file_holds(tmp_path):
    index = vantorel.Index(file_format.MAX_DIM + 1)
    with pytest.raises(ValueError, match="above the largest a file may hold"):
        index.save(tmp_path / "index.vtr")
    assert os.listdir(tmp_path) == []


# -- damaged files ------------------------------------------------------------

@pytest.fixture(scope="module")
def good_file(tmp_path_factory):
    """An index file with every section non-empty (n not a multiple of the
    block size; the rows' |x|**2 and the center of an "ip" index), its bytes
    and its header."""
    path = tmp_path_factory.mktemp("good") / "index.vtr"
    build(keep_vectors=True, n=45, removed=[7], metric="ip").save(path)
    data = path.read_bytes()
    return data, file_format.read_header(data[:file_format.HEADER_BYTES], len(data), "")


def section_bounds(header):
    return {s.name: s for s in header.sections}


def truncated(at):
    """The file cut at a place named by a function of the header."""
    return lambda data, header: data[:at(header)]


def flipped(at, bit=0):
    def change(data, header):
        out = bytearray(data)
        out[at(header)] ^= 1 << bit
        return bytes(out)
    return change


def rewritten(**fields):
    """The file with header fields replaced and the header checksum redone:
    a file that passes the checksum but whose sizes or values are wrong."""
    def change(data, header):
        values = {k: (v(header) if callable(v) else v) for k, v in fields.items()}
        return dataclasses.replace(header, **values).pack() + data[file_format.HEADER_BYTES:]
    return change


def resized(name, delta):
    def sections(header):
        return tuple(dataclasses.replace(s, length=s.length + delta) if s.name == name else s
                     for s in header.sections)
    return rewritten(sections=sections)


def start(name):
    return lambda header: section_bounds(header)[name].offset


def middle(name):
    return lambda header: section_bounds(header)[name].offset + section_bounds(header)[name].length // 2


def padding_before(name):
    def at(header):
        before = header.sections[NAMES.index(name) - 1]
        assert before.end < section_bounds(header)[name].offset, f"no padding before {name}"
        return section_bounds(header)[name].offset - 1
    return at


def patched_header(offset, value):
    """The file with header bytes replaced and the header checksum redone."""
    def change(data, header):
        raw = bytearray(data[:file_format.HEADER_BYTES])
        raw[offset:offset + len(value)] = value
        raw[-8:] = file_format.checksum(bytes(raw[:-8])).to_bytes(8, "little")
        return bytes(raw) + data[file_format.HEADER_BYTES:]
    return change


def float_at(row, trailer_float, value):
    """An edit of the codes: one of the trailer floats of a row set."""
    def edit(sections):
        at = sections["codes"].shape[1] - file_format.TRAILER_BYTES + 4 * trailer_float
        sections["codes"][row, at:at + 4] = np.frombuffer(np.float32(value).tobytes(), np.uint8)
    return edit


def id_at(row, value):
    def edit(sections):
        sections["ids"][row] = value(sections["ids"]) if callable(value) else value
    return edit


# Contents with sound sizes and checksums that no index holds: (edit of the
# ids and codes arrays, message).
IMPOSSIBLE_CONTENTS = {
    "repeated id": (id_at(3, lambda ids: ids[2]), "ids: duplicate id"),
    "negative id": (id_at(5, -4), "ids: negative id -4"),
    "NaN norm": (float_at(2, 0, np.nan), "codes: row 2 holds NaN or infinity in its trailer"),
    "infinite scale": (float_at(4, 2, np.inf), "codes: row 4 holds NaN or infinity"),
}


def with_contents(edit):
    """The file with its ids and codes edited and their checksums redone."""
    def change(data, header):
        out = bytearray(data)
        bounds = section_bounds(header)
        views = {name: np.frombuffer(out, bounds[name].dtype, bounds[name].elements(),
                                     bounds[name].offset) for name in ("ids", "codes")}
        views["codes"] = views["codes"].reshape(header.count, -1)
        edit(views)
        sections = tuple(dataclasses.replace(s, checksum=file_format.checksum(out[s.offset:s.end]))
                         for s in header.sections)
        return dataclasses.replace(header, sections=sections).pack() + bytes(
            out[file_format.HEADER_BYTES:])
    return change


NAMES = [name for name, _ in file_format.SECTIONS[file_format.FORMAT_VERSION, file_format.FLAT]]
TRUNCATED = "truncated"
# (change, message, whether verify=False still refuses the file)
BAD_FILES = {
    "empty": (truncated(lambda h: 0), "not a vantorel index file", True),
    "inside magic": (truncated(lambda h: 9), TRUNCATED, True),
    "after version": (truncated(lambda h: 20), TRUNCATED, True),
    "mid header": (truncated(lambda h: 130), TRUNCATED, True),
    "after header": (truncated(lambda h: file_format.HEADER_BYTES), TRUNCATED, True),
    **{f"at {n}": (truncated(start(n)), TRUNCATED, True) for n in NAMES},
    **{f"mid {n}": (truncated(middle(n)), TRUNCATED, True) for n in NAMES},
    "last byte": (truncated(lambda h: h.file_length - 1), TRUNCATED, True),
    "trailing byte": (lambda data, h: data + b"\0", r"unexpected data after the last section \(1 bytes\)", True),
    "wrong magic": (lambda data, h: b"\x93NUMPY" + data[6:], r"not a vantorel index file \(bad magic\)", True),
    "flip in magic": (flipped(lambda h: 3), "bad magic", True),
    "future version": (lambda data, h: data[:16] + (4).to_bytes(4, "little") + data[20:],
                       "unsupported format version 4", True),
    "flip in dim": (flipped(lambda h: 24), "header checksum mismatch", True),
    "flip in section table": (flipped(lambda h: 80 + 24 * 3 + 9), "header checksum mismatch", True),
    "flip in header checksum": (flipped(lambda h: 250, 7), "header checksum mismatch", True),
    **{f"flip in {n}": (flipped(middle(n), 5), f"checksum mismatch in section '{n}'", False)
       for n in NAMES},
    **{f"padding before {n}": (flipped(padding_before(n)), f"nonzero padding before section '{n}'", False)
       for n in ["codes", "coarse", "vectors"]},  # the coarse plane ends aligned
    "unknown flag": (patched_header(36, (3).to_bytes(4, "little")), "unknown flags 0x3", True),
    "another header size": (patched_header(20, (128).to_bytes(4, "little")), "header of 128 bytes", True),
    "another section count": (patched_header(72, (8).to_bytes(4, "little")), "with 8 sections", True),
    "center of plain codes": (patched_header(36, (1 | 8 | 16).to_bytes(4, "little")),
                              "a center in the header of an index of plain codes", True),
    "center flag cleared": (rewritten(has_center=False), "section 'center' of 160 bytes", True),
    "norms flag cleared": (rewritten(norms_sq=False), "section 'norms_sq' of 176 bytes", True),
    "count one more": (rewritten(count=lambda h: h.count + 1), "section 'ids' of 352 bytes", True),
    "count zero": (rewritten(count=0), "section 'ids' of 352 bytes .*; count 0 needs 0 bytes", True),
    **{f"{n} one byte longer": (resized(n, 1), f"section '{n}' of", True) for n in NAMES},
    "misaligned section": (rewritten(sections=lambda h: tuple(
        dataclasses.replace(s, offset=s.offset + 8) if s.name == "coarse_norms" else s
        for s in h.sections)),
        "section 'coarse_norms' .* at offset", True),
    "vectors flag cleared": (rewritten(keep_vectors=False), "section 'vectors' of 7040 bytes", True),
    "dim of another index": (rewritten(dim=80), "count 44 at dim 80 with its vectors in the "
                             "header needs at least", True),
    "dim too large": (rewritten(dim=file_format.MAX_DIM + 1), "dim 1048577 is above the largest", True),
    "bits the constructor refuses": (rewritten(bits_per_coord=9), "bits_per_coord: must be between 2 and 8, got 9", True),
    "bits out of range": (rewritten(bits_per_coord=2**32 - 1), "bits_per_coord: must be between 2 and 8, got 4294967295", True),
    "negative next id": (rewritten(next_default_id=-1), "negative next default id", True),
    # Sizes checked against the file before anything is made from them.
    "count beyond the file": (rewritten(count=2**40), "count 1099511627776 at dim 40 with its "
                              "vectors in the header needs at least", True),
    "blocks beyond the file": (rewritten(blocks=2**40), "blocks 1099511627776 in the header "
                               "needs at least 35184372088832 bytes", True),
    "nlist in a flat file": (rewritten(nlist=8), "a flat index file whose header holds nlist 8 "
                             "and train_seed 0, fields only a partitioned index has", True),
    "train_seed in a flat file": (rewritten(train_seed=3), "holds nlist 0 and train_seed 3", True),
    **{name: (with_contents(edit), message, False)
       for name, (edit, message) in IMPOSSIBLE_CONTENTS.items()},
}


@pytest.mark.parametrize("mmap", [False, True], ids=["copied", "mmap"])
@pytest.mark.parametrize("case", BAD_FILES)
def test_bad_file_is_refused_with_its_reason(tmp_path, good_file, case, mmap):
    data, header = good_file
    change, message, refused_without_verify = BAD_FILES[case]
    path = tmp_path / "bad.vtr"
    path.write_bytes(change(data, header))
    with pytest.raises(ValueError, match=message):
        vantorel.Index.load(path, mmap=mmap)
    if refused_without_verify:
        with pytest.raises(ValueError, match=message):
            vantorel.Index.load(path, mmap=mmap, verify=False)
    else:
        assert len(vantorel.Index.load(path, mmap=mmap, verify=False)) == header.count


@pytest.fixture(scope="module")
def small_files(tmp_path_factory):
    directory = tmp_path_factory.mktemp("small")
    files = {}
    for bits in (4, 8):
        path = directory / f"{bits}.vtr"
        build(bits, keep_vectors=True, n=40, removed=[3]).save(path)
        files[bits] = path.read_bytes()
    return files


@st.composite
def damage(draw, size):
    if draw(st.booleans()):
        return "truncate", draw(st.integers(0, size - 1))
    return "flip", draw(st.integers(0, 8 * size - 1))


@settings(max_examples=40 if SANITIZED else 300, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data(), bits=st.sampled_from([4, 8]), mmap=st.booleans())
def test_damaged_file_never_crashes_and_verify_refuses_it(tmp_path, small_files, data, bits, mmap):
    original = small_files[bits]
    kind, where = data.draw(damage(len(original)))
    if kind == "truncate":
        damaged = original[:where]
    else:
        out = bytearray(original)
        out[where // 8] ^= 1 << (where % 8)
        damaged = bytes(out)
    path = tmp_path / "damaged.vtr"
    path.write_bytes(damaged)
    with pytest.raises(ValueError):
        vantorel.Index.load(path, mmap=mmap)
    try:
        loaded = vantorel.Index.load(path, mmap=mmap, verify=False)
    except ValueError:
        return
    # Loaded from a damaged section: results may be wrong, but every read
    # stays inside the arrays.
    ids = loaded.ids()
    assert loaded.codes().shape == (len(ids), loaded.code_size_bytes)
    for candidates in (None, len(ids)):
        for refine in (False, True):
            D, I = loaded.search(QUERIES, 5, candidates, refine)
            assert np.isin(I[I != -1], ids).all()


# -- pickling ------------------------------------------------------------------

def out_of_band(index):
    """Protocol 5 with every section out of band, handed back as new
    writable buffers that are zeroed after loading."""
    buffers = []
    data = pickle.dumps(index, protocol=5, buffer_callback=buffers.append)
    assert len(data) < 2000 and buffers
    copies = [bytearray(b.raw()) for b in buffers]
    loaded = pickle.loads(data, buffers=copies)
    for b in copies:
        b[:] = bytes(len(b))
    return loaded


ROUND_TRIPS = {**{f"protocol_{p}": lambda index, p=p: pickle.loads(pickle.dumps(index, protocol=p))
                  for p in range(2, 6)},
               "default_protocol": lambda index: pickle.loads(pickle.dumps(index)),
               "out_of_band": out_of_band, "deepcopy": copy.deepcopy}
KINDS = {"flat": lambda keep_vectors: build(8, keep_vectors, removed=[1, 50]),
         "flat_ip": lambda keep_vectors: build(8, keep_vectors, removed=[1, 50], metric="ip"),
         "ivf": lambda keep_vectors: build_ivf(keep_vectors, removed=[1, 50])}
# What pickles made before centers held: plain codes.
PLAIN_KINDS = {"flat": lambda keep_vectors: build(8, keep_vectors, removed=[1, 50], center=None),
               "ivf": KINDS["ivf"]}


@pytest.mark.parametrize("mmap", [False, True], ids=["in_memory", "mmap"])
@pytest.mark.parametrize("round_trip", ROUND_TRIPS)
@pytest.mark.parametrize("keep_vectors", [False, True])
@pytest.mark.parametrize("kind", KINDS)
def test_pickle_and_deepcopy_are_by_value(tmp_path, kind, round_trip, mmap, keep_vectors):
    index = KINDS[kind](keep_vectors)
    if mmap:
        index.save(tmp_path / "index.vtr")
        index = type(index).load(tmp_path / "index.vtr", mmap=True)
    copied = ROUND_TRIPS[round_trip](index)
    assert not copied.read_only
    assert_same_index(copied, index)
    # A copy of its own, which changes without changing the original, and
    # changes as an index built afresh does.
    snapshot = pickle.loads(pickle.dumps(index))
    reference = KINDS[kind](keep_vectors)
    for edited in (copied, reference):
        edited.remove(index.ids()[:3])
        edited.add(np.ones((2, DIM), np.float32), ids=[10_000, 10_001])
    assert_same_index(copied, reference)
    assert_same_index(index, snapshot)


@pytest.mark.parametrize("kind", KINDS)
def test_an_unpickled_index_reads_its_bytes_until_its_first_change(kind):
    # Two indexes restored from the same bytes: a change to one copies
    # them first, leaving the other and the bytes as they were, and lets
    # go of the bytes.
    original = KINDS[kind](False)
    restore, arguments = original.__reduce_ex__(4)
    state = arguments[-1] if kind == "ivf" else arguments[2]
    held = {name: bytes(state[name]) for name in ("ids", "codes", "coarse", "coarse_norms")}
    codes = state["codes"]
    references = sys.getrefcount(codes)
    first, second = restore(*arguments), restore(*arguments)
    holders = [sys.getrefcount(codes) - references]
    with pytest.raises(ValueError, match="already"):
        first.add(np.ones((1, DIM), np.float32), ids=[original.ids()[0]])  # refused: copied
    holders.append(sys.getrefcount(codes) - references)
    reference = KINDS[kind](False)
    for edited in (first, reference):
        edited.remove(original.ids()[::2])
        edited.add(np.ones((3, DIM), np.float32))
    assert {name: state[name] for name in held} == held
    assert_same_index(second, original)
    assert_same_index(first, reference)
    second.remove(original.ids()[:1])
    holders.append(sys.getrefcount(codes) - references)
    assert holders == [2, 1, 0]


@pytest.mark.parametrize("case", IMPOSSIBLE_CONTENTS)
@pytest.mark.parametrize("kind", KINDS)
def test_pickles_of_impossible_contents_are_refused(kind, case):
    edit, message = IMPOSSIBLE_CONTENTS[case]
    original = KINDS[kind](False)
    restore, arguments = original.__reduce_ex__(4)
    state = arguments[-1] if kind == "ivf" else arguments[2]
    sections = {"ids": np.frombuffer(state["ids"], np.int64).copy(),
                "codes": np.frombuffer(state["codes"], np.uint8).reshape(len(original), -1).copy()}
    edit(sections)
    state.update({name: array.tobytes() for name, array in sections.items()})
    with pytest.raises(ValueError, match=message):
        restore(*arguments)


@pytest.mark.parametrize("protocol", range(2, 6))
@pytest.mark.parametrize("kind", PLAIN_KINDS)
def test_pickles_of_arrays_still_load(kind, protocol):
    # Pickles made before the sections were bytes held NumPy arrays (flat
    # ones, before metrics, without one); they are copied, not shared.
    original = PLAIN_KINDS[kind](True)
    restore, arguments = original.__reduce_ex__(protocol)
    arrays = original._core.state()
    old = (arguments[0], arrays) if kind == "ivf" else (arguments[0], arguments[1], arrays)

    class Earlier:
        def __reduce__(self):
            return restore, old

    loaded = pickle.loads(pickle.dumps(Earlier(), protocol=protocol))
    assert_same_index(loaded, original)
    for name in ("codes", "coarse", "vectors"):
        arrays[name][...] = 0
    assert_same_index(loaded, original)
    loaded.add(np.ones((1, DIM), np.float32))
    assert len(loaded) == len(original) + 1


def test_load_and_unpickle_do_not_warn_again(tmp_path):
    index = build()
    index.save(tmp_path / "index.vtr")
    with warnings.catch_warnings():
        warnings.simplefilter("error", vantorel.PaddingWarning)
        vantorel.Index.load(tmp_path / "index.vtr")
        pickle.loads(pickle.dumps(index))


# Files an earlier vantorel wrote in format version 1 (tests/python/data), with
# what that vantorel returned for them: a 4-bit index at a padded dim with
# given ids, vectors and a removal, and a 6-bit one (the layout that split
# each field over two planes).
V1_FILES = ["v1_4bit_d100", "v1_6bit_d64"]


@pytest.mark.parametrize("mmap", [False, True], ids=["copied", "mmap"])
@pytest.mark.parametrize("name", V1_FILES)
def test_version_1_file_loads_and_searches_as_it_did(tmp_path, name, mmap):
    data = os.path.join(os.path.dirname(__file__), "data")
    expected = np.load(os.path.join(data, f"{name}.expected.npz"))
    index = vantorel.Index.load(os.path.join(data, f"{name}.vantorel"), mmap=mmap)
    # Converted into memory, but read-only all the same when mapped.
    assert index.read_only == mmap
    if mmap:
        with pytest.raises(ValueError, match="read-only"):
            index.remove(index.ids()[:1])
    np.testing.assert_array_equal(index.ids(), expected["ids"])
    np.testing.assert_array_equal(index.codes(), expected["codes"])
    D, I = index.search(expected["queries"], 5, candidates=len(index))
    np.testing.assert_array_equal(D, expected["D"])
    np.testing.assert_array_equal(I, expected["I"])
    if index.keep_vectors:
        D, I = index.search(expected["queries"], 5, candidates=len(index), refine=True)
        np.testing.assert_array_equal(D, expected["refine_D"])
        np.testing.assert_array_equal(I, expected["refine_I"])
    # Saved again, it is a current file with the same contents.
    index.save(tmp_path / "again.vtr")
    again = vantorel.Index.load(tmp_path / "again.vtr", mmap=mmap)
    np.testing.assert_array_equal(again.codes(), expected["codes"])
    np.testing.assert_array_equal(again.search(expected["queries"], 5, candidates=len(index))[1],
                                  expected["I"])


def test_the_section_writer_holds_parts_made_as_they_are_asked_for(tmp_path):
    # Any sequence of buffers serves, also one whose every item is a new
    # object, kept alive by nothing else while the GIL is released; each
    # checksum is the xxh3_64 the xxhash package sums over the section.
    class Parts:
        def __len__(self):
            return 3

        def __getitem__(self, i):
            if i >= len(self):
                raise IndexError(i)
            return bytes([i + 1]) * (1 << 20)

    section = b"".join(Parts()[i] for i in range(3))
    with open(tmp_path / "sections", "wb") as f:
        checksums = write_sections(f.fileno(), 0, [(64, Parts())])
    assert (tmp_path / "sections").read_bytes() == bytes(64) + section
    assert checksums == [xxhash.xxh3_64_intdigest(section)]


# Files of format version 2 (tests/python/data), written before centers: a
# flat "ip" index that keeps its vectors, after
# removals, and an 8-bit partitioned one, with what that vantorel returned
# (exact, a few candidates, refined).  They load as plain-code indexes.
V2_FILES = {"v2_flat_ip_d100": vantorel.Index, "v2_ivf_8bit_d64": vantorel.IVFIndex}


def version_2_rows():
    """The rows those files were built from (the same draws)."""
    rng = np.random.default_rng(7)
    X = (rng.standard_normal((90, 100)) + 2.0).astype(np.float32)
    rng.standard_normal((5, 100))
    return X


@pytest.mark.parametrize("mmap", [False, True], ids=["copied", "mmap"])
@pytest.mark.parametrize("name", V2_FILES)
def test_version_2_file_loads_and_searches_as_it_did(tmp_path, name, mmap):
    data = os.path.join(os.path.dirname(__file__), "data")
    expected = np.load(os.path.join(data, f"{name}.expected.npz"))
    kind = V2_FILES[name]
    index = kind.load(os.path.join(data, f"{name}.vantorel"), mmap=mmap)
    lists = {} if kind is vantorel.Index else {"nprobe": 4}
    few = {} if kind is vantorel.Index else {"nprobe": 2}
    for loaded in (index, pickle.loads(pickle.dumps(index))):
        np.testing.assert_array_equal(loaded.ids(), expected["ids"])
        np.testing.assert_array_equal(loaded.codes(), expected["codes"])
        D, I = loaded.search(expected["queries"], 5, candidates=len(loaded), **lists)
        assert D.tobytes() == expected["D"].tobytes() and np.array_equal(I, expected["I"])
        D, I = loaded.search(expected["queries"], 5, candidates=10, **few)
        assert D.tobytes() == expected["few_D"].tobytes() and np.array_equal(I, expected["few_I"])
        if loaded.keep_vectors:
            D, I = loaded.search(expected["queries"], 5, candidates=len(loaded), refine=True)
            assert D.tobytes() == expected["refine_D"].tobytes()
            np.testing.assert_array_equal(I, expected["refine_I"])
    if kind is vantorel.Index:
        assert index.center is None
        # center=None builds today what version 2 built, bit for bit.
        X = version_2_rows()
        ids = np.arange(1000, 1090)
        rebuilt = vantorel.Index(100, metric="ip", keep_vectors=True, center=None)
        rebuilt.add(X, ids)
        rebuilt.remove(ids[::7])
        np.testing.assert_array_equal(rebuilt.codes(), expected["codes"])
        D, I = rebuilt.search(expected["queries"], 5, candidates=10)
        assert D.tobytes() == expected["few_D"].tobytes() and np.array_equal(I, expected["few_I"])
    # Saved again, it is a current file with the same contents.
    index.save(tmp_path / "again.vtr")
    again = kind.load(tmp_path / "again.vtr", mmap=mmap)
    np.testing.assert_array_equal(again.codes(), expected["codes"])
    D, I = again.search(expected["queries"], 5, candidates=len(again), **lists)
    assert D.tobytes() == expected["D"].tobytes()
