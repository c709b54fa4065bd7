"""The tables of the report and the terminal, as Markdown."""

from .settings import RECALL_TOLERANCE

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


def index_table(rows):
    """The k = 10 rows: what each ran at, batch search rate and latency per thread count,
    recall, our add rate, peak memory."""
    threads = list(rows[0].queries_per_s)
    header = (["method", "run at", "bytes/vec"] + [f"search q/s, {t} thr" for t in threads]
              + [f"latency ms, {t} thr" for t in threads] + ["R@10"]
              + [f"add vec/s, {t} thr" for t in threads] + ["search peak MB"])
    body = [[r.method, r.setting_label or "—", number(r.bytes_per_vector, 4)]
            + [number(r.queries_per_s[t]) for t in threads]
            + [number(1e3 * r.latency_seconds[t]) for t in threads] + [f"{r.recall_10:.3f}"]
            + [number((r.add_per_s or {}).get(t)) for t in threads]
            + [number(r.search_peak_bytes / MB)] for r in rows]
    return markdown(header, body)


def index_pairs(rows):
    """(ours, theirs) among the k = 10 rows: each Index row against the peer; each refine row
    against the peers that also re-rank."""
    pairs = []
    for mine in rows:
        if mine.role == "index":
            pairs += [(mine, r) for r in rows if r.role == "peer"]
        elif mine.role == "index refine":
            pairs += [(mine, r) for r in rows if r.role == "re-ranking peer"]
    return pairs


def index_ratio_table(rows):
    threads = list(rows[0].queries_per_s)
    header = (["ours", "theirs"] + [f"search rate, {t} thr" for t in threads]
              + [f"latency, {t} thr" for t in threads] + ["R@10 ours", "R@10 theirs"])
    body = [[mine.method, peer.method]
            + [ratio(mine.queries_per_s[t], peer.queries_per_s[t]) for t in threads]
            + [ratio(mine.latency_seconds[t], peer.latency_seconds[t]) for t in threads]
            + [f"{mine.recall_10:.3f}", f"{peer.recall_10:.3f}"]
            for mine, peer in index_pairs(rows)]
    return markdown(header, body)


STAGES = ("prepare", "tables", "first_pass", "rerank")  # as IndexCore.stage_times names them


def stage_table(figures_by_setting):
    """Median time of each stage of one query, beside the whole Index.search call."""
    body = []
    for setting, figures in figures_by_setting.items():
        for row in (r for r in figures.index_rows if r.stages):
            stages = [1e6 * row.stages[name] for name in STAGES]
            body.append([setting, f"{row.bits}", row.setting_label]
                        + [number(value) for value in stages]
                        + [number(sum(stages)),
                           number(1e6 * row.latency_seconds[1])])
    return markdown(["set", "bits", "run at"] + [f"{name} µs" for name in STAGES]
                    + ["sum µs", "Index.search µs, 1 thr"], body)


def memory_table(figures_by_setting):
    """Bytes per stored vector of each array of our indexes."""
    body = []
    for setting, figures in figures_by_setting.items():
        for row in (r for r in figures.index_rows if r.memory):
            m = row.memory
            body.append([setting, row.method, str(m.code_size)]
                        + [number(m.parts.get(name), 4) for name in
                           ("codes", "coarse", "coarse_norms")]
                        + [number(m.search_bytes, 4), f"{m.search_bytes / m.code_size:.3f}×",
                           number(m.parts["ids"], 4), number(m.parts.get("vectors"), 4)])
    return markdown(["set", "method", "standard code B", "codes B", "coarse plane B",
                     "coarse norms B", "search bytes B", "÷ standard code", "ids B",
                     "vectors B"], body)


def calibration_table(figures_by_setting, target):
    """The re-ranked counts each method that re-ranks tried, and the one it ran at."""
    body = []
    for setting, figures in figures_by_setting.items():
        for row in (r for r in figures.index_rows if r.calibration):
            c = row.calibration
            tried = ", ".join(f"{count:,}: {recall:.4f}" for count, recall in c.recalls.items())
            fewest = f"{c.chosen:,}" if c.chosen is not None else "none on the grid"
            body.append([setting, row.method, tried, fewest, row.setting_label])
    return markdown(["set", "method", "re-ranked: R@10 tried", f"fewest reaching {target}",
                     "run at"], body)


def sweep_table(sweep):
    """Recall@10 and search rate against the first-pass candidates, with the full scan's."""
    full = sweep.full_scan

    def label(point):
        if point is full:
            return f"{point.candidates:,} (full scan)"
        return f"{point.candidates:,}" + (" (default)" if
                                          point.candidates == sweep.default_candidates else "")

    body = [[label(p), f"{p.recall_10:.4f}", f"{p.recall_10 - full.recall_10:+.4f}",
             number(p.queries_per_s)] for p in sweep.points]
    return "\n".join([
        f"{sweep.method}, k = 10, {sweep.threads} thread(s), the first {sweep.queries:,} "
        "queries: recall@10 against candidates",
        "", markdown(["candidates", "R@10", "R@10 − full scan", "search q/s"], body), "",
        sweep_verdict(sweep)])


def within_tolerance(sweep, point):
    return sweep.full_scan.recall_10 - point.recall_10 <= RECALL_TOLERANCE


def fewest_within(sweep):
    """The first point whose recall@10 is within RECALL_TOLERANCE of the full scan's."""
    return next(p for p in sweep.points if within_tolerance(sweep, p))


def sweep_verdict(sweep):
    """Which candidates keep recall@10 within RECALL_TOLERANCE of the full scan's."""
    full = sweep.full_scan
    default = [p for p in sweep.points if p.candidates == sweep.default_candidates]
    line = (f"Fewest candidates within {RECALL_TOLERANCE} of the full scan's recall@10 "
            f"({full.recall_10:.4f}): {fewest_within(sweep).candidates:,}.")
    if default:
        verdict = "within" if within_tolerance(sweep, default[0]) else "NOT within"
        line += (f" The default, {sweep.default_candidates:,}, is {verdict} it "
                 f"({default[0].recall_10:.4f}).")
    else:
        line += f" The default, {sweep.default_candidates:,}, ranks every code of this base."
    return line


def sweep_summary_table(figures_by_setting):
    """Recall@10 of every set and bit width against the candidates, in one table."""
    columns = sorted({p.candidates for figures in figures_by_setting.values()
                      for sweep in figures.sweeps for p in sweep.points[:-1]})
    header = (["set", "method"] + [f"{c:,}" for c in columns]
              + ["full scan", "fewest within", "default"])
    body = []
    for setting, figures in figures_by_setting.items():
        for sweep in figures.sweeps:
            recall = {p.candidates: f"{p.recall_10:.4f}" for p in sweep.points[:-1]}
            body.append([setting, sweep.method] + [recall.get(c, "—") for c in columns]
                        + [f"{sweep.full_scan.recall_10:.4f}",
                           f"{fewest_within(sweep).candidates:,}",
                           f"{sweep.default_candidates:,}"])
    return markdown(header, body)
