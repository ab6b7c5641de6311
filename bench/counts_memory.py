"""What a BM25 model of GCIDE keeps with presence and with counts weighting,
fitted and read back (a full load, a pickle, a mapped file), on one core.

Usage (after `bash run.sh bench-gcide` has cached the corpus):
  .venv-bench/bin/python bench/counts_memory.py [--core N] [--query-reps 3]

For each weighting and each way to get the model: the RSS the model adds
(bytes per posting of the corpus, read as bench/engine.py reads it), the
size of its file per posting, and top-10 queries/s over the bench's 1,000
queries (best of --query-reps). A mapped model's RSS is read after the
queries, since its columns are decoded by the first query that reaches
them. Prints one line per case; writes nothing.
"""

import argparse
import os
import pickle
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import memstat  # noqa: E402
import prepare  # noqa: E402

DATA = os.path.join(HERE, "data", "gcide.pkl")
K1, B, TOP = 1.5, 0.75, 10


def fitted(qr, corpus, weighting):
    model = qr.BM25()
    model.weighting = weighting
    model.set_model(corpus, k=K1, b=B)
    return model


def best_qps(model, queries, reps):
    best = float("inf")
    for _ in range(reps):
        start = time.perf_counter()
        model.get_topk(queries, n=TOP)
        best = min(best, time.perf_counter() - start)
    return len(queries) / best


def measure(make, queries, reps, postings, query_first=False):
    baseline = memstat.settled_rss_bytes()
    model = make()
    qps = best_qps(model, queries, reps) if query_first else None
    retained = memstat.settled_rss_bytes() - baseline
    if qps is None:
        qps = best_qps(model, queries, reps)
    return model, retained / postings, qps


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--core", type=int, default=None)
    ap.add_argument("--query-reps", type=int, default=3)
    args = ap.parse_args()
    core = max(os.sched_getaffinity(0)) if args.core is None else args.core
    os.sched_setaffinity(0, {core})
    import quillrank as qr

    corpus, queries, meta = prepare.load(DATA)
    postings = meta["postings"]
    print("load before: %s" % open("/proc/loadavg").read().strip())
    with tempfile.TemporaryDirectory() as folder:
        for weighting in ("presence", "counts"):
            model, per_posting, qps = measure(lambda: fitted(qr, corpus, weighting), queries, args.query_reps,
                                              postings)
            path = os.path.join(folder, weighting + ".qrm")
            model.save(path)
            state = pickle.dumps(model)
            expected = model.get_topk(queries, n=TOP)
            del model
            print("%-8s fitted    %5.2f B/posting  %7.0f q/s  file %5.2f B/posting"
                  % (weighting, per_posting, qps, os.path.getsize(path) / postings), flush=True)
            cases = [("loaded", lambda: qr.load(path), False),
                     ("unpickled", lambda: pickle.loads(state), False),
                     ("mapped", lambda: qr.load(path, mmap=True), True)]
            for name, make, query_first in cases:
                back, per_posting, qps = measure(make, queries, args.query_reps, postings, query_first)
                same = back.get_topk(queries, n=TOP) == expected
                del back
                print("%-8s %-9s %5.2f B/posting  %7.0f q/s  same top-10: %s"
                      % (weighting, name, per_posting, qps, same), flush=True)
    print("load after: %s" % open("/proc/loadavg").read().strip())


if __name__ == "__main__":
    main()
