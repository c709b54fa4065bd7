"""The methods compared on a setting, ours first: at k = 100, and among the k = 10 rows."""

from .numpy_exact import NumpyExact
from .ours import VantorelIndex, VantorelScan
from .peers import faiss_peers, k10_peers
from .settings import INDEX_THREADS


def methods_for(dim, threads):
    ours = [VantorelScan(dim, bits, (threads,)) for bits in (4, 8)]
    return ours + [NumpyExact(dim)] + faiss_peers(dim, ours[0].bytes_per_vector())


def index_methods_for(dim, threads):
    """vantorel.Index with and without refine, today's scan path, then the peers."""
    scans = [VantorelScan(dim, bits, INDEX_THREADS,
                          name=f"vantorel {bits}-bit distance_m_to_n + argpartition")
             for bits in (4, 8)]
    indexes = [VantorelIndex(dim, bits, refine) for refine in (False, True) for bits in (4, 8)]
    return indexes + scans + k10_peers(dim, scans[0].bytes_per_vector(), threads)
