"""Vantorel: fast, exact, training-free 4- and 8-bit compression of float32
embeddings, and nearest-neighbour search over the codes."""

from _vantorel import PreparedQuery, VantorelSpace

from .index import Index, PaddingWarning
from .ivf_index import IVFIndex

__all__ = ["IVFIndex", "Index", "PaddingWarning", "PreparedQuery", "VantorelSpace"]
