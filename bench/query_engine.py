"""Query throughput of one engine on one corpus, in its own process.

Usage: python bench/query_engine.py ENGINE CORPUS [--out FILE.json] [--reps N]
ENGINE: quillrank (whatever build the interpreter imports: run it once with
        this branch's build and once with an older one to compare), bm25s
        or tantivy.
CORPUS: wordnet (bench/prepare.py) or zipf (the 1,000,000-document synthetic
        corpus of bench/scale.py, seed 7).

All engines answer the same 1,000 queries of 2 to 5 tokens, top 10. Figures
are queries per second by wall time, best of --reps passes; every figure is
recorded with the 1-minute load average read just before it, since the
machine may be shared.

quillrank, timed:
  topk            get_topk(queries, 10), the batch in one call, one thread
  search_1        search(queries, 10, threads=1)
  search_2        search(queries, 10, threads=2)
  calls_1         get_topk([q], 10) per query, all queries on one Python thread
  calls_2         the same queries split over two Python threads, half each
  calls_2_shared  two Python threads taking the queries one at a time from a
                  shared iterator, as a thread pool would hand them out
  filtered_1pct   search(queries, 10, threads=1, subset=1% of the documents)
  unfiltered      search(queries, 10, threads=1), measured beside it
bm25s: retrieve(queries, k=10, n_threads=0), the batch in one call.
tantivy: per query searcher.search(index.parse_query(" ".join(q)), 10),
  in-memory index of the same tokens joined by spaces (its default tokenizer
  splits them back exactly: every token is [a-z0-9]+).
"""

import argparse
import datetime
import json
import os
import platform
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import pages  # noqa: E402

TOP = 10


def load_corpus(name):
    if name == "wordnet":
        import prepare
        prepare.build()
        corpus, queries, _ = prepare.load()
        return corpus, queries
    import scale
    corpus, queries, _ = scale.generate(1_000_000, 200_000, 1.1, 10, 30, 1000, 7)
    return corpus, queries


def machine():
    """Commit of the working tree, CPU model and the cores this process may use."""
    git = pages.git_state()
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                  if line.startswith("model name")), platform.machine())
    return {"commit": (git["commit"] or "unknown")[:7], "dirty": git["dirty"],
            "changed_files": git["changed_files"], "cpu": model, "cores": len(os.sched_getaffinity(0)),
            "python": platform.python_version(),
            "date_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")}


def postings_per_query(df, queries):
    """Mean postings in the lists of a query's distinct tokens: what a walk
    without pruning reads, the measure of a query's work against which its
    time per posting is given."""
    return sum(sum(df.get(token, 0) for token in set(query)) for query in queries) / len(queries)


def best_rate(run, count, reps):
    """Best queries/s by wall time, the load average before that pass, and
    queries per CPU second of the process (all its threads) in that pass:
    on a busy machine the CPU figure of a one-thread run is the steadier."""
    best = None
    for _ in range(reps):
        load = os.getloadavg()[0]
        start, cpu = time.perf_counter(), time.process_time()
        run()
        elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
        if best is None or elapsed < best[0]:
            best = (elapsed, load, cpu)
    return {"qps": count / best[0], "load": round(best[1], 2), "qps_per_cpu_s": count / best[2]}


def quillrank_figures(corpus, queries, reps):
    import numpy as np
    import quillrank

    model = quillrank.BM25()
    start = time.perf_counter()
    model.set_model(corpus, k=1.5, b=0.75)
    figures = {"fit_s": time.perf_counter() - start}
    figures["topk"] = best_rate(lambda: model.get_topk(queries, TOP), len(queries), reps)
    figures["query_postings"] = postings_per_query(model.df, queries)

    def calls(batch):
        for query in batch:
            model.get_topk([query], TOP)

    def threaded(parts):
        workers = [threading.Thread(target=calls, args=(queries[i::parts],)) for i in range(parts)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    def shared(parts):
        # A slower core then answers fewer queries instead of leaving the
        # other idle at the end of its half.
        pending = iter(queries)
        workers = [threading.Thread(target=calls, args=(pending,)) for _ in range(parts)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    figures["calls_1"] = best_rate(lambda: calls(queries), len(queries), reps)
    figures["calls_2"] = best_rate(lambda: threaded(2), len(queries), reps)
    figures["calls_2_shared"] = best_rate(lambda: shared(2), len(queries), reps)
    if hasattr(model, "search"):
        for threads in (1, 2):
            figures["search_%d" % threads] = best_rate(
                lambda: model.search(queries, TOP, threads=threads), len(queries), reps)
        rng = np.random.default_rng(11)
        subset = np.sort(rng.choice(model.doc_n, size=model.doc_n // 100, replace=False))
        figures["filtered_1pct"] = best_rate(
            lambda: model.search(queries, TOP, threads=1, subset=subset), len(queries), reps)
        figures["unfiltered"] = best_rate(lambda: model.search(queries, TOP, threads=1), len(queries), reps)
        # the answers agree with get_topk
        scores, indices = model.search(queries[:50], TOP, threads=2)
        assert indices.tolist() == model.get_topk(queries[:50], TOP)[1]
    return figures


def bm25s_figures(corpus, queries, reps):
    import bm25s

    model = bm25s.BM25(k1=1.5, b=0.75)
    start = time.perf_counter()
    model.index(corpus, show_progress=False)
    figures = {"fit_s": time.perf_counter() - start}
    figures["topk"] = best_rate(
        lambda: model.retrieve(queries, k=TOP, show_progress=False, n_threads=0), len(queries), reps)
    return figures


def tantivy_figures(corpus, queries, reps):
    import tantivy

    builder = tantivy.SchemaBuilder()
    builder.add_text_field("body", stored=False)
    schema = builder.build()
    index = tantivy.Index(schema)
    start = time.perf_counter()
    writer = index.writer(heap_size=512_000_000, num_threads=1)
    for tokens in corpus:
        writer.add_document(tantivy.Document(body=" ".join(tokens)))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    figures = {"fit_s": time.perf_counter() - start}
    searcher = index.searcher()
    parsed = [index.parse_query(" ".join(q), ["body"]) for q in queries]

    def run():
        for query in parsed:
            searcher.search(query, TOP)

    figures["topk"] = best_rate(run, len(queries), reps)
    return figures


ENGINES = {"quillrank": quillrank_figures, "bm25s": bm25s_figures, "tantivy": tantivy_figures}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("engine", choices=sorted(ENGINES))
    parser.add_argument("corpus", choices=["wordnet", "zipf"])
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--label", default=None, help="name recorded for the engine (e.g. quillrank-before)")
    parser.add_argument("--out", help="by convention bench/results-query-engine/COMMIT/ENGINE-CORPUS.json, "
                        "from which bench/query_engine_table.py writes the page bench/QUERY_ENGINE.md")
    args = parser.parse_args()
    corpus, queries = load_corpus(args.corpus)
    result = {"engine": args.label or args.engine, "corpus": args.corpus, "documents": len(corpus),
              "queries": len(queries), "load_at_start": os.getloadavg()[0], **machine()}
    result.update(ENGINES[args.engine](corpus, queries, args.reps))
    text = json.dumps(result, indent=1)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
