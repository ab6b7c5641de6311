"""Raw text to a searchable index and raw-text queries, on GCIDE: quillrank.Index beside tantivy's en_stem
pipeline and bm25s with PyStemmer.

Usage (normally through `bash run.sh bench-text [options]`):
  python bench/text_end_to_end.py [--engines quillrank,tantivy,bm25s] [--cores 1] [--fit-reps 3]
                                  [--query-reps 3]

The corpus is GCIDE's raw text as bench/gcide.py builds it (203,637 entries,
about 151 MB), held in memory as a list of str; the queries are that bench's
1,000 queries with their tokens joined by spaces, so each engine analyses
them itself. Every engine runs in a process of its own pinned to --cores
cores (the last ones of the machine):
  quillrank:        Index("BM25", k=1.5, b=0.75) with Analyzer("english")
                    (case folding, the 33 stopwords, Snowball English),
                    fit(texts, threads=cores); search(queries, k=10,
                    threads=cores). quillrank_counts: the same weighing
                    term counts. Also the analysis and interning alone
                    (the corpus an Index fits from), in MB/s.
  tantivy:          a text field with the en_stem tokenizer, one writer
                    thread, commit and reload; per query parse_query and
                    searcher.search(query, 10, count=False).
  bm25s:            bm25s.tokenize(texts, stopwords="en", stemmer=PyStemmer
                    English), then BM25(k1=1.5, b=0.75).index; queries
                    tokenized the same way, then retrieve(k=10).
Fit and query figures are the best of the repetitions (bm25s: one fit).
Prints one line per engine; --out writes the results as JSON.
"""
import argparse
import json
import os
import pickle
import resource
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import gcide  # noqa: E402
import pages  # noqa: E402
import run_all  # noqa: E402

ENGINES = ("quillrank", "quillrank_counts", "tantivy", "bm25s")


QUERIES = os.path.join(HERE, "data", "gcide-text-queries.json")


def build():
    """The GCIDE caches, and the queries as text in a file of their own, so
    that an engine's process never holds the token corpus they come from."""
    gcide.build()
    with open(gcide.DATA, "rb") as f:
        queries = [" ".join(query) for query in pickle.load(f)["queries"]]
    with open(QUERIES, "w", encoding="utf-8") as f:
        json.dump(queries, f)


def corpus():
    with open(gcide.TEXTS, "rb") as f:
        texts = pickle.load(f)["texts"]
    with open(QUERIES, encoding="utf-8") as f:
        queries = json.load(f)
    return texts, queries


def best(reps, run):
    """(best seconds, last result) of `reps` runs."""
    times, result = [], None
    for _ in range(reps):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return min(times), result


def quillrank_engine(weighting, threads):
    import quillrank as qr

    def fit(texts):
        return qr.Index("BM25", qr.Analyzer("english"), weighting=weighting, k=1.5, b=0.75).fit(texts,
                                                                                              threads=threads)

    def search(index, queries):
        return index.search(queries, k=10, threads=threads)[1].tolist()

    def analysis(texts):
        from quillrank import _core
        corpus = _core.AnalyzedCorpus(qr.Analyzer("english"))
        corpus.add(texts, threads=threads)
        return corpus

    return fit, search, analysis, "quillrank " + _version("quillrank")


def tantivy_engine(threads):
    import tantivy

    def fit(texts):
        builder = tantivy.SchemaBuilder()
        builder.add_text_field("body", tokenizer_name="en_stem")
        index = tantivy.Index(builder.build())
        writer = index.writer(heap_size=1 << 30, num_threads=threads)
        for text in texts:
            writer.add_document(tantivy.Document(body=text))
        writer.commit()
        writer.wait_merging_threads()
        index.reload()
        return index

    def search(index, queries):
        searcher = index.searcher()
        return [[address.doc for _, address in searcher.search(index.parse_query(query, ["body"]), 10,
                                                                count=False).hits] for query in queries]

    return fit, search, None, "tantivy " + _version("tantivy")


