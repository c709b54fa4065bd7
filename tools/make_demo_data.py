"""Remakes examples/data/: a small subset of the minilm-debian set for the demo.

Takes a seeded sample of queries and, so that their results are worth
reading, every base paragraph among each one's ten true nearest neighbours;
then fills the base up with a seeded sample of the other paragraphs.  Rows
keep their order in the full set.  Writes float16 vectors as .npy, the base
texts gzipped (without a timestamp, so that a rerun gives the same bytes)
and the query texts as plain lines.

    .venv/bin/python tools/make_demo_data.py [--source DIR] [--out DIR]
"""

import argparse
import gzip
import os

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NUM_BASE = 12_000
NUM_QUERIES = 300
NEIGHBOURS_KEPT = 10
SEED = 20261217


def read_lines(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8") as f:
        return f.read().splitlines()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", default=os.path.join(ROOT, "..", "shared", "data",
                                                         "minilm-debian"))
    parser.add_argument("--out", default=os.path.join(ROOT, "examples", "data"))
    args = parser.parse_args()

    base = np.load(os.path.join(args.source, "base.f16.npy"))
    queries = np.load(os.path.join(args.source, "queries.f16.npy"))
    truth = np.load(os.path.join(args.source, "gt_ids.i32.npy"))
    base_texts = read_lines(os.path.join(args.source, "base.txt.gz"))
    query_texts = read_lines(os.path.join(args.source, "queries.txt"))

    rng = np.random.default_rng(SEED)
    chosen_queries = np.sort(rng.choice(len(queries), NUM_QUERIES, replace=False))
    neighbours = np.unique(truth[chosen_queries, :NEIGHBOURS_KEPT])
    others = np.setdiff1d(np.arange(len(base)), neighbours)
    fill = rng.choice(others, NUM_BASE - len(neighbours), replace=False)
    rows = np.sort(np.concatenate([neighbours, fill]))

    os.makedirs(args.out, exist_ok=True)
    np.save(os.path.join(args.out, "base.f16.npy"), base[rows])
    np.save(os.path.join(args.out, "queries.f16.npy"), queries[chosen_queries])
    with open(os.path.join(args.out, "base.txt.gz"), "wb") as raw:
        with gzip.GzipFile(fileobj=raw, mode="wb", mtime=0, filename="") as f:
            f.write("".join(base_texts[i] + "\n" for i in rows).encode("utf-8"))
    with open(os.path.join(args.out, "queries.txt"), "w", encoding="utf-8") as f:
        f.writelines(query_texts[i] + "\n" for i in chosen_queries)
    print(f"{len(rows):,} base rows ({len(neighbours):,} of them neighbours of the "
          f"{NUM_QUERIES} queries) written to {args.out}")


if __name__ == "__main__":
    main()
