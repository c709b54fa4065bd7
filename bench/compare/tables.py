"""The tables of the report and the terminal, as Markdown."""

MB = 1e6


def markdown(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def number(value, digits=3):
    """A value with `digits` significant digits and thousands separators; '—' when absent."""
    if value is None:
        return "—"
    if abs(value) >= 10 ** digits:
        return f"{value:,.0f}"
    return f"{value:,.{digits}g}"


def ratio(ours, theirs):
    if ours is None or theirs is None or theirs == 0:
        return "—"
    return f"{ours / theirs:.2f}×"


def main_table(figures):
    header = ["method", "bytes/vec", "train s", "encode vec/s", "search q/s", "latency ms",
              "R@1", "R@10", "R@100", "add peak MB", "search peak MB"]
    rows = [[f.method, str(f.bytes_per_vector), number(f.train_seconds), number(f.encode_per_s),
             number(f.search_queries_per_s), number(1e3 * f.latency_seconds),
             f"{f.recall_1:.3f}", f"{f.recall_10:.3f}", f"{f.recall_100:.3f}",
             number(f.add_peak_bytes / MB), number(f.search_peak_bytes / MB)]
            for f in figures]
    return markdown(header, rows)


def nearest_in_bytes(ours, peer):
    """Our method whose code size is closest to the peer's (the smaller code on a tie)."""
    return min(ours, key=lambda f: (abs(f.bytes_per_vector - peer.bytes_per_vector),
                                    f.bytes_per_vector))


def ratio_table(ours, peers):
    """Each of our methods against each peer, ours divided by theirs."""
    header = ["peer", "peer bytes/vec"]
    for mine in ours:
        header += [f"{mine.method}: {what}" for what in
                   ("search rate", "latency", "encode rate", "R@10")]
    rows = []
    for peer in peers:
        row = [peer.method, str(peer.bytes_per_vector)]
        for mine in ours:
            row += [ratio(mine.search_queries_per_s, peer.search_queries_per_s),
                    ratio(mine.latency_seconds, peer.latency_seconds),
                    ratio(mine.encode_per_s, peer.encode_per_s),
                    ratio(mine.recall_10, peer.recall_10)]
        rows.append(row)
    return markdown(header, rows)


def scan_table(ours):
    header = ["method", "m_to_n M pairs/s", "m_to_n code GB/s", "m_to_n share of read rate",
              "m_to_n share of search time", "1_to_n ms", "1_to_n code GB/s",
              "1_to_n share of read rate", "symmetric M pairs/s"]
    rows = [[f.method, number(f.scan.batch_pairs_per_s / 1e6),
             number(f.scan.batch_code_bytes_per_s / 1e9),
             f"{100 * f.scan.batch_share_of_memory_rate:.0f}%",
             f"{100 * f.scan.batch_share_of_search_time:.0f}%",
             number(1e3 * f.scan.single_seconds), number(f.scan.single_code_bytes_per_s / 1e9),
             f"{100 * f.scan.single_share_of_memory_rate:.0f}%",
             number(f.scan.symmetric_pairs_per_s / 1e6)] for f in ours]
    return markdown(header, rows)
