"""The vantorel command: build, search and info on small files in child
processes, progress only on a terminal, and one-line errors for bad input."""

import fcntl
import os
import pty
import resource
import struct
import subprocess
import sys
import termios
from importlib.metadata import version

import numpy as np
import pytest

import vantorel
from reliability_support import SANITIZED
from vantorel import cli, file_format

pytestmark = pytest.mark.filterwarnings("ignore::vantorel.PaddingWarning")

ROWS, DIM, QUERIES, K = 300, 48, 7, 5


def run_cli(*args, stderr=subprocess.PIPE, preexec_fn=None):
    return subprocess.run([sys.executable, "-m", "vantorel", *map(str, args)],
                          stdout=subprocess.PIPE, stderr=stderr, text=True, timeout=120,
                          preexec_fn=preexec_fn)


@pytest.fixture
def files(tmp_path):
    """Paths of a float16 base, ids for it, float32 queries, and an index of
    the base with default ids."""
    rng = np.random.default_rng(5)
    paths = {name: tmp_path / name for name in ("base.npy", "ids.npy", "queries.npy")}
    np.save(paths["base.npy"], rng.standard_normal((ROWS, DIM)).astype(np.float16))
    np.save(paths["ids.npy"], rng.permutation(10 * ROWS)[:ROWS].astype(np.int64))
    np.save(paths["queries.npy"], rng.standard_normal((QUERIES, DIM), dtype=np.float32))
    paths["index"] = tmp_path / "base.vantorel"
    index = vantorel.Index(DIM)
    index.add(np.load(paths["base.npy"]))
    index.save(paths["index"])
    return paths


def expected_search(files, bits, ids, candidates, k=K, metric="l2", allow=None, center=None):
    index = vantorel.Index(DIM, bits_per_coord=bits, metric=metric, center=center)
    index.add(np.load(files["base.npy"]), None if ids is None else np.load(ids))
    return index.search(np.load(files["queries.npy"]), k, candidates, allow=allow)


# k beyond the index's size: the padding columns are the command's own (-inf
# under a similarity metric).
def file_mean(files, metric):
    """The mean of the base file's rows as an index stores them, in float64."""
    X = np.load(files["base.npy"]).astype(np.float32).astype(np.float64)
    if metric == "cosine":
        X /= np.linalg.norm(X, axis=1, keepdims=True)
    return X.mean(axis=0)


@pytest.mark.parametrize("bits, with_ids, candidates, k, metric, center",
                         [(4, False, None, K, "l2", "mean"), (8, True, 20, K, "ip", "mean"),
                          (4, True, None, ROWS + 9, "cosine", "mean"),
                          (8, False, ROWS + 30, ROWS + 20, "l2", "none")])
def test_build_search_info_round_trip(files, tmp_path, bits, with_ids, candidates, k, metric,
                                      center):
    ids = files["ids.npy"] if with_ids else None
    index, result = tmp_path / "built", tmp_path / "result.npz"
    built = run_cli("build", files["base.npy"], index, "--bits", bits, "--metric", metric,
                    "--center", center, *(["--ids", ids] if ids else []))
    searched = run_cli("search", index, files["queries.npy"], "-k", k, "--out", result,
                       *(["--candidates", candidates] if candidates else []))
    info = run_cli("info", index)
    for step in (built, searched, info):
        assert (step.returncode, step.stderr) == (0, "")
    # Centred on the mean of the whole file, or plain codes.
    stored = vantorel.Index.load(index).center
    if center == "none":
        assert stored is None
    else:
        np.testing.assert_allclose(stored, file_mean(files, metric), rtol=1e-6, atol=1e-7)
    D, I = expected_search(files, bits, ids, candidates, k, metric, center=stored)
    with np.load(result) as saved:
        np.testing.assert_array_equal(saved["D"], D)
        np.testing.assert_array_equal(saved["I"], I)
    assert info.stdout.splitlines() == [
        "kind: Index",
        f"count: {ROWS}",
        f"dim: {DIM}",
        f"bits_per_coord: {bits}",
        "rot_seed: 42",
        "qjl_seed: 137",
        "keep_vectors: False",
        f"metric: {metric}",
        "center_norm: " + ("none (plain codes)" if stored is None
                           else f"{np.linalg.norm(stored.astype(np.float64)):.6g}"),
        f"code_size_bytes: {vantorel.Index(DIM, bits_per_coord=bits).code_size_bytes}",
        f"file_bytes: {os.path.getsize(index)}",
        f"file_version: {file_format.FORMAT_VERSION}",
    ]


