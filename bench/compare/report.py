"""REPORT.md: headline ratios, the run's facts, the tables per setting and how they were measured."""

from .exact import QUERY_BLOCK
from .headline import headline_lines, index_headline_lines
from .peers import RABITQ_QUERY_BITS, SCANN_DIMS_PER_BLOCK
from .settings import (CANDIDATE_SWEEP, ENCODE_SAMPLE, INDEX_NEIGHBOURS, LATENCY_QUERIES,
                       MAX_QUERIES, MEASURE_BUDGET_SECONDS, MIN_QUERIES, NEIGHBOURS,
                       QUERY_BUDGET_DIMS, RECALL_TOLERANCE, REFINE_K_FACTOR, SCANN_REORDER,
                       SCANN_TRAINING_SAMPLE, SETTLE_SECONDS, SYMMETRIC_BLOCK, TIMED_RUNS)
from .tables import (index_ratio_table, index_table, main_table, markdown, ratio_table,
                     scan_table, sweep_summary_table, sweep_table)

METHOD_NOTES = f"""\
- Every figure is measured in one process, on the same base vectors and queries. The
  first tables of each setting run the same thread count and k = {NEIGHBOURS} for every
  method; the k = {INDEX_NEIGHBOURS} rows are described below. With more than one thread,
  each method starts after a {SETTLE_SECONDS} s pause, so that the idle worker threads of
  the previous library have stopped spinning.
- Queries per setting, unless given: about {QUERY_BUDGET_DIMS:,} / dim, between
  {MIN_QUERIES} and {MAX_QUERIES:,}, so that the slowest methods (faiss's 4-bit RaBitQ,
  our 8-bit scan) fit the run's time; every method of a setting gets the same queries.
- Search rate: all queries of the setting searched for their {NEIGHBOURS} nearest codes,
  one warm-up call, then the median of {TIMED_RUNS} timed calls. vantorel searches with
  `distance_m_to_n` over blocks of at most {QUERY_BLOCK} queries, each followed by
  `numpy.argpartition` and a sort of the {NEIGHBOURS} selected, row by row; that top-k
  step is single-threaded NumPy and is included in the search time. faiss runs
  `index.search`. NumPy computes `|x|^2 - 2 X q` per block and takes the same top-k step.
- Latency: one query, top {NEIGHBOURS}, warm-up then median of {TIMED_RUNS}; for vantorel
  `distance_1_to_n` followed by the same top-k step.
- Encode rate: the first {ENCODE_SAMPLE:,} base vectors (fewer when the base is smaller),
  warm-up then median of {TIMED_RUNS}; faiss runs `sa_encode` (vectors to codes, the
  index untouched), vantorel `encode_batch`.
- Training time: one run on the whole base (vantorel needs no training). Scalar
  quantizers, RaBitQ (its centroid and the rotation) and PQ are trained on the whole base.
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
  default qb = 0 keeps float queries and is far slower). PQ fast scan: 4-bit
  sub-quantizers, M dividing the dimension with the code size closest to our 4-bit
  code (M = dim is the largest possible).
- Ratios are ours divided by theirs: above 1 means ours is higher (faster for rates,
  slower for latency, more accurate for recall).

The k = {INDEX_NEIGHBOURS} rows (`vantorel.Index.search` and its peers):

- Each method searches all queries of the setting for their {INDEX_NEIGHBOURS} nearest on one
  thread and on two: `vantorel.Index(..., num_threads=1 or 2)` (built afresh for each count,
  the count being fixed when an index is made), `faiss.omp_set_num_threads`, ScaNN's
  `set_num_threads` with `search_batched_parallel`. A warm-up call, then the median of
  {TIMED_RUNS}, 3 or 1 timed calls, as many as fit in about {MEASURE_BUDGET_SECONDS:g} s by the
  warm-up's time. Search peak memory as above, the larger of the two batch searches.
- Latency: one thread, the first {LATENCY_QUERIES} queries searched one at a time after a
  warm-up; the median.
- `vantorel.Index` rows use the default candidates; "refine" rows are built with
  `keep_vectors=True` and search with `refine=True`, re-ranking by the float32 vectors, whose
  4 bytes per coordinate their bytes/vec include (as for the peers that re-rank).
- Today's path: `distance_m_to_n` over blocks of at most {QUERY_BLOCK} queries, then
  `numpy.argpartition` and a sort of the {INDEX_NEIGHBOURS} selected, as in the k = {NEIGHBOURS}
  rows; latency `distance_1_to_n` and the same step.
- faiss: `IndexPQFastScan` with M as in the k = {NEIGHBOURS} rows; the re-ranking peer is
  `IndexRefineFlat` over `IndexPQFastScan` with M dividing the dimension nearest d/2 (d/4 bytes),
  `k_factor` = {REFINE_K_FACTOR}. ScaNN 1.4.2: brute-force asymmetric hashing (no tree),
  `score_ah({SCANN_DIMS_PER_BLOCK}, anisotropic_quantization_threshold=nan)` (plain squared-L2
  quantisation, 4-bit codes of d/4 bytes), trained on {SCANN_TRAINING_SAMPLE:,} sampled rows (its
  default is 100,000), then `reorder({SCANN_REORDER})`: its best {SCANN_REORDER} re-ranked by the
  float32 vectors. Ratios pair each `vantorel.Index` row with today's path at its bit width and
  with the fast scan peer, and each refine row with the peers that re-rank.
- Candidates: `vantorel.Index.search(Q, {INDEX_NEIGHBOURS}, candidates=c)` for c in
  {", ".join(map(str, CANDIDATE_SWEEP))}, the default, and the whole base (every code ranked
  exactly: the full scan), on the run's thread count, timed as above. The default must keep
  recall@10 within {RECALL_TOLERANCE} of the full scan's.
- minilm-debian: real sentence embeddings (`../shared/data/minilm-debian/`, float16 on
  disk, widened to float32), searched with all their queries; recall against the exact
  neighbours shipped with them (`gt_ids.i32.npy`), or computed as for the synthetic sets when
  fewer base rows are used (`--num-base`, `--quick`).
"""


