"""REPORT.md: the goals, the headline ratios, the run's facts, the tables per setting and how
they were measured; and the lines printed at the end of a run."""

from .exact import QUERY_BLOCK
from .goals import SEARCH_ROOM_MIB, goal_rows, goal_table
from .peers import RABITQ_QUERY_BITS, SCANN_DIMS_PER_BLOCK
from .settings import (ADD_BUDGET_SECONDS, ADD_RUNS, CANDIDATE_SWEEP, ENCODE_SAMPLE,
                       INDEX_NEIGHBOURS, INDEX_QUERIES, K100_MAX_DIM, LATENCY_QUERIES, MAX_QUERIES,
                       MEASURE_BUDGET_SECONDS, MIN_QUERIES, NEIGHBOURS, QUERY_BUDGET_DIMS,
                       RECALL_TOLERANCE, REFINE_RECALL, RERANK_GRID, SCANN_TRAINING_SAMPLE,
                       SETTLE_SECONDS, STAGE_QUERIES, SWEEP_BUDGET_SECONDS, SWEEP_QUERIES,
                       SYMMETRIC_BLOCK, TIMED_RUNS)
from .tables import (calibration_table, index_pairs, index_ratio_table, index_table, main_table,
                     markdown, memory_table, nearest_in_bytes, number, ratio, ratio_table,
                     scan_table, stage_table, sweep_summary_table, sweep_table)

