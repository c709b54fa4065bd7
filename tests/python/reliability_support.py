"""What the reliability tests (fuzz, leaks, threads, forks, memory) share."""


def _asan_runtime_loaded():
    with open("/proc/self/maps") as maps:
        return any("libasan" in line for line in maps)


# True in the sanitizer run (tools/run-sanitized-tests).  There, operator new
# aborts the process instead of throwing std::bad_alloc, an address-space
# limit cannot hold ASan's shadow memory, resident memory follows ASan's
# quarantine of freed blocks, and every call is several times slower.
SANITIZED = _asan_runtime_loaded()