def write_report(path, facts, settings, figures_by_setting, plot_files):
    lines = ["# vantorel against faiss and ScaNN, side by side", "",
             f"## Headline at k = {NEIGHBOURS} (ours ÷ theirs, each peer against our method nearest "
             "in bytes)", ""]
    lines += headline_lines(figures_by_setting)
    lines += [f"## vantorel.Index.search at k = {INDEX_NEIGHBOURS} (ours ÷ theirs)", ""]
    lines += index_headline_lines(figures_by_setting)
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
        ["setting", "dim", "base vectors", "queries", "k"],
        [[s.name, str(s.dim), f"{s.num_base:,}", f"{s.num_queries:,}",
          f"{NEIGHBOURS} and {INDEX_NEIGHBOURS}"]
         for s in settings]), ""]
    for setting, figures in figures_by_setting.items():
        ours = [f for f in figures.methods if f.family == "vantorel"]
        peers = [f for f in figures.methods if f.family != "vantorel"]
        lines += [f"## {setting}", "", main_table(figures.methods), "",
                  "Ours ÷ theirs:", "", ratio_table(ours, peers), "",
                  "Our kernels alone:", "", scan_table(ours), "",
                  f"At k = {INDEX_NEIGHBOURS}, on one thread and on two:", "",
                  index_table(figures.index_rows), "",
                  f"Ours ÷ theirs at k = {INDEX_NEIGHBOURS}:", "",
                  index_ratio_table(figures.index_rows), ""]
    lines += ["## Plots", ""] + [f"![{name}]({name})" for name in plot_files] + [""]
    lines += ["## How it was measured", "", METHOD_NOTES]
    path.write_text("\n".join(lines))
