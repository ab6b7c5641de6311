"""Runs one query workload in a loop for a profiler to sample.

Usage: perf record -g -o FILE -- python bench/profile_queries.py CORPUS WORKLOAD [--seconds S]
CORPUS: wordnet or zipf (as in bench/query_engine.py); WORKLOAD: topk
(get_topk of the batch, one thread) or filtered (search over a 1% subset,
one thread). The model is fitted before the loop, and the loop runs for
about S seconds, so the fit is a small share of the samples; perf report
--comm or a symbol filter leaves it out entirely.
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from query_engine import TOP, load_corpus  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("corpus", choices=["wordnet", "zipf"])
    parser.add_argument("workload", choices=["topk", "filtered"])
    parser.add_argument("--seconds", type=float, default=20.0)
    args = parser.parse_args()

    import numpy as np
    import quillrank

    corpus, queries = load_corpus(args.corpus)
    model = quillrank.BM25()
    model.set_model(corpus, k=1.5, b=0.75)
    del corpus
    if args.workload == "topk":
        def run():
            model.get_topk(queries, TOP)
    else:
        rng = np.random.default_rng(11)
        subset = np.sort(rng.choice(model.doc_n, size=model.doc_n // 100, replace=False))

        def run():
            model.search(queries, TOP, threads=1, subset=subset)
    passes, start, cpu = 0, time.perf_counter(), time.process_time()
    while time.perf_counter() - start < args.seconds:
        run()
        passes += 1
    cpu = time.process_time() - cpu
    print("%d passes of %d queries: %.3f CPU ms per query"
          % (passes, len(queries), 1000 * cpu / (passes * len(queries))))


if __name__ == "__main__":
    main()
