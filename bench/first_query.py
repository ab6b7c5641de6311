"""First query after opening a model file against a warm one, on WordNet.

Usage: python bench/first_query.py [--opens N] [--mmap]

Fits BM25 on WordNet once, saves it, then N times opens the file afresh
(read whole, or mapped with --mmap) and times the first top-10 query of one
query and the same query again (warm), taking the queries in turn from the
benchmark's 1,000. Prints the medians and their ratio, with the 1-minute
load average read before the loop.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from query_engine import TOP, load_corpus  # noqa: E402


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--opens", type=int, default=40)
    parser.add_argument("--mmap", action="store_true")
    args = parser.parse_args()

    import quillrank

    corpus, queries = load_corpus("wordnet")
    model = quillrank.BM25()
    model.set_model(corpus, k=1.5, b=0.75)
    del corpus
    with tempfile.TemporaryDirectory() as workdir:
        path = os.path.join(workdir, "model.qrm")
        model.save(path)
        del model
        load = os.getloadavg()[0]
        first, warm = [], []
        for i in range(args.opens):
            query = [queries[i % len(queries)]]
            opened = quillrank.load(path, mmap=args.mmap)
            first.append(timed(lambda: opened.get_topk(query, TOP)))
            warm.append(timed(lambda: opened.get_topk(query, TOP)))
            del opened
    first_ms, warm_ms = 1000 * statistics.median(first), 1000 * statistics.median(warm)
    print("%d opens%s, load %.2f: first query %.3f ms, warm %.3f ms (median), ratio %.2fx"
          % (args.opens, " (mmap)" if args.mmap else "", load, first_ms, warm_ms, first_ms / warm_ms))


if __name__ == "__main__":
    main()
