"""Times and measures one engine on the cached WordNet corpus, in its own process.

Usage: python bench/engine.py ENGINE --data bench/data/wordnet.pkl --out FILE.json
ENGINE is quillrank, quillrank_counts, bm25s, rank_bm25 or tantivy.

Every engine gets the same pre-tokenised corpus (list[list[str]]) and the same
queries (list[list[str]]), with k1 = 1.5 and b = 0.75. What is timed:
  fit    quillrank: BM25().set_model(corpus, k=1.5, b=0.75)
         quillrank_counts: the same with weighting = "counts"
         bm25s:     BM25(k1=1.5, b=0.75).index(corpus)
         rank_bm25: BM25Okapi(corpus, k1=1.5, b=0.75)
         tantivy:   an index in memory, one text field with the "whitespace"
                    tokenizer, documents as their tokens joined by spaces,
                    one writer thread, then commit and reload (its BM25 has
                    k1 = 1.2, b = 0.75, fixed)
  query  quillrank: get_topk(queries, n=10), the whole batch in one call
         bm25s:     retrieve(queries, k=10), the whole batch in one call,
                    single process (n_threads=0), numpy backend
         rank_bm25: per query get_scores, then the 10 best by argpartition and a
                    sort of those 10; a prefix of the batch only (it is slow)
         tantivy:   per query index.parse_query (tokens joined by spaces: any
                    token matches) and searcher.search(query, 10, count=False)
Memory: VmRSS settled (gc + malloc_trim) before the first fit and after it; the
difference is the fitted model's resident size. VmHWM, reset just before the
fit, gives the fit's peak growth.
"""

import argparse
import gc
import json
import os
import platform
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import memstat  # noqa: E402
import prepare  # noqa: E402

K1, B = 1.5, 0.75
TOP = 10
WARMUP_CORPUS = [["a", "b", "a"], ["b", "c"], ["c", "d", "e"], ["a", "e"]] * 8
WARMUP_QUERIES = [["a"], ["b", "e"]]


class QuillRank:
    name = "quillrank"

    def __init__(self):
        import quillrank
        self.mod = quillrank

    def version(self):
        return _dist_version("quillrank")

    def threads(self):
        # A fit reads and counts on one thread per core the process may run
        # on; get_topk answers a batch on the calling thread.
        return {"fit": len(os.sched_getaffinity(0)), "query": 1}

    def fit(self, corpus):
        m = self.mod.BM25()
        m.set_model(corpus, k=K1, b=B)
        return m

    def topk(self, model, queries, n):
        scores, indices = model.get_topk(queries, n=n)
        return [list(map(int, row)) for row in indices]


class QuillRankCounts(QuillRank):
    """BM25 weighing term counts, as the peers do, with the default IDF."""
    name = "quillrank_counts"

    def fit(self, corpus):
        m = self.mod.BM25()
        m.weighting = "counts"
        m.set_model(corpus, k=K1, b=B)
        return m


class BM25S:
    name = "bm25s"

    def __init__(self):
        import bm25s
        self.mod = bm25s

    def version(self):
        return _dist_version("bm25s")

    def threads(self):
        # Indexing is numpy and scipy on the calling thread; retrieve is
        # asked for no worker threads.
        return {"fit": 1, "query": 1}

    def fit(self, corpus):
        m = self.mod.BM25(k1=K1, b=B)
        m.index(corpus, show_progress=False)
        return m

    def topk(self, model, queries, n):
        docs, scores = model.retrieve(queries, k=n, show_progress=False,
                                      n_threads=0)
        return docs.tolist()


class RankBM25:
    name = "rank_bm25"

    def __init__(self):
        import numpy as np
        import rank_bm25
        self.np = np
        self.mod = rank_bm25

    def version(self):
        return _dist_version("rank-bm25")

    def threads(self):
        return {"fit": 1, "query": 1}  # pure Python over numpy

    def fit(self, corpus):
        return self.mod.BM25Okapi(corpus, k1=K1, b=B)

    def topk(self, model, queries, n):
        np = self.np
        out = []
        for q in queries:
            s = model.get_scores(q)
            best = np.argpartition(-s, n - 1)[:n] if n < len(s) else np.arange(len(s))
            best = best[np.argsort(-s[best], kind="stable")]
            out.append(best.tolist())
        return out


class Tantivy:
    name = "tantivy"

    def __init__(self):
        import tantivy
        self.mod = tantivy

    def version(self):
        return _dist_version("tantivy")

    def threads(self):
        # One indexing thread is asked for; a search runs on the caller's.
        return {"fit": 1, "query": 1}

    def fit(self, corpus):
        builder = self.mod.SchemaBuilder()
        builder.add_text_field("body", tokenizer_name="whitespace")
        index = self.mod.Index(builder.build())
        writer = index.writer(heap_size=1 << 30, num_threads=1)
        for doc in corpus:
            writer.add_document(self.mod.Document(body=" ".join(doc)))
        writer.commit()
        writer.wait_merging_threads()
        index.reload()
        return index

    def topk(self, index, queries, n):
        searcher = index.searcher()
        # count=False: a top-k search that need not count every match, so
        # tantivy may skip documents that cannot enter the top k.
        return [[address.doc for _, address in
                 searcher.search(index.parse_query(" ".join(q), ["body"]), n, count=False).hits]
                for q in queries]