def bm25s_engine():
    import bm25s
    import Stemmer
    stemmer = Stemmer.Stemmer("english")

    def fit(texts):
        model = bm25s.BM25(k1=1.5, b=0.75)
        model.index(bm25s.tokenize(texts, stopwords="en", stemmer=stemmer, show_progress=False),
                    show_progress=False)
        return model

    def search(model, queries):
        tokens = bm25s.tokenize(queries, stopwords="en", stemmer=stemmer, show_progress=False)
        return model.retrieve(tokens, k=10, show_progress=False)[0].tolist()

    return fit, search, None, "bm25s " + _version("bm25s")


def _version(name):
    from importlib import metadata
    return metadata.version(name)


def run_child(args):
    os.sched_setaffinity(0, {int(core) for core in args.pin.split(",")})
    texts, queries = corpus()
    megabytes = sum(len(text.encode("utf-8")) for text in texts) / 1e6
    threads = len(os.sched_getaffinity(0))
    if args.child.startswith("quillrank"):
        made = quillrank_engine("counts" if args.child == "quillrank_counts" else "presence", threads)
    elif args.child == "tantivy":
        made = tantivy_engine(threads)
    else:
        made = bm25s_engine()
    fit, search, analysis, version = made
    fit_reps = 1 if args.child == "bm25s" else args.fit_reps
    result = {"engine": args.child, "version": version, "cores": threads, "documents": len(texts),
              "megabytes": megabytes, "queries": len(queries)}
    if analysis is not None:
        result["analysis_s"], _ = best(args.fit_reps, lambda: analysis(texts))
    result["fit_s"], index = best(fit_reps, lambda: fit(texts))
    result["query_s"], _ = best(args.query_reps, lambda: search(index, queries))
    result["peak_rss_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    with open(args.out, "w") as f:
        json.dump(result, f)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--engines", default=",".join(ENGINES))
    parser.add_argument("--cores", type=int, default=1)
    parser.add_argument("--fit-reps", type=int, default=3)
    parser.add_argument("--query-reps", type=int, default=3)
    parser.add_argument("--timeout", type=int, default=1800)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--pin", help=argparse.SUPPRESS)
    parser.add_argument("--out", help="a JSON file for the results")
    args = parser.parse_args()
    if args.child:
        run_child(args)
        return
    build()
    cores = sorted(os.sched_getaffinity(0))[-args.cores:]
    print(f"commit {pages.git_state()['commit'][:7]}, {pages.machine_info()}, cores {cores}, "
          f"load {os.getloadavg()[0]:.2f}", flush=True)
    results = []
    for name in args.engines.split(","):
        argv = [os.path.abspath(__file__), "--child", name, "--pin", ",".join(map(str, cores)),
                "--fit-reps", str(args.fit_reps), "--query-reps", str(args.query_reps)]
        result, error = run_all.run_child(name, argv, args.timeout, core=None)
        if result is None:
            print(f"{name}: failed: {error}", flush=True)
            continue
        results.append(result)
        analysis = (f", analysis and interning {result['analysis_s']:.2f} s "
                    f"({result['megabytes'] / result['analysis_s']:.1f} MB/s)") if "analysis_s" in result else ""
        print(f"{result['engine']:16s} {result['version']:16s} {result['cores']} core(s): fit {result['fit_s']:.2f} s "
              f"({result['megabytes'] / result['fit_s']:.1f} MB/s), {result['queries']} queries "
              f"{result['query_s']:.3f} s ({result['queries'] / result['query_s']:.0f} q/s), "
              f"peak RSS {result['peak_rss_mib']:.0f} MiB{analysis}; load {result['loadavg_1min_before']:.2f}",
              flush=True)
    if args.out:
        with open(args.out, "w") as f:
            json.dump({"git": pages.git_state(), "machine": pages.machine_info(), "cores": cores,
                       "results": results}, f, indent=1)


if __name__ == "__main__":
    main()