def test_allow_restricts_the_search_to_the_ids_of_a_file(files, tmp_path):
    # Every third row's id, an unknown id and a repeat: as Index.search.
    allow = np.concatenate([np.arange(0, ROWS, 3), [ROWS + 100, 3]]).astype(np.uint32)
    np.save(tmp_path / "allow.npy", allow)
    result = tmp_path / "result.npz"
    searched = run_cli("search", files["index"], files["queries.npy"], "-k", K,
                       "--allow", tmp_path / "allow.npy", "--out", result)
    assert (searched.returncode, searched.stderr) == (0, "")
    D, I = expected_search(files, 4, None, None, allow=allow,
                           center=vantorel.Index.load(files["index"]).center)
    with np.load(result) as saved:
        np.testing.assert_array_equal(saved["D"], D)
        np.testing.assert_array_equal(saved["I"], I)
    assert np.all(I % 3 == 0)


def test_info_shows_the_seeds_and_kept_vectors_of_the_file(tmp_path):
    index = vantorel.Index(DIM, rot_seed=2**64 - 1, qjl_seed=0, keep_vectors=True)
    index.add(np.ones((3, DIM), np.float32))
    index.save(tmp_path / "index")
    info = run_cli("info", tmp_path / "index")
    assert info.returncode == 0
    assert info.stdout.splitlines()[4:7] == [
        f"rot_seed: {2**64 - 1}", "qjl_seed: 0", "keep_vectors: True"]


def test_nlist_builds_a_partitioned_index_that_search_and_info_read(files, tmp_path):
    index, result = tmp_path / "ivf", tmp_path / "result.npz"
    assert run_cli("build", files["base.npy"], index, "--nlist", 6).returncode == 0
    searched = run_cli("search", index, files["queries.npy"], "--nprobe", 6, "-k", K,
                       "--candidates", ROWS, "--out", result)
    assert (searched.returncode, searched.stderr) == (0, "")
    # Every list probed and every code ranked: what an index of the same
    # rows and lists built here finds.
    built = vantorel.IVFIndex(DIM, 6)
    built.add(np.load(files["base.npy"]))
    D, I = built.search(np.load(files["queries.npy"]), K, nprobe=6, candidates=ROWS)
    with np.load(result) as saved:
        np.testing.assert_array_equal(saved["I"], I)
        np.testing.assert_array_equal(saved["D"], D)
    loaded = vantorel.IVFIndex.load(index)
    info = run_cli("info", index).stdout.splitlines()
    sizes = loaded.list_sizes()
    assert info[0] == "kind: IVFIndex"
    assert info[-3:] == ["nlist: 6", "trained: True",
                         f"list_sizes: min {sizes.min()}, median {int(np.median(sizes))}, "
                         f"max {sizes.max()}, empty {int((sizes == 0).sum())}"]


@pytest.mark.parametrize("arguments, message", [
    (["build", "{base}", "{out}", "--nlist", "0"], "--nlist: must be at least 1"),
    (["build", "{base}", "{out}", "--nlist", str(ROWS + 1)],
     f"{ROWS} rows cannot train {ROWS + 1} lists"),
    (["search", "{index}", "{queries}", "--nprobe", "2", "--out", "{out}"],
     "holds a flat index, which has no lists to probe"),
])
def test_partition_arguments_are_refused_in_one_line(files, tmp_path, arguments, message):
    paths = {"base": files["base.npy"], "index": files["index"],
             "queries": files["queries.npy"], "out": tmp_path / "out"}
    result = run_cli(*[a.format(**paths) for a in arguments])
    assert result.returncode in (1, 2)
    assert message in result.stderr and result.stderr.count("\n") == 1
    assert not (tmp_path / "out").exists()