METHOD_NOTES = f"""\
- Every figure is measured in one process, on the same base vectors and queries. Each
  setting has {INDEX_QUERIES:,} queries (fewer when given or when the set has fewer); the
  k = {INDEX_NEIGHBOURS} rows use them all, the other tables a prefix, as said below. With
  more than one thread, each method starts after a {SETTLE_SECONDS} s pause, so that the idle
  worker threads of the previous library have stopped spinning.

The k = {NEIGHBOURS} tables (today's scan path and every faiss index):

- They run on settings up to d = {K100_MAX_DIM:,} (`--k100-max-dim`), the same thread count
  and k = {NEIGHBOURS} for every method, on a prefix of the queries: about
  {QUERY_BUDGET_DIMS:,} / dim, between {MIN_QUERIES} and {MAX_QUERIES:,}, so that the slowest
  methods (faiss's 4-bit RaBitQ, our 8-bit scan) fit the run's time.
- Search rate: all those queries searched for their {NEIGHBOURS} nearest codes,
  one warm-up call, then the median of {TIMED_RUNS}, 3 or 1 timed calls, as many as fit in
  about {MEASURE_BUDGET_SECONDS:g} s by the warm-up's time. vantorel searches with
  `distance_m_to_n` over blocks of at most {QUERY_BLOCK} queries, each followed by
  `numpy.argpartition` and a sort of the {NEIGHBOURS} selected, row by row; that top-k
  step is single-threaded NumPy and is included in the search time. faiss runs
  `index.search`. NumPy computes `|x|^2 - 2 X q` per block and takes the same top-k step.
- Latency: one query, top {NEIGHBOURS}, warm-up then median of {TIMED_RUNS}; for vantorel
  `distance_1_to_n` followed by the same top-k step.
- Encode rate: the first {ENCODE_SAMPLE:,} base vectors (fewer when the base is smaller),
  timed as the search rate; faiss runs `sa_encode` (vectors to codes, the
  index untouched), vantorel `encode_batch`.
- Training time: one run on the whole base, on one thread (an OpenMP team training PQ's
  many tiny k-means slows down tens of times when another process shares the cores);
  vantorel needs no training. Scalar quantizers, RaBitQ (its centroid and the rotation) and
  PQ are trained on the whole base.
- Recall against the exact top 10 of each query (brute force in float32, each query's
  best candidates ranked again by directly computed sum((x - q)^2)):
  recall@1 = share of queries whose first result is the exact nearest neighbour;
  recall@10 = |returned top 10 ∩ exact top 10| / 10; recall@100 = |returned top 100 ∩
  exact top 10| / 10; each averaged over the queries.
- Peak memory of a step ("add": the whole base into the index or codes; "search"):
  the kernel's high-water mark of resident memory (VmHWM), reset by writing 5 to
  /proc/self/clear_refs as the step begins, minus the resident size at that moment, so
  it is what the step adds. glibc is told to map every block of 128 KiB or more on its
  own, so memory freed by an earlier step cannot hide a later step's growth.
- Our kernels alone, without the top-k step: code bytes read per second = pairs per
  second × code size. `distance_m_to_n` reads every code once per query, so caches may
  serve part of it; `distance_1_to_n` streams the codes once. The share is taken of the
  single-thread NumPy read rate measured in this run. "Share of search time" is the
  part of the search spent in `distance_m_to_n`; the rest is the top-k selection. The
  symmetric rate is `distance_m_to_n_symmetric` on the first {SYMMETRIC_BLOCK[0]} × the
  first {SYMMETRIC_BLOCK[1]:,} codes of the base.
- faiss RaBitQ: `IndexRaBitQ(d, METRIC_L2, bits)` behind `IndexPreTransform` with a
  `RandomRotationMatrix`, queries quantized to qb = {RABITQ_QUERY_BITS} bits (faiss's
  default qb = 0 keeps float queries and is far slower). PQ fast scan: `IndexPQFastScan`
  with M = d 4-bit sub-quantizers (d/2 bytes), the most its layout allows.
- Ratios are ours divided by theirs: above 1 means ours is higher (faster for rates,
  slower for latency, more accurate for recall).

The k = {INDEX_NEIGHBOURS} rows (`vantorel.Index.search` and its peers):

- Each method searches all queries of the setting for their {INDEX_NEIGHBOURS} nearest on one
  thread and on two: `vantorel.Index(..., num_threads=1 or 2)` (built afresh for each count,
  the count being fixed when an index is made), `faiss.omp_set_num_threads`, ScaNN's
  `set_num_threads` with `search_batched_parallel`. A warm-up call, then the median of
  {TIMED_RUNS}, 3 or 1 timed calls, as many as fit in about {MEASURE_BUDGET_SECONDS:g} s by the
  warm-up's time. Search peak memory as above, the larger of the two batch searches: for
  ours, what a search adds over the index (the goal allows {SEARCH_ROOM_MIB} MiB).
- Latency: on each thread count, the first {LATENCY_QUERIES} queries searched one at a time
  after a warm-up; the median.
- `vantorel.Index` rows without refine use the default candidates
  (`Index.default_candidates(10)`). Their bytes/vec is read from the index's arrays
  (`IndexCore.state()`): the standard codes, the coarse plane the first pass scans and its
  bfloat16 norms, per stored vector; the 8 bytes of id per vector are left out, as for every
  peer, and shown in the memory table. Add rate: `Index.add` of the whole base into a fresh
  index, the median of up to {ADD_RUNS} adds as fit in {ADD_BUDGET_SECONDS:g} s.
- Per-stage split: `IndexCore.stage_times(query, 10, default candidates)`, which runs one
  search on the calling thread and times its stages: `prepare` (the query's rotation),
  `tables` (the first pass's lookup tables), `first_pass` (the coarse scan), `rerank`
  (candidate selection and exact estimates). After a warm-up of 10 queries, the first
  {STAGE_QUERIES} queries each once; the median of each stage. Beside it, the 1-thread
  latency of the whole `Index.search` call, which adds the Python wrapper and the results;
  the stages are timed one by one, so their sum need not match that call.
- The methods that re-rank by float32 vectors ("refine" rows, built with `keep_vectors=True`
  and searched with `refine=True`; faiss `IndexRefineFlat` over `IndexPQFastScan` with M =
  d/2, two coordinates per sub-quantizer; ScaNN 1.4.2's brute-force asymmetric hashing, no
  tree, `score_ah({SCANN_DIMS_PER_BLOCK}, anisotropic_quantization_threshold=nan)`, plain
  squared-L2 quantisation, 4-bit codes of d/4 bytes, trained on {SCANN_TRAINING_SAMPLE:,}
  sampled rows, its default being 100,000) each run at the fewest re-ranked candidates
  reaching recall@10 ≥ {REFINE_RECALL} on this set's queries: our `candidates`, faiss's
  `k_factor` × 10, ScaNN's `pre_reorder_num_neighbors`, all on one grid
  ({", ".join(f"{c:,}" for c in RERANK_GRID)}), found by binary search (recall grows with
  the count) on the 2-thread index, then timed as above. Their bytes/vec include the 4 bytes
  per coordinate of the vectors.
- Candidates: `vantorel.Index.search(Q, {INDEX_NEIGHBOURS}, candidates=c)` for c in
  {", ".join(map(str, CANDIDATE_SWEEP))}, the default, and the whole base (every code ranked
  exactly: the full scan), on the run's thread count and the first {SWEEP_QUERIES} queries
  (the full scan of 1,000 would take minutes at d = 1536); a warm-up call, then timed calls
  as fit in {SWEEP_BUDGET_SECONDS:g} s; the full scan in one call. The default must keep
  recall@10 within {RECALL_TOLERANCE} of the full scan's: the goals compare the two on these
  queries.
- minilm-debian: real sentence embeddings (`../shared/data/minilm-debian/`, float16 on
  disk, widened to float32), searched with all their queries; recall against the exact
  neighbours shipped with them (`gt_ids.i32.npy`), or computed as for the synthetic sets when
  fewer base rows are used (`--num-base`, `--quick`).
"""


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


