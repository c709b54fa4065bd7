"""Recall of returned neighbours against a reference top 10: the exact neighbours, or the
neighbours another search returned (how much of the exact mode's top 10 a default search
keeps)."""

from .settings import TRUTH_NEIGHBOURS


def recall_at(found, truth, at):
    """Share of the reference top min(at, 10) that appears among the first `at` results.

    recall@1: the first result is the exact nearest neighbour; recall@10: the
    overlap of the returned and exact top 10, over 10; recall@100: how many of
    the exact top 10 are among the 100 returned, over 10. Averaged over queries.
    """
    wanted = truth[:, :min(at, TRUTH_NEIGHBOURS)]
    hits = (wanted[:, :, None] == found[:, None, :at]).any(axis=2)
    return float(hits.mean())
