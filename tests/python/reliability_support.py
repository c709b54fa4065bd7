"""What the reliability tests (fuzz, leaks, threads, forks, memory) share."""

import contextlib
import threading


def _asan_runtime_loaded():
    with open("/proc/self/maps") as maps:
        return any("libasan" in line for line in maps)


# True in the sanitizer run (tools/run-sanitized-tests).  There, operator new
# aborts the process instead of throwing std::bad_alloc, an address-space
# limit cannot hold ASan's shadow memory, resident memory follows ASan's
# quarantine of freed blocks, and every call is several times slower.
SANITIZED = _asan_runtime_loaded()


def run_in_threads(count, work, timeout=300):
    """Runs work(t) for t in range(count) on `count` threads started together;
    fails on a thread that hangs or raises (naming the thread)."""
    errors = []
    start = threading.Barrier(count)

    def body(t):
        try:
            start.wait()
            work(t)
        except BaseException as error:  # reported below, with the thread's number
            errors.append((t, error))

    threads = [threading.Thread(target=body, args=(t,)) for t in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=timeout)
    assert not any(thread.is_alive() for thread in threads), "a thread hangs"
    assert not errors, errors


@contextlib.contextmanager
def edit_waiting_behind_a_read(index, elsewhere=False, timeout=60):
    """Holds a long read of `index` (what a save holds while it writes), on
    this thread or with `elsewhere` on a thread of its own, with another
    thread's removal of id 0 waiting for the lock behind it; the removal goes
    once the block ends."""
    if elsewhere:
        taken, done = threading.Event(), threading.Event()

        def hold():
            guard = index._core.read()
            taken.set()
            done.wait()
            guard.release()

        threading.Thread(target=hold, daemon=True).start()
        taken.wait()
        release = done.set
    else:
        release = index._core.read().release
    edit = threading.Thread(target=index.remove, args=([0],), daemon=True)
    edit.start()
    try:
        edit.join(0.2)
        assert edit.is_alive(), "the removal did not wait for the read"
        yield
    finally:
        release()
        edit.join(timeout)
    assert not edit.is_alive(), "the removal hangs"