def labelled(row):
    return f"{row.method} ({row.setting_label})" if row.setting_label else row.method


def index_pair_line(mine, peer):
    rates = ", ".join(f"{ratio(mine.queries_per_s[t], peer.queries_per_s[t])} on {t} thr"
                      for t in mine.queries_per_s)
    latencies = ", ".join(f"{ratio(mine.latency_seconds[t], peer.latency_seconds[t])} on {t} thr"
                          for t in mine.latency_seconds)
    return (f"{labelled(mine)} vs {labelled(peer)}: search rate {rates}, latency {latencies}; "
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
    """The k = 100 pairs, on the settings that have those tables."""
    with_methods = {s: f for s, f in figures_by_setting.items() if f.methods}
    lines = [f"Biggest gap: {biggest_gap(with_methods)}.", ""]
    for setting, figures in with_methods.items():
        lines += [f"{setting}:"] + [f"- {pair_line(mine, peer)}"
                                    for mine, peer in matched_pairs(figures.methods)] + [""]
    return lines


def index_headline_lines(figures_by_setting):
    lines = []
    for setting, figures in figures_by_setting.items():
        lines += [f"{setting}:"] + [f"- {index_pair_line(mine, peer)}"
                                    for mine, peer in index_pairs(figures.index_rows)] + [""]
    return lines


def goal_lines(figures_by_setting, caveat):
    """The goal table, under a line saying when this run cannot settle the goals."""
    lines = [f"Goals of issue 13 at k = {INDEX_NEIGHBOURS}, ratios ours ÷ theirs from this run:",
             ""]
    if caveat:
        lines += [f"**This run cannot settle the goals: {caveat}. Its figures only show that "
                  "the benchmark runs; they are not the real ones.**", ""]
    return lines + [goal_table(goal_rows(figures_by_setting)), ""]


def write_report(path, facts, settings, figures_by_setting, plot_files, caveat):
    lines = ["# vantorel against faiss and ScaNN, side by side", "", "## Goals", ""]
    lines += goal_lines(figures_by_setting, caveat)
    lines += ["## Time of one query by stage (4-bit and 8-bit, default candidates, one thread)",
              "", stage_table(figures_by_setting), ""]
    lines += ["## Memory per vector", "", memory_table(figures_by_setting), ""]
    lines += [f"## Re-ranked candidates for recall@10 ≥ {REFINE_RECALL}", "",
              calibration_table(figures_by_setting, REFINE_RECALL), ""]
    lines += [f"## vantorel.Index.search at k = {INDEX_NEIGHBOURS} (ours ÷ theirs)", ""]
    lines += index_headline_lines(figures_by_setting)
    if any(figures.methods for figures in figures_by_setting.values()):
        lines += [f"## Headline at k = {NEIGHBOURS} (ours ÷ theirs, each peer against our "
                  "method nearest in bytes)", ""]
        lines += headline_lines(figures_by_setting)
    lines += ["## Choosing the default candidates", "",
              f"Recall@10 of `vantorel.Index.search(Q, {INDEX_NEIGHBOURS}, candidates=c)`; the "
              f"default must stay within {RECALL_TOLERANCE} of the full scan (every code ranked "
              "exactly). Search rates per set below.", "",
              sweep_summary_table(figures_by_setting), ""]
    for setting, figures in figures_by_setting.items():
        lines += [f"### {setting}", ""]
        for sweep in figures.sweeps:
            lines += [sweep_table(sweep), ""]
    lines += ["## Run", "", markdown(["", ""], facts), ""]
    lines += ["## Settings", "", markdown(
        ["setting", "dim", "base vectors", "queries", f"queries at k = {NEIGHBOURS}"],
        [[s.name, str(s.dim), f"{s.num_base:,}", f"{s.num_queries:,}",
          f"{s.k100_queries:,}" if s.k100_queries else "— (left out)"]
         for s in settings]), ""]
    for setting, figures in figures_by_setting.items():
        lines += [f"## {setting}", ""]
        if figures.methods:
            ours = [f for f in figures.methods if f.family == "vantorel"]
            peers = [f for f in figures.methods if f.family != "vantorel"]
            lines += [main_table(figures.methods), "",
                      "Ours ÷ theirs:", "", ratio_table(ours, peers), "",
                      "Our kernels alone:", "", scan_table(ours), ""]
        lines += [f"At k = {INDEX_NEIGHBOURS}, on one thread and on two:", "",
                  index_table(figures.index_rows), "",
                  f"Ours ÷ theirs at k = {INDEX_NEIGHBOURS}:", "",
                  index_ratio_table(figures.index_rows), ""]
    lines += ["## Plots", ""] + [f"![{name}]({name})" for name in plot_files] + [""]
    lines += ["## How it was measured", "", METHOD_NOTES]
    path.write_text("\n".join(lines))
