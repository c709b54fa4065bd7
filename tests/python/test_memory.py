"""Memory exhaustion: results and indexes that cannot be allocated, and scratch memory
or prepared queries that cannot be allocated inside the batch workers or on
the calling thread, raise MemoryError and leave the interpreter usable; and
the memory an IVFIndex's edits need and keep.

Allocation failures inside the operations are forced in a child process
whose address space is capped, after the child has started libgomp's
workers (creating threads under the cap would fail for other reasons) and
allocated its inputs, just above what it holds at that moment.
"""

import json

import numpy as np
import pytest

import vantorel
from _vantorel import VantorelSpace
from reliability_support import SANITIZED


@pytest.mark.parametrize("operation", ["distance_m_to_n", "distance_m_to_n_symmetric"])
def test_result_beyond_memory_raises_memory_error(operation):
    space = VantorelSpace(4)
    million = np.zeros((1_000_000, space.code_size_bytes()), np.uint8)
    first = million if operation.endswith("symmetric") else np.zeros((1_000_000, 4), np.float32)
    with pytest.raises(MemoryError):  # 10**12 float32 results: 4 TB
        getattr(space, operation)(first, million)
    assert space.distance_m_to_n_symmetric(million[:2], million[:3]).shape == (2, 3)


# What both kinds of child start with.
PRELUDE = """
import json, resource
import numpy as np
from _vantorel import VantorelSpace

_, HARD = resource.getrlimit(resource.RLIMIT_AS)

def cap_address_space(room):
    # Lets the process map only `room` bytes beyond what it has mapped now.
    with open("/proc/self/status") as status:
        mapped = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (mapped + room, HARD))
"""

# Runs `{call}` with `{room}` bytes of address space to spare, then checks
# that the interpreter still works, capped and uncapped.
OPERATION_CHILD = PRELUDE + """
small = VantorelSpace(4, num_threads=2)
rows = np.arange(400, dtype=np.float32).reshape(100, 4)
before = small.encode_batch(rows)  # libgomp starts its two workers here
big = VantorelSpace(2**23, num_threads=2)  # scratch 72 MB, prepared query 64 MB
X = np.zeros((65, big.dim()), np.float32)  # 65 rows: two workers
codes = np.zeros((1, big.code_size_bytes()), np.uint8)
out = np.full(65 * big.code_size_bytes(), 7, np.uint8)
headroom = 16 << 20

cap_address_space({room})
try:
    {call}
    outcome = "completed"
except MemoryError:
    outcome = "MemoryError"
small_batch_ok = bool(np.array_equal(small.encode_batch(rows), before))
resource.setrlimit(resource.RLIMIT_AS, (HARD, HARD))
big_ok = bool(np.array_equal(big.encode_batch(X[:2])[1], big.encode(X[1])))
print(json.dumps(dict(outcome=outcome, small_batch_ok=small_batch_ok, big_ok=big_ok,
                      out_untouched=bool((out == 7).all()))))
"""

FAILING_ALLOCATIONS = {
    # In the batch workers: each worker's encoder scratch or prepared query.
    "encode_batch_into": ("big.encode_batch_into(X, out)", "headroom"),
    "encode_batch": ("big.encode_batch(X)", "headroom + out.nbytes"),  # the result fits
    "distance_m_to_n": ("big.distance_m_to_n(X, codes)", "headroom"),
    # On the calling thread.
    "encode": ("big.encode(X[0])", "headroom"),
    "encode_into": ("big.encode_into(X[0], out[: big.code_size_bytes()])", "headroom"),
    "distance": ("big.distance(X[0], codes)", "headroom"),
    "distance_1_to_n": ("big.distance_1_to_n(X[0], codes)", "headroom"),
    "prepare_query": ("big.prepare_query(X[0])", "headroom"),
}


