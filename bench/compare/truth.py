"""The exact top 10 of every query, computed once per data set and cached."""

from .cache import cached_array, content_key
from .exact import exact_neighbours
from .settings import TRUTH_NEIGHBOURS


def ground_truth(base, queries, cache_dir):
    name = f"truth-{content_key(base, queries)}-top{TRUTH_NEIGHBOURS}"
    return cached_array(cache_dir, name,
                        lambda: exact_neighbours(base, queries, TRUTH_NEIGHBOURS))
