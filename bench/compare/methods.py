"""The methods compared on a setting, ours first."""

from .numpy_exact import NumpyExact
from .ours import VantorelScan
from .peers import faiss_peers


def methods_for(dim, threads):
    ours = [VantorelScan(dim, bits, threads) for bits in (4, 8)]
    return ours + [NumpyExact(dim)] + faiss_peers(dim, ours[0].bytes_per_vector())