@pytest.mark.skipif(SANITIZED, reason="ASan's shadow memory does not fit an address-space cap")
@pytest.mark.parametrize("operation", sorted(FAILING_ALLOCATIONS))
def test_allocation_failure_inside_an_operation_raises_memory_error(run_child, operation):
    call, room = FAILING_ALLOCATIONS[operation]
    child = run_child(OPERATION_CHILD.format(call=call, room=room), timeout=120)
    assert child.returncode == 0, child.stderr.decode(errors="replace")
    report = json.loads(child.stdout)
    assert report == dict(outcome="MemoryError", small_batch_ok=True, big_ok=True,
                          out_untouched=True)


@pytest.mark.skipif(SANITIZED, reason="ASan's shadow memory does not fit an address-space cap")
def test_absurd_thread_count_runs_on_a_bounded_team(run_child):
    # libgomp ends the process when it cannot create a thread.  With 1 GB of
    # address space to spare, a team sized by num_threads (one thread per row
    # here, each with its own stack) could not be created; a bounded team can.
    child = run_child(
        PRELUDE
        + "X = np.arange(4000 * 4, dtype=np.float32).reshape(4000, 4)\n"
        + "expected = VantorelSpace(4, num_threads=1).encode_batch(X)\n"
        + "cap_address_space(1 << 30)\n"
        + "codes = VantorelSpace(4, num_threads=2**31 - 1).encode_batch(X)\n"
        + "print(bool((codes == expected).all()))\n",
        timeout=120,
    )
    assert child.returncode == 0 and child.stdout.strip() == b"True", child.stderr


BUILD_CHILD = """
import warnings
import numpy as np
import vantorel
warnings.simplefilter("ignore")
index = vantorel.IVFIndex(256, 64, keep_vectors=True)  # lists of about 120 MB in all
index.add(np.random.default_rng(0).standard_normal((100_000, 256)).astype(np.float32))
index.save({path!r})
"""

# What the children that measure resident memory start with.
RESIDENT_PRELUDE = """
import json, warnings
import numpy as np
import vantorel
warnings.simplefilter("ignore")

def resident():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) << 10 for line in status if line.startswith("VmRSS:"))

def stored(index):
    return sum(a.nbytes for a in index._core.state().values() if isinstance(a, np.ndarray))
"""


def report_on_a_saved_index(run_child, tmp_path, source):
    """Saves an IVFIndex of 100,000 rows from one child, runs `source` (its
    `{path}` the file's) in another, and returns what that one printed.
    Built in the test process, the index would change what later tests
    measure of it; built in the same child, the heap its builder freed
    would hold room for the copies the edits make."""
    path = str(tmp_path / "index.vtr")
    builder = run_child(BUILD_CHILD.format(path=path), timeout=300)
    assert builder.returncode == 0, builder.stderr.decode(errors="replace")
    child = run_child(source.format(path=path), timeout=300)
    assert child.returncode == 0, child.stderr.decode(errors="replace")
    return json.loads(child.stdout)


# A loaded (or grown) IVFIndex keeps each kind of array of all its lists in
# one allocation; an edit copies out only the lists it changes.  With far
# less address space to spare than the index holds, a small edit must still
# fit: a copy of every list would not.
SMALL_EDIT_CHILD = PRELUDE + """
import warnings
import vantorel
warnings.simplefilter("ignore")
loaded = vantorel.IVFIndex.load({path!r})
first = loaded.ids()[:1]
row = np.ones((1, 256), np.float32)
cap_address_space(48 << 20)
outcome = {{}}
for name, edit in [("remove", lambda: loaded.remove(first)), ("add", lambda: loaded.add(row))]:
    try:
        edit()
        outcome[name] = "completed"
    except MemoryError:
        outcome[name] = "MemoryError"
print(json.dumps(outcome))
"""


@pytest.mark.skipif(SANITIZED, reason="ASan's shadow memory does not fit an address-space cap")
def test_a_small_edit_of_a_loaded_index_copies_only_the_lists_it_changes(run_child, tmp_path):
    outcome = report_on_a_saved_index(run_child, tmp_path, SMALL_EDIT_CHILD)
    assert outcome == {"remove": "completed", "add": "completed"}