def test_force_replaces_existing_outputs(files, tmp_path):
    index, result = files["index"], tmp_path / "result.npz"
    result.write_bytes(b"old")
    built = run_cli("build", files["base.npy"], index, "--bits", 8, "--force")
    searched = run_cli("search", index, files["queries.npy"], "-k", K, "--out", result,
                       "--force")
    assert (built.returncode, searched.returncode) == (0, 0)
    assert vantorel.Index.load(index).bits_per_coord == 8
    D, I = expected_search(files, 8, None, None, center=vantorel.Index.load(index).center)
    with np.load(result) as saved:
        np.testing.assert_array_equal(saved["I"], I)


def test_search_replaces_a_link_at_its_output_instead_of_writing_through_it(files, tmp_path):
    # As build replaces its index: the new file takes the link's place, and
    # the file the link names (missing here) is not made.
    result, target = tmp_path / "result.npz", tmp_path / "elsewhere" / "target.npz"
    result.symlink_to(target)
    searched = run_cli("search", files["index"], files["queries.npy"], "-k", K, "--out", result,
                       "--force")
    assert (searched.returncode, searched.stderr) == (0, "")
    assert not result.is_symlink() and not target.exists()
    with np.load(result) as saved:
        np.testing.assert_array_equal(saved["I"], expected_search(
            files, 4, None, None, center=vantorel.Index.load(files["index"]).center)[1])
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["base.npy", "ids.npy", "queries.npy", "base.vantorel", "result.npz"])


@pytest.mark.parametrize("name, version", [("v1_4bit_d100.vantorel", 1),
                                           ("v2_ivf_8bit_d64.vantorel", 2), (None, 3)])
def test_info_prints_the_version_the_file_was_written_in(files, name, version):
    path = (files["index"] if name is None
            else os.path.join(os.path.dirname(__file__), "data", name))
    info = run_cli("info", path)
    assert info.returncode == 0
    assert f"file_version: {version}" in info.stdout.splitlines()


def test_info_quiet_only_checks_the_file(files):
    checked = run_cli("info", "-q", files["index"])
    assert (checked.returncode, checked.stdout, checked.stderr) == (0, "", "")
    corrupt(files["index"])
    damaged = run_cli("info", "--quiet", files["index"])
    assert (damaged.returncode, damaged.stdout) == (1, "")
    assert "checksum mismatch" in damaged.stderr and damaged.stderr.count("\n") == 1


def test_version():
    step = run_cli("--version")
    assert (step.returncode, step.stdout) == (0, f"vantorel {version('vantorel')}\n")


@pytest.mark.skipif(SANITIZED, reason="an address-space limit cannot hold ASan's shadow memory")
def test_running_out_of_memory_is_one_line(files, tmp_path):
    # About 3 GiB of results: within any test machine's memory, so the
    # command tries, but beyond the 2 GiB of address space the child gets.
    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))

    k = (3 << 30) // (QUERIES * 12)
    step = run_cli("search", files["index"], files["queries.npy"], "-k", k, "--out",
                   tmp_path / "r.npz", preexec_fn=cap)
    assert step.returncode == 1
    assert step.stderr.startswith("vantorel: error: out of memory: ")
    assert len(step.stderr.splitlines()) == 1 and not (tmp_path / "r.npz").exists()


def test_chunked_build_and_search_equal_one_call(files, tmp_path, monkeypatch):
    # Chunks that do not divide the rows, so the last one is short.
    monkeypatch.setattr(cli, "BUILD_CHUNK_ROWS", 64)
    monkeypatch.setattr(cli, "SEARCH_CHUNK_ROWS", 3)
    index, result = tmp_path / "chunked", tmp_path / "result.npz"
    args = ["--ids", str(files["ids.npy"]), "-q"]
    assert cli.main(["build", str(files["base.npy"]), str(index), *args]) == 0
    assert cli.main(["search", str(index), str(files["queries.npy"]), "-k", str(K),
                     "--out", str(result)]) == 0
    # The center is the mean of the whole file, not of the first chunk.
    center = vantorel.Index.load(index).center
    np.testing.assert_allclose(center, file_mean(files, "l2"), rtol=1e-6, atol=1e-7)
    D, I = expected_search(files, 4, files["ids.npy"], None, center=center)
    with np.load(result) as saved:
        np.testing.assert_array_equal(saved["D"], D)
        np.testing.assert_array_equal(saved["I"], I)


