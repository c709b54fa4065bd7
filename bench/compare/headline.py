"""The headline: each peer against our method nearest to it in bytes per vector, and the
vantorel.Index rows at k = 10 against today's scan path and the peers."""

from .tables import index_pairs, nearest_in_bytes, number, ratio


def matched_pairs(figures):
    """(ours, peer) for every peer, ours being our method nearest in code size."""
    ours = [f for f in figures if f.family == "vantorel"]
    return [(nearest_in_bytes(ours, peer), peer) for peer in figures if peer.family != "vantorel"]


def pair_line(mine, peer):
    encode = (f", encode rate {ratio(mine.encode_per_s, peer.encode_per_s)}"
              if peer.encode_per_s is not None else "")
    training = (f"; it trains for {number(peer.train_seconds)} s, we need no training"
                if peer.train_seconds is not None else "")
    return (f"{mine.method} ({mine.bytes_per_vector} B) vs {peer.method} "
            f"({peer.bytes_per_vector} B): search rate "
            f"{ratio(mine.search_queries_per_s, peer.search_queries_per_s)}, latency "
            f"{ratio(mine.latency_seconds, peer.latency_seconds)}{encode}; "
            f"R@10 {mine.recall_10:.3f} vs {peer.recall_10:.3f}{training}")


def index_pair_line(mine, peer):
    rates = ", ".join(f"{ratio(mine.queries_per_s[t], peer.queries_per_s[t])} on {t} thr"
                      for t in mine.queries_per_s)
    return (f"{mine.method} vs {peer.method}: search rate {rates}, latency "
            f"{ratio(mine.latency_seconds, peer.latency_seconds)}; "
            f"R@10 {mine.recall_10:.3f} vs {peer.recall_10:.3f}")


def biggest_gap(figures_by_setting):
    """The matched pair where our search rate falls furthest below the peer's."""
    pairs = [(setting, mine, peer) for setting, figures in figures_by_setting.items()
             for mine, peer in matched_pairs(figures.methods)]
    setting, mine, peer = min(pairs, key=lambda p: p[1].search_queries_per_s
                              / p[2].search_queries_per_s)
    return (f"{setting}: {mine.method} searches at "
            f"{ratio(mine.search_queries_per_s, peer.search_queries_per_s)} the rate of "
            f"{peer.method} ({mine.search_queries_per_s:,.0f} vs "
            f"{peer.search_queries_per_s:,.0f} queries/s; R@10 {mine.recall_10:.3f} vs "
            f"{peer.recall_10:.3f})")


def headline_lines(figures_by_setting):
    lines = [f"Biggest gap: {biggest_gap(figures_by_setting)}.", ""]
    for setting, figures in figures_by_setting.items():
        lines += [f"{setting}:"] + [f"- {pair_line(mine, peer)}"
                                    for mine, peer in matched_pairs(figures.methods)] + [""]
    return lines


def index_headline_lines(figures_by_setting):
    lines = []
    for setting, figures in figures_by_setting.items():
        lines += [f"{setting}:"] + [f"- {index_pair_line(mine, peer)}"
                                    for mine, peer in index_pairs(figures.index_rows)] + [""]
    return lines