ENGINES = {"quillrank": QuillRank, "quillrank_counts": QuillRankCounts, "bm25s": BM25S, "rank_bm25": RankBM25,
           "tantivy": Tantivy}


def _dist_version(name):
    try:
        from importlib.metadata import version
        return version(name)
    except Exception:
        return None


def run(engine_name, data_path, fit_reps, query_reps, query_limit):
    eng = ENGINES[engine_name]()
    import numpy  # noqa: F401  imported before the baseline by every engine

    corpus, queries, meta = prepare.load(data_path)
    if query_limit:
        queries = queries[:query_limit]

    # Exercises the engine's lazy imports and first-call paths so that their
    # one-off allocations fall before the memory baseline.
    warm = eng.fit(WARMUP_CORPUS)
    eng.topk(warm, WARMUP_QUERIES, 2)
    del warm

    baseline = memstat.settled_rss_bytes()
    with memstat.PeakWindow() as fit_peak:
        c0, t0 = time.process_time(), time.perf_counter()
        model = eng.fit(corpus)
        first_fit = time.perf_counter() - t0
        first_fit_cpu = time.process_time() - c0
    model_rss = memstat.settled_rss_bytes() - baseline

    fit_times, fit_cpu = [first_fit], [first_fit_cpu]
    for _ in range(fit_reps - 1):
        c0, t0 = time.process_time(), time.perf_counter()
        other = eng.fit(corpus)
        fit_times.append(time.perf_counter() - t0)
        fit_cpu.append(time.process_time() - c0)
        del other
        gc.collect()

    query_times, query_cpu = [], []
    top = None
    with memstat.PeakWindow() as query_peak:
        c0, t0 = time.process_time(), time.perf_counter()
        top = eng.topk(model, queries, TOP)
        query_times.append(time.perf_counter() - t0)
        query_cpu.append(time.process_time() - c0)
    for _ in range(query_reps - 1):
        c0, t0 = time.process_time(), time.perf_counter()
        again = eng.topk(model, queries, TOP)
        query_times.append(time.perf_counter() - t0)
        query_cpu.append(time.process_time() - c0)
        del again

    # Fewer than TOP only where fewer documents hold any token of the query.
    if len(top) != len(queries) or any(len(r) > TOP for r in top):
        raise RuntimeError("%s returned a malformed top-%d" % (engine_name, TOP))

    best_q = min(query_times)
    return {
        "engine": engine_name,
        "version": eng.version(),
        "python": platform.python_version(),
        # The cores this process was allowed (run_all.py pins engines to
        # one) and the threads the engine runs on them.
        "cores_allowed": sorted(os.sched_getaffinity(0)),
        "threads": eng.threads(),
        "documents": meta["documents"],
        "postings": meta["postings"],
        "distinct_tokens": meta["distinct_tokens"],
        "fit_s": fit_times,
        "fit_best_s": min(fit_times),
        "fit_median_s": statistics.median(fit_times),
        # CPU time of the process (all threads): less sensitive than wall time
        # to other work on the machine, kept beside it for that reason.
        "fit_cpu_s": fit_cpu,
        "fit_cpu_best_s": min(fit_cpu),
        "fit_peak_rss_growth_bytes": fit_peak.growth,
        "peak_reset_ok": fit_peak.reset_ok,
        "model_rss_bytes": model_rss,
        "model_bytes_per_posting": model_rss / meta["postings"],
        "queries": len(queries),
        "query_batch_s": query_times,
        "query_best_s": best_q,
        "query_median_s": statistics.median(query_times),
        "qps_best": len(queries) / best_q,
        "qps_median": len(queries) / statistics.median(query_times),
        "query_cpu_s": query_cpu,
        "qps_cpu_best": len(queries) / min(query_cpu),
        "query_peak_rss_growth_bytes": query_peak.growth,
        # The whole process at its peak: the corpus as Python objects, the
        # engine's fit and its queries.
        "process_peak_rss_bytes": max(fit_peak.peak, query_peak.peak),
        "top_indices": top,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("engine", choices=sorted(ENGINES))
    ap.add_argument("--data", default=prepare.DEFAULT_OUT)
    ap.add_argument("--out", required=True)
    ap.add_argument("--fit-reps", type=int, default=3)
    ap.add_argument("--query-reps", type=int, default=5)
    ap.add_argument("--query-limit", type=int, default=0,
                    help="time only the first N queries (0: all)")
    ap.add_argument("--no-memory-cap", action="store_true",
                    help="do not cap the address space of this process")
    args = ap.parse_args()
    if not args.no_memory_cap:
        memstat.limit_address_space()
    result = run(args.engine, args.data, max(1, args.fit_reps),
                 max(1, args.query_reps), args.query_limit)
    with open(args.out, "w") as f:
        json.dump(result, f)
    print("%-10s fit %.3f s (best of %d)  model %.1f MiB (%.1f B/posting)  "
          "%.1f q/s over %d queries (best of %d)"
          % (args.engine, result["fit_best_s"], len(result["fit_s"]),
             result["model_rss_bytes"] / 2**20, result["model_bytes_per_posting"],
             result["qps_best"], result["queries"], len(result["query_batch_s"])),
          flush=True)


if __name__ == "__main__":
    main()