@pytest.mark.parametrize("quiet", [False, True])
def test_progress_bar_only_on_a_terminal(files, tmp_path, quiet):
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    try:
        step = run_cli("build", files["base.npy"], tmp_path / "index",
                       *(["--quiet"] if quiet else []), stderr=terminal)
        os.close(terminal)
        shown = b""
        while chunk := _read_available(controller):
            shown += chunk
    finally:
        os.close(controller)
    assert step.returncode == 0
    if quiet:
        assert shown == b""
    else:
        assert b"encoding" in shown and f"{ROWS}/{ROWS}".encode() in shown


def _read_available(fd):
    try:
        return os.read(fd, 65536)
    except OSError:  # the terminal's other end is closed and drained
        return b""


def corrupt(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF  # among the codes: a section checksum fails
    path.write_bytes(bytes(data))


def truncate(path):
    path.write_bytes(path.read_bytes()[:-100])


def save_array(name, array):
    def make(files):
        np.save(files["base.npy"].parent / name, array)
    return make


def with_value(rows, dim, row, value, dtype=np.float32):
    values = np.ones((rows, dim), dtype)
    values[row, dim // 2] = value
    return values


def with_zero_row(rows, row):
    values = np.ones((rows, DIM), np.float32)
    values[row] = 0.0
    return values


def link(kind, target, name):
    def make(files):
        (os.symlink if kind == "symbolic" else os.link)(files[target], files[target].parent / name)
    return make


# (arguments, what to prepare, exit status, what the line says); {dir} is
# the folder of the files fixture.
BAD_INPUTS = {
    "no command": ([], None, 2, "the following arguments are required: COMMAND"),
    "base missing": (["build", "{dir}/missing.npy", "{dir}/out"], None, 1,
                     "missing.npy: No such file or directory"),
    "base not .npy": (["build", "{dir}/text.npy", "{dir}/out"],
                      lambda files: (files["base.npy"].parent / "text.npy").write_text("x\n"), 1,
                      "text.npy: not a .npy array of floats"),
    "base int": (["build", "{dir}/int.npy", "{dir}/out"],
                 save_array("int.npy", np.ones((4, DIM), np.int32)), 1,
                 "base vectors must be floating point, got dtype int32"),
    "base 1-D": (["build", "{dir}/flat.npy", "{dir}/out"],
                 save_array("flat.npy", np.ones(DIM, np.float32)), 1,
                 "base vectors must have shape (n, dim), got (48,)"),
    "base NaN": (["build", "{dir}/nan.npy", "{dir}/out"],
                 save_array("nan.npy", np.full((4, DIM), np.nan, np.float32)), 1,
                 "nan.npy: row 0 holds NaN or infinity"),
    "base NaN past the first chunk": (
        ["build", "{dir}/late.npy", "{dir}/out"],
        save_array("late.npy", with_value(cli.BUILD_CHUNK_ROWS + 500, 4,
                                          cli.BUILD_CHUNK_ROWS + 464, np.nan, np.float16)), 1,
        f"late.npy: row {cli.BUILD_CHUNK_ROWS + 464} holds NaN or infinity"),
    "base float64 beyond float32": (
        ["build", "{dir}/huge.npy", "{dir}/out"],
        save_array("huge.npy", with_value(9, DIM, 7, -1e39, np.float64)), 1,
        "huge.npy: row 7 holds -1e+39, which overflows float32"),
    "base norm beyond float32's distances": (
        ["build", "{dir}/big.npy", "{dir}/out"],
        save_array("big.npy", with_value(9, DIM, 6, 1e19)), 1,
        "big.npy: row 6's norm overflows float32 in distances"),
    "norm beyond float32's distances in the training sample": (
        ["build", "{dir}/big.npy", "{dir}/out", "--nlist", "2"],
        save_array("big.npy", with_value(9, DIM, 8, 1e19)), 1,
        "big.npy: row 8's norm overflows float32 in distances"),
    "bits out of range": (["build", "{dir}/base.npy", "{dir}/out", "--bits", "9"], None, 2,
                          "argument --bits: invalid choice: 9"),
    "metric unknown": (["build", "{dir}/base.npy", "{dir}/out", "--metric", "dot"], None, 2,
                       "argument --metric: invalid choice: 'dot'"),
    "zero row under cosine": (["build", "{dir}/zero.npy", "{dir}/out", "--metric", "cosine"],
                              save_array("zero.npy", with_zero_row(9, 5)),
                              1, "zero.npy: row 5 is a zero vector"),
    "zero row in the training sample": (
        ["build", "{dir}/zero.npy", "{dir}/out", "--metric", "cosine", "--nlist", "2"],
        save_array("zero.npy", with_zero_row(9, 8)), 1,
        "zero.npy: row 8 is a zero vector"),
    "ids short": (["build", "{dir}/base.npy", "{dir}/out", "--ids", "{dir}/few.npy"],
                  save_array("few.npy", np.arange(ROWS - 1)), 1,
                  f"{ROWS - 1} ids for {ROWS} vectors"),
    "ids float": (["build", "{dir}/base.npy", "{dir}/out", "--ids", "{dir}/fids.npy"],
                  save_array("fids.npy", np.arange(ROWS, dtype=np.float64)), 1,
                  "ids must be a 1-D integer array, got float64"),
    "ids negative": (["build", "{dir}/base.npy", "{dir}/out", "--ids", "{dir}/nids.npy"],
                     save_array("nids.npy", np.arange(ROWS) - 200), 1,
                     "nids.npy: row 0 holds id -200; ids must be from 0 to 2**63 - 1"),
    "ids repeated": (["build", "{dir}/base.npy", "{dir}/out", "--ids", "{dir}/rids.npy"],
                     save_array("rids.npy", np.arange(ROWS) % 250), 1,
                     "rids.npy: rows 0 and 250 hold the same id 0"),
    "ids not .npy": (["build", "{dir}/base.npy", "{dir}/out", "--ids", "{dir}/queries.npy.txt"],
                     lambda files: (files["base.npy"].parent / "queries.npy.txt").write_text("1\n"),
                     1, "queries.npy.txt: not a .npy array of integers"),
    "index is the base": (["build", "{dir}/base.npy", "{dir}/base.npy"], None, 2,
                          "the output {dir}/base.npy is the same file as the input {dir}/base.npy"),
    "index links to the base": (["build", "{dir}/base.npy", "{dir}/alias.npy", "--force"],
                                link("symbolic", "base.npy", "alias.npy"), 2,
                                "the output {dir}/alias.npy is the same file as the input"),
    "index is a hard link of the ids": (
        ["build", "{dir}/base.npy", "{dir}/hard", "--ids", "{dir}/ids.npy", "--force"],
        link("hard", "ids.npy", "hard"), 2,
        "the output {dir}/hard is the same file as the input {dir}/ids.npy"),
    "index exists": (["build", "{dir}/base.npy", "{dir}/base.vantorel"], None, 2,
                     "{dir}/base.vantorel exists; use --force to replace it"),
    "index is a directory": (["build", "{dir}/base.npy", "{dir}", "--force"], None, 2,
                             "the output {dir} is a directory"),
    "index missing": (["search", "{dir}/missing", "{dir}/queries.npy", "--out", "{dir}/r"],
                      None, 1, "missing: No such file or directory"),
    "index corrupt": (["search", "{dir}/base.vantorel", "{dir}/queries.npy", "--out",
                       "{dir}/r"], lambda files: corrupt(files["index"]), 1, "checksum mismatch"),
    "index truncated": (["info", "{dir}/base.vantorel"], lambda files: truncate(files["index"]),
                        1, "truncated"),
    "index is a .npy": (["info", "{dir}/queries.npy"], None, 1, "not a vantorel index file"),
    "queries dim": (["search", "{dir}/base.vantorel", "{dir}/wide.npy", "--out", "{dir}/r"],
                    save_array("wide.npy", np.ones((2, DIM + 1), np.float32)), 1,
                    f"wide.npy: queries have dim {DIM + 1}, the index has dim {DIM}"),
    "queries int": (["search", "{dir}/base.vantorel", "{dir}/iq.npy", "--out", "{dir}/r"],
                    save_array("iq.npy", np.ones((2, DIM), np.int64)), 1,
                    "queries must be floating point"),
    "queries 1-D": (["search", "{dir}/base.vantorel", "{dir}/q1.npy", "--out", "{dir}/r"],
                    save_array("q1.npy", np.ones(DIM, np.float32)), 1,
                    "queries must have shape (n, dim)"),
    "query NaN past the first chunk": (
        ["search", "{dir}/base.vantorel", "{dir}/qnan.npy", "--out", "{dir}/r"],
        save_array("qnan.npy", with_value(cli.SEARCH_CHUNK_ROWS + 500, DIM,
                                          cli.SEARCH_CHUNK_ROWS + 404, np.nan)), 1,
        f"qnan.npy: row {cli.SEARCH_CHUNK_ROWS + 404} holds NaN or infinity"),
    "out is the queries": (["search", "{dir}/base.vantorel", "{dir}/queries.npy", "--out",
                            "{dir}/queries.npy", "--force"], None, 2,
                           "the output {dir}/queries.npy is the same file as the input"),
    "out exists": (["search", "{dir}/base.vantorel", "{dir}/queries.npy", "--out",
                    "{dir}/ids.npy"], None, 2, "{dir}/ids.npy exists; use --force"),
    "k zero": (["search", "{dir}/base.vantorel", "{dir}/queries.npy", "-k", "0", "--out",
                "{dir}/r"], None, 2, "argument -k: must be at least 1, got 0"),
    "k not a number": (["search", "{dir}/base.vantorel", "{dir}/queries.npy", "-k", "abc",
                        "--out", "{dir}/r"], None, 2,
                       "argument -k: expected a positive integer, got 'abc'"),
    "k beyond memory": (["search", "{dir}/base.vantorel", "{dir}/queries.npy", "-k", str(10**15),
                         "--out", "{dir}/r"], None, 2,
                        f"argument -k: the results of {QUERIES} queries at k = {10**15} need"),
    "candidates below k": (["search", "{dir}/base.vantorel", "{dir}/queries.npy", "-k", "10",
                            "--candidates", "5", "--out", "{dir}/r"], None, 2,
                           "argument --candidates: must be at least -k (10), got 5"),
    "allow float": (["search", "{dir}/base.vantorel", "{dir}/queries.npy", "--allow",
                     "{dir}/fallow.npy", "--out", "{dir}/r"],
                    save_array("fallow.npy", np.arange(5, dtype=np.float32)), 1,
                    "fallow.npy: allowed ids must be a 1-D integer array, got float32"),
    "out is the allow list": (["search", "{dir}/base.vantorel", "{dir}/queries.npy", "--allow",
                               "{dir}/ids.npy", "--out", "{dir}/ids.npy", "--force"], None, 2,
                              "the output {dir}/ids.npy is the same file as the input"),
}


def folder_contents(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir() if not p.is_symlink()}


@pytest.mark.parametrize("case", BAD_INPUTS)
def test_bad_input_gives_one_line_error_and_writes_nothing(files, case):
    args, prepare, status, message = BAD_INPUTS[case]
    folder = files["base.npy"].parent
    if prepare:
        prepare(files)
    before = folder_contents(folder)
    step = run_cli(*(a.format(dir=folder) for a in args))
    lines = step.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("vantorel"), step.stderr
    assert ": error: " in lines[0] and "Traceback" not in lines[0]
    assert message.format(dir=folder) in lines[0]
    assert step.returncode == status
    assert folder_contents(folder) == before
