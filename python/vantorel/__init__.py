"""Vantorel: fast, exact, training-free 4- and 8-bit compression of float32
embeddings, and nearest-neighbour search over the codes."""

from _vantorel import PreparedQuery, VantorelSpace

from .index import Index, PaddingWarning

__all__ = ["Index", "PaddingWarning", "PreparedQuery", "VantorelSpace"]
