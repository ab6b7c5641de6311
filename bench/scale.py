"""One point of the quillrank scale curve on a synthetic Zipf corpus, in its own process.

Usage: python bench/scale.py --docs N --out FILE.json

The corpus is generated in this process from a fixed seed before any timing:
token ranks follow a Zipf law, P(rank r) proportional to r**-exponent over a
finite vocabulary, and document lengths are uniform over [min_len, max_len].
Queries take 2 to 5 distinct tokens from random documents of the same corpus.
Measured: BM25().set_model time, peak RSS growth of the fit, the fitted model's
settled RSS, and the time per query of get_topk(..., n=10) over the batch,
called in chunks so that an engine which holds one full score vector per query
at once stays within memory at a million documents.
"""

import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import memstat  # noqa: E402

TOP = 10


def token_name(i):
    # Short lowercase strings of varying length, like real words.
    digits = "abcdefghijklmnopqrstuvwxyz"
    s = ""
    i += 1
    while i:
        i, r = divmod(i - 1, 26)
        s = digits[r] + s
    return s


def generate(docs, vocab, exponent, min_len, max_len, queries, seed):
    import numpy as np

    rng = np.random.default_rng(seed)
    ranks = np.arange(1, vocab + 1, dtype=np.float64)
    cdf = np.cumsum(ranks ** -exponent)
    cdf /= cdf[-1]
    lengths = rng.integers(min_len, max_len + 1, size=docs)
    total = int(lengths.sum())
    ids = np.searchsorted(cdf, rng.random(total), side="right")
    np.minimum(ids, vocab - 1, out=ids)

    names = np.empty(vocab, dtype=object)
    names[:] = [token_name(i) for i in range(vocab)]
    tokens = names[ids]  # references to the same str objects, as a tokeniser with interning would give
    bounds = np.concatenate(([0], np.cumsum(lengths)))
    corpus = [tokens[bounds[d]:bounds[d + 1]].tolist() for d in range(docs)]

    doc_of = np.repeat(np.arange(docs, dtype=np.int64), lengths)
    postings = int(np.unique(doc_of * vocab + ids).size)
    distinct = int(np.unique(ids).size)
    del doc_of, tokens

    qrng = np.random.default_rng(seed + 1)
    qs = []
    while len(qs) < queries:
        n = int(qrng.integers(2, 6))
        d = int(qrng.integers(0, docs))
        uniq = sorted(set(corpus[d]))
        if len(uniq) < n:
            continue
        pick = qrng.choice(len(uniq), size=n, replace=False)
        qs.append([uniq[j] for j in pick])
    stats = {"documents": docs, "tokens": total, "postings": postings,
             "distinct_tokens": distinct}
    return corpus, qs, stats


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--docs", type=int, required=True)
    ap.add_argument("--vocab", type=int, default=200_000)
    ap.add_argument("--exponent", type=float, default=1.1)
    ap.add_argument("--min-len", type=int, default=10)
    ap.add_argument("--max-len", type=int, default=30)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--batch", type=int, default=250,
                    help="queries per get_topk call")
    ap.add_argument("--query-reps", type=int, default=3)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--out", required=True)
    ap.add_argument("--no-memory-cap", action="store_true")
    args = ap.parse_args()
    if not args.no_memory_cap:
        memstat.limit_address_space()

    import quillrank

    t0 = time.perf_counter()
    corpus, queries, stats = generate(args.docs, args.vocab, args.exponent,
                                      args.min_len, args.max_len, args.queries,
                                      args.seed)
    gen_s = time.perf_counter() - t0

    warm = quillrank.BM25()
    warm.set_model([["a", "b"], ["b", "c"], ["c"]], k=1.5, b=0.75)
    warm.get_topk([["a"]], n=2)
    del warm

    baseline = memstat.settled_rss_bytes()
    with memstat.PeakWindow() as fit_peak:
        c0, t0 = time.process_time(), time.perf_counter()
        model = quillrank.BM25()
        model.set_model(corpus, k=1.5, b=0.75)
        fit_s = time.perf_counter() - t0
        fit_cpu_s = time.process_time() - c0
    model_rss = memstat.settled_rss_bytes() - baseline

    batches = [queries[i:i + args.batch] for i in range(0, len(queries), args.batch)]
    times, cpu = [], []
    answered = None
    with memstat.PeakWindow() as query_peak:
        for rep in range(max(1, args.query_reps)):
            c0, t0 = time.process_time(), time.perf_counter()
            results = [model.get_topk(b, n=TOP) for b in batches]
            times.append(time.perf_counter() - t0)
            cpu.append(time.process_time() - c0)
            if answered is None:
                answered = results
            del results

    # "Answers" means a well-formed top-10 per query whose best hit scores
    # above zero (each query's tokens come from some document).
    ok = True
    for (scores, indices), batch in zip(answered, batches):
        if len(indices) != len(batch):
            ok = False
        for s_row, i_row in zip(scores, indices):
            if len(i_row) != TOP or not all(0 <= int(i) < args.docs for i in i_row):
                ok = False
            if not s_row or not s_row[0] > 0:
                ok = False

    budget = 48 * stats["postings"] + 100 * stats["distinct_tokens"]
    result = dict(stats)
    result.update({
        "vocab": args.vocab, "exponent": args.exponent,
        "doc_len": [args.min_len, args.max_len], "seed": args.seed,
        "generate_s": gen_s,
        "fit_s": fit_s,
        "fit_cpu_s": fit_cpu_s,
        "fit_peak_rss_growth_bytes": fit_peak.growth,
        "model_rss_bytes": model_rss,
        "model_bytes_per_posting": model_rss / stats["postings"],
        "model_budget_bytes": budget,
        "queries": len(queries), "batch": args.batch,
        "query_total_s": times,
        "query_ms_per_query_best": 1000 * min(times) / len(queries),
        "query_ms_per_query_median": 1000 * statistics.median(times) / len(queries),
        "query_cpu_ms_per_query_best": 1000 * min(cpu) / len(queries),
        "query_peak_rss_growth_bytes": query_peak.growth,
        "answered": ok,
    })
    with open(args.out, "w") as f:
        json.dump(result, f)
    print("scale %9d docs: fit %.2f s, fit peak +%.0f MiB, model %.0f MiB "
          "(%.1f B/posting), top-10 %.3f ms/query, answered=%s"
          % (args.docs, fit_s, fit_peak.growth / 2**20, model_rss / 2**20,
             result["model_bytes_per_posting"], result["query_ms_per_query_best"], ok),
          flush=True)


if __name__ == "__main__":
    main()
