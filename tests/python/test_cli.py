"""The vantorel command: build, search and info on small files in child
processes, progress only on a terminal, and one-line errors for bad input."""

import fcntl
import os
import pty
import struct
import subprocess
import sys
import termios

import numpy as np
import pytest

import vantorel
from vantorel import cli, file_format

pytestmark = pytest.mark.filterwarnings("ignore::vantorel.PaddingWarning")

ROWS, DIM, QUERIES, K = 300, 48, 7, 5


def run_cli(*args, stderr=subprocess.PIPE):
    return subprocess.run([sys.executable, "-m", "vantorel", *map(str, args)],
                          stdout=subprocess.PIPE, stderr=stderr, text=True, timeout=120)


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


def expected_search(files, bits, ids, candidates):
    index = vantorel.Index(DIM, bits_per_coord=bits)
    index.add(np.load(files["base.npy"]), None if ids is None else np.load(ids))
    return index.search(np.load(files["queries.npy"]), K, candidates)


@pytest.mark.parametrize("bits, with_ids, candidates", [(4, False, None), (8, True, 20)])
def test_build_search_info_round_trip(files, tmp_path, bits, with_ids, candidates):
    ids = files["ids.npy"] if with_ids else None
    index, result = tmp_path / "built", tmp_path / "result.npz"
    built = run_cli("build", files["base.npy"], index, "--bits", bits,
                    *(["--ids", ids] if ids else []))
    searched = run_cli("search", index, files["queries.npy"], "-k", K, "--out", result,
                       *(["--candidates", candidates] if candidates else []))
    info = run_cli("info", index)
    for step in (built, searched, info):
        assert (step.returncode, step.stderr) == (0, "")
    D, I = expected_search(files, bits, ids, candidates)
    with np.load(result) as saved:
        np.testing.assert_array_equal(saved["D"], D)
        np.testing.assert_array_equal(saved["I"], I)
    assert info.stdout.splitlines() == [
        f"count: {ROWS}",
        f"dim: {DIM}",
        f"bits_per_coord: {bits}",
        f"code_size_bytes: {vantorel.Index(DIM, bits_per_coord=bits).code_size_bytes}",
        f"file_bytes: {os.path.getsize(index)}",
        f"file_version: {file_format.FORMAT_VERSION}",
    ]


def test_chunked_build_and_search_equal_one_call(files, tmp_path, monkeypatch):
    # Chunks that do not divide the rows, so the last one is short.
    monkeypatch.setattr(cli, "BUILD_CHUNK_ROWS", 64)
    monkeypatch.setattr(cli, "SEARCH_CHUNK_ROWS", 3)
    index, result = tmp_path / "chunked", tmp_path / "result.npz"
    args = ["--ids", str(files["ids.npy"]), "-q"]
    assert cli.main(["build", str(files["base.npy"]), str(index), *args]) == 0
    assert cli.main(["search", str(index), str(files["queries.npy"]), "-k", str(K),
                     "--out", str(result)]) == 0
    D, I = expected_search(files, 4, files["ids.npy"], None)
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


BAD_INPUTS = {
    "no command": ([], None),
    "base missing": (["build", "{dir}/missing.npy", "{dir}/out"], None),
    "base not .npy": (["build", "{dir}/text.npy", "{dir}/out"],
                      lambda files: (files["base.npy"].parent / "text.npy").write_text("x\n")),
    "base int": (["build", "{dir}/int.npy", "{dir}/out"],
                 save_array("int.npy", np.ones((4, DIM), np.int32))),
    "base 1-D": (["build", "{dir}/flat.npy", "{dir}/out"],
                 save_array("flat.npy", np.ones(DIM, np.float32))),
    "base NaN": (["build", "{dir}/nan.npy", "{dir}/out"],
                 save_array("nan.npy", np.full((4, DIM), np.nan, np.float32))),
    "bits out of range": (["build", "{dir}/base.npy", "{dir}/out", "--bits", "9"], None),
    "ids short": (["build", "{dir}/base.npy", "{dir}/out", "--ids", "{dir}/few.npy"],
                  save_array("few.npy", np.arange(ROWS - 1))),
    "ids float": (["build", "{dir}/base.npy", "{dir}/out", "--ids", "{dir}/fids.npy"],
                  save_array("fids.npy", np.arange(ROWS, dtype=np.float64))),
    "index missing": (["search", "{dir}/missing", "{dir}/queries.npy", "--out", "{dir}/r"],
                      None),
    "index corrupt": (["search", "{dir}/base.vantorel", "{dir}/queries.npy", "--out",
                       "{dir}/r"], lambda files: corrupt(files["index"])),
    "index truncated": (["info", "{dir}/base.vantorel"], lambda files: truncate(files["index"])),
    "index is a .npy": (["info", "{dir}/queries.npy"], None),
    "queries dim": (["search", "{dir}/base.vantorel", "{dir}/wide.npy", "--out", "{dir}/r"],
                    save_array("wide.npy", np.ones((2, DIM + 1), np.float32))),
    "queries int": (["search", "{dir}/base.vantorel", "{dir}/iq.npy", "--out", "{dir}/r"],
                    save_array("iq.npy", np.ones((2, DIM), np.int64))),
    "queries 1-D": (["search", "{dir}/base.vantorel", "{dir}/q1.npy", "--out", "{dir}/r"],
                    save_array("q1.npy", np.ones(DIM, np.float32))),
    "k zero": (["search", "{dir}/base.vantorel", "{dir}/queries.npy", "-k", "0", "--out",
                "{dir}/r"], None),
    "candidates below k": (["search", "{dir}/base.vantorel", "{dir}/queries.npy", "-k", "10",
                            "--candidates", "5", "--out", "{dir}/r"], None),
}


@pytest.mark.parametrize("case", BAD_INPUTS)
def test_bad_input_gives_one_line_error(files, case):
    args, prepare = BAD_INPUTS[case]
    if prepare:
        prepare(files)
    step = run_cli(*(a.format(dir=files["base.npy"].parent) for a in args))
    assert step.returncode != 0
    lines = step.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("vantorel"), step.stderr
    assert ": error: " in lines[0] and "Traceback" not in lines[0]
