"""Vantorel: fast, exact, training-free 4- and 8-bit compression of float32
embeddings, and nearest-neighbour search over the codes."""

import os

# OpenMP threads that wait for work sleep rather than spin, unless the user
# chose otherwise: spinning, they took the cores of the threads that had
# work on a host other processes kept busy (a one-query search on 15 threads
# took 24 ms, against 0.09 ms on one).  libgomp reads this once, when the
# native module first loads it; the variable is then taken out again, since
# OpenMP runtimes loaded later (faiss and PyTorch wheels bundle their own)
# and child processes would read it too and lose their own default.
_SLEEPING_WAITERS = "OMP_WAIT_POLICY" not in os.environ and "GOMP_SPINCOUNT" not in os.environ
if _SLEEPING_WAITERS:
    os.environ["OMP_WAIT_POLICY"] = "PASSIVE"
try:
    from _vantorel import PreparedQuery, VantorelSpace
finally:
    if _SLEEPING_WAITERS:
        os.environ.pop("OMP_WAIT_POLICY", None)

from ._index import simd_level
from .index import Index, PaddingWarning
from .ivf_index import EmptyListsWarning, IVFIndex

__all__ = ["EmptyListsWarning", "IVFIndex", "Index", "PaddingWarning", "PreparedQuery",
           "VantorelSpace", "simd_level"]
