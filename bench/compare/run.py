"""Command line of the side-by-side benchmark: `python -m bench.compare.run --help`."""

import argparse
import os
import sys
from pathlib import Path

from .settings import (DEFAULT_BASE, INDEX_QUERIES, K100_MAX_DIM, K100_REAL_SETS,
                       OFF_ORIGIN_DIMS, OFF_ORIGIN_PREFIX, QUICK_BASE, QUICK_QUERIES, REAL_SETS,
                       SYNTHETIC_DIMS, SYNTHETIC_PREFIX, Setting, default_queries)

BENCH_DIR = Path(__file__).resolve().parent.parent


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="python -m bench.compare.run",
        description="Compare vantorel with faiss on speed, memory and recall; "
                    "writes REPORT.md and PNG plots.")
    parser.add_argument("--quick", action="store_true",
                        help=f"{QUICK_BASE:,} base vectors and {QUICK_QUERIES} queries "
                             "(about a minute)")
    parser.add_argument("--data", type=Path, help="your own base vectors, a 2-D float .npy file")
    parser.add_argument("--queries", type=Path,
                        help="your own queries (.npy); without it, queries are held out of --data")
    parser.add_argument("--dims", type=int, nargs="+", default=list(SYNTHETIC_DIMS),
                        help="dimensions of the synthetic settings (default: %(default)s)")
    parser.add_argument("--offset-dims", type=int, nargs="*", default=list(OFF_ORIGIN_DIMS),
                        help="dimensions of the off-origin synthetic settings, whose clusters "
                             "sit away from the origin; none to leave them out "
                             "(default: %(default)s)")
    parser.add_argument("--num-base", type=int, help="base vectors per setting")
    parser.add_argument("--num-queries", type=int,
                        help=f"queries per setting (default {INDEX_QUERIES:,}); the k = 100 "
                             "tables search about 128,000 / dim of them")
    parser.add_argument("--k100-max-dim", type=int, default=K100_MAX_DIM,
                        help="the k = 100 tables (today's scan path and every faiss index) are "
                             "left out of settings above this dim (default: %(default)s)")
    parser.add_argument("--real-sets", type=Path, nargs="*",
                        default=[BENCH_DIR.parent / path for path in REAL_SETS],
                        help="directories of real sets (base.f16.npy, queries.f16.npy, "
                             "gt_ids.i32.npy), measured after the synthetic ones, each skipped "
                             "with a line when missing; none to leave them out "
                             "(default: %(default)s)")
    parser.add_argument("--threads", type=int, default=2,
                        help="threads for every method (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the synthetic data")
    parser.add_argument("--out", type=Path, default=BENCH_DIR / "results",
                        help="directory of REPORT.md and the plots (default: bench/results)")
    parser.add_argument("--cache-dir", type=Path, default=BENCH_DIR / ".cache",
                        help="where data and ground truth are cached (default: bench/.cache)")
    args = parser.parse_args(argv)
    if args.queries is not None and args.data is None:
        parser.error("--queries needs --data")
    if args.threads < 1:
        parser.error("--threads must be at least 1")
    return args


def query_count(args):
    return args.num_queries or (QUICK_QUERIES if args.quick else INDEX_QUERIES)


def make_setting(args, name, dim, num_base, num_queries, k100=True):
    k100_queries = (min(num_queries, default_queries(dim))
                    if k100 and dim <= args.k100_max_dim else 0)
    return Setting(name, dim, num_base, num_queries, k100_queries)


def synthetic_plan(args):
    """[(setting, load)] of today's synthetic sets, then of the off-origin ones. The k = 100
    tables stay on today's sets: every goal of the off-origin ones is at k = 10."""
    from .datasets import OFF_ORIGIN_OFFSET, synthetic_arrays

    num_base = args.num_base or (QUICK_BASE if args.quick else DEFAULT_BASE)
    plan = []
    for prefix, dims, offset in ((SYNTHETIC_PREFIX, args.dims, 0.0),
                                 (OFF_ORIGIN_PREFIX, args.offset_dims, OFF_ORIGIN_OFFSET)):
        for dim in dims:
            setting = make_setting(args, f"{prefix}d={dim}", dim, num_base, query_count(args),
                                   k100=not offset)
            plan.append((setting, lambda s=setting, o=offset: (
                *synthetic_arrays(s, args.seed, args.cache_dir, o), None)))
    return plan


def real_set_plan(args):
    """[(setting, load)] of each real set found; a line on standard error for each missing.
    Only K100_REAL_SETS keep the k = 100 tables."""
    from .datasets import real_arrays, real_set_shape

    plan = []
    for directory in args.real_sets:
        if not directory.is_dir():
            print(f"{directory} not found: the {directory.name} set is skipped", file=sys.stderr)
            continue
        rows, queries, dim = real_set_shape(directory)
        num_base = min(args.num_base or (QUICK_BASE if args.quick else rows), rows)
        setting = make_setting(args, f"{directory.name} d={dim}", dim, num_base,
                               min(query_count(args), queries),
                               k100=directory.name in K100_REAL_SETS)
        plan.append((setting, lambda d=directory, s=setting: real_arrays(d, s.num_base,
                                                                          s.num_queries)))
    return plan


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    # Every library reads its thread count when it loads: set it before NumPy and faiss do.
    os.environ["OMP_NUM_THREADS"] = os.environ["OPENBLAS_NUM_THREADS"] = str(args.threads)
    from .session import run_benchmark

    if args.data is not None:
        from .datasets import load_vectors, user_arrays

        data = load_vectors(args.data)
        base, queries = user_arrays(data, args.queries, args.num_base, query_count(args),
                                    args.seed)
        setting = make_setting(args, args.data.name, base.shape[1], len(base), len(queries))
        plan = [(setting, lambda: (base, queries, None))]
    else:
        plan = synthetic_plan(args) + real_set_plan(args)
    run_benchmark(plan, args.threads, args.out, args.cache_dir, caveat=goal_caveat(args))


def goal_caveat(args):
    """Why this run's verdicts cannot settle the scan's goals, or None when they can."""
    if args.data is not None:
        return "it ran on the user's own data, not on the sets the goals name"
    reduced = [flag for flag, given in (("--quick", args.quick),
                                        ("--num-base", args.num_base is not None),
                                        ("--num-queries", args.num_queries is not None)) if given]
    return f"it ran with {' and '.join(reduced)}, not at the goals' sizes" if reduced else None


if __name__ == "__main__":
    main()
