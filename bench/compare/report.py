"""REPORT.md: headline ratios, the run's facts, the tables per setting and how they were measured."""

from .exact import QUERY_BLOCK
from .headline import headline_lines
from .peers import RABITQ_QUERY_BITS
from .settings import (ENCODE_SAMPLE, MAX_QUERIES, MIN_QUERIES, NEIGHBOURS, QUERY_BUDGET_DIMS,
                       SETTLE_SECONDS, SYMMETRIC_BLOCK, TIMED_RUNS)
from .tables import main_table, markdown, ratio_table, scan_table

METHOD_NOTES = f"""\
- Every figure is measured in one process, on the same base vectors and queries,
  with the same thread count and k = {NEIGHBOURS} for every method. With more than one
  thread, each method starts after a {SETTLE_SECONDS} s pause, so that the idle worker
  threads of the previous library have stopped spinning.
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
"""


def write_report(path, facts, settings, figures_by_setting, plot_files):
    lines = ["# vantorel against faiss, side by side", "",
             "## Headline (ours ÷ theirs, each peer against our method nearest in bytes)", ""]
    lines += headline_lines(figures_by_setting)
    lines += ["## Run", "", markdown(["", ""], facts), ""]
    lines += ["## Settings", "", markdown(
        ["setting", "dim", "base vectors", "queries", "k"],
        [[s.name, str(s.dim), f"{s.num_base:,}", f"{s.num_queries:,}", str(NEIGHBOURS)]
         for s in settings]), ""]
    for setting, figures in figures_by_setting.items():
        ours = [f for f in figures if f.family == "vantorel"]
        peers = [f for f in figures if f.family != "vantorel"]
        lines += [f"## {setting}", "", main_table(figures), "",
                  "Ours ÷ theirs:", "", ratio_table(ours, peers), "",
                  "Our kernels alone:", "", scan_table(ours), ""]
    lines += ["## Plots", ""] + [f"![{name}]({name})" for name in plot_files] + [""]
    lines += ["## How it was measured", "", METHOD_NOTES]
    path.write_text("\n".join(lines))