# Edits that copy out all lists but one: the packed arrays must not stay
# resident for that one list's sake beside the copies of all the others.
EDITS_BUT_ONE_LIST_CHILD = RESIDENT_PRELUDE + """
loaded = vantorel.IVFIndex.load({path!r})
sizes = loaded.list_sizes()
firsts = np.cumsum(sizes) - sizes  # ids() lists the vectors list after list
before = resident()
loaded.remove(loaded.ids()[firsts[1:]])
print(json.dumps(dict(grown=resident() - before, stored=stored(loaded))))
"""


@pytest.mark.skipif(SANITIZED, reason="resident memory follows ASan's allocator, not ours")
def test_edits_of_all_lists_but_one_leave_the_index_held_once(run_child, tmp_path):
    report = report_on_a_saved_index(run_child, tmp_path, EDITS_BUT_ONE_LIST_CHILD)
    # 1.03x of the stored bytes measured when the packed arrays stay for the
    # last list, 0.06x when each list's part of them goes as it is copied out.
    assert report["grown"] < 0.25 * report["stored"], report


# An add that grows the index packs its lists into one allocation per kind of
# array and frees the arrays the lists held; the process must hand those back
# rather than hold the index's memory twice.
GROWING_ADD_CHILD = RESIDENT_PRELUDE + """
X = np.random.default_rng(0).standard_normal((100_000, 256)).astype(np.float32)
index = vantorel.IVFIndex(256, 64, keep_vectors=True)
index.train(X[:10_000])
before = resident()
index.add(X)
print(json.dumps(dict(grown=resident() - before, stored=stored(index))))
"""


@pytest.mark.skipif(SANITIZED, reason="resident memory follows ASan's allocator, not ours")
def test_an_add_that_packs_the_lists_leaves_the_index_held_once(run_child):
    child = run_child(GROWING_ADD_CHILD, timeout=300)
    assert child.returncode == 0, child.stderr.decode(errors="replace")
    report = json.loads(child.stdout)
    # 1.15x measured when the freed lists are handed back, 2.0x when they are kept.
    assert report["grown"] < 1.4 * report["stored"], report


@pytest.mark.skipif(SANITIZED, reason="ASan's shadow memory does not fit an address-space cap")
@pytest.mark.parametrize("queries, options", [
    ("X[0]", ""),
    # A batch's refined queries rerank through one heap reused query after query.
    ("X[:2]", ", refine=True"),
], ids=["one query", "refined batch"])
def test_a_k_past_the_stored_count_needs_only_its_result(run_child, queries, options):
    # Columns past the 20 stored vectors hold padding only: the search needs
    # the result's 768 MB a query and little more, where heaps reserved for
    # k entries took another 1 GB.
    child = run_child(
        PRELUDE
        + "import vantorel\n"
        + "X = np.random.default_rng(0).standard_normal((20, 64)).astype(np.float32)\n"
        + "index = vantorel.Index(64, num_threads=1, keep_vectors=True)\n"
        + "index.add(X)\n"
        + f"Q = np.atleast_2d({queries})\n"
        + "k = 2**26\n"
        + "cap_address_space(len(Q) * k * 12 + (256 << 20))\n"
        + f"D, I = index.search(Q, k{options})\n"
        + "print(json.dumps([sorted(I[0, :20].tolist()), bool((I[:, 20:] == -1).all()),\n"
        + "                  bool(np.isinf(D[:, 20:]).all()), bool(np.isfinite(D[:, :20]).all())]))\n",
        timeout=120,
    )
    assert child.returncode == 0, child.stderr.decode(errors="replace")
    assert json.loads(child.stdout) == [list(range(20)), True, True, True]


@pytest.mark.skipif(SANITIZED, reason="ASan's operator new aborts instead of throwing")
@pytest.mark.parametrize("make", [
    lambda: vantorel.Index(2**40),
    lambda: vantorel.IVFIndex(2**40, 4),
], ids=["flat", "ivf"])
def test_an_index_too_large_to_allocate_names_its_size(make):
    with pytest.raises(MemoryError, match=r"dim 1099511627776.*8796093022208 bytes"):
        make()
