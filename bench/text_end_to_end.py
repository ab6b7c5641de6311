"""Raw text to a searchable index and raw-text queries, on GCIDE: quillrank.Index beside tantivy's en_stem
pipeline and bm25s with PyStemmer.

Usage (normally through `bash run.sh bench-text [options]`):
  python bench/text_end_to_end.py [--engines quillrank,quillrank_counts,tantivy,bm25s] [--cores 1,2]
                                  [--fit-reps 3] [--query-reps 3] [--out FILE]
                                  [--baseline OTHER_VENV/bin/python --baseline-label NAME]

The corpus is GCIDE's raw text as bench/gcide.py builds it (203,637 entries,
about 151 MB), held in memory as a list of str; the queries are that bench's
1,000 queries with their tokens joined by spaces, so each engine analyses
them itself. Every engine runs in a process of its own pinned to each
core count of --cores in turn (the last cores of the machine), with as
many threads (bm25s, which has one, only on one core):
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
With --baseline, each quillrank run is also made with that interpreter's
build, the two builds taking turns, for an A/B in one session.
Writes bench/results-text.json and the page bench/TEXT.md.
"""
import argparse
import datetime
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
RESULTS = os.path.join(HERE, "results-text.json")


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
    """(best seconds, last result) of `reps` runs; a run's result is let go
    before the next starts, so that peak RSS counts one at a time."""
    times, result = [], None
    for _ in range(reps):
        result = None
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
    if args.python and os.path.abspath(sys.executable) != os.path.abspath(args.python):
        # Another build's fit: the same child in that build's interpreter.
        os.execv(args.python, [args.python] + sys.argv)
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
    if args.build:
        result["build"] = args.build
    if analysis is not None:
        result["analysis_s"] = best(args.fit_reps, lambda: analysis(texts))[0]
    result["fit_s"], index = best(fit_reps, lambda: fit(texts))
    result["query_s"], _ = best(args.query_reps, lambda: search(index, queries))
    result["peak_rss_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    with open(args.out, "w") as f:
        json.dump(result, f)


def builds_of(args, name, turn):
    """The builds (extra child arguments) that run engine `name`: this one, and
    for quillrank the baseline too, the two taking turns as to which goes first."""
    builds = [[]]
    if args.baseline and name.startswith("quillrank"):
        builds.append(["--python", args.baseline, "--build", args.baseline_label])
    return builds if turn % 2 == 0 else builds[::-1]


def measure(args, cores, engines):
    results = []
    for turn, name in enumerate(engines):
        for build in builds_of(args, name, turn):
            argv = [os.path.abspath(__file__), "--child", name, "--pin", ",".join(map(str, cores)),
                    "--fit-reps", str(args.fit_reps), "--query-reps", str(args.query_reps), *build]
            result, error = run_all.run_child(name, argv, args.timeout, core=None)
            if result is None:
                print(f"{name} on {len(cores)} cores: failed: {error}", flush=True)
                continue
            results.append(result)
            print(f"{engine_label(result):30s} {result['version']:16s} {len(cores)} core(s): fit "
                  f"{result['fit_s']:.2f} s, {result['queries']} queries {result['query_s']:.3f} s, peak RSS "
                  f"{result['peak_rss_mib']:.0f} MiB; load {result['loadavg_1min_before']:.2f}", flush=True)
    return results


def engine_label(result):
    return result["engine"] + (" (%s)" % result["build"] if "build" in result else "")


def write_page_from(json_path):
    with open(json_path) as f:
        res = json.load(f)
    lines = ["# Raw text in, ranking out: GCIDE end to end", "",
             "`bash run.sh bench-text` (bench/text_end_to_end.py): GCIDE's raw text as bench/gcide.py builds it, "
             "%s documents, %.0f MB of UTF-8 held as a list of str, to a searchable index; then its 1,000 "
             "queries as text (their tokens joined by spaces), top-10, each engine analysing them itself. "
             "quillrank: `Index(\"BM25\", k=1.5, b=0.75)` with the English analyzer (case folding, 33 "
             "stopwords, Snowball English), presence weighting as designed or counts; tantivy: the en_stem "
             "tokenizer; bm25s: `bm25s.tokenize` with English stopwords and PyStemmer, then `index`. Each "
             "engine runs in a process of its own pinned to the cores listed, with as many threads as "
             "cores (tantivy: writer threads; bm25s has one)." % (
                 pages.number(res["documents"]), res["megabytes"]), "",
             pages.run_text(res) + "  ",
             "1-minute load average %s at the start, %s at the end." % (
                 pages.load_text(res["load"]["before"]), pages.load_text(res["load"]["after"])), "",
             "| engine | version | cores (threads) | fit s (best) | fit MB/s | analysis and interning MB/s "
             "| 1,000 queries s (best) | queries/s | peak RSS MiB |",
             "|---|---|---|---|---|---|---|---|---|"]
    for r in res["results"]:
        analysis = "%.1f" % (r["megabytes"] / r["analysis_s"]) if "analysis_s" in r else ""
        lines.append("| %s | %s | %d | %.2f | %.1f | %s | %.3f | %s | %.0f |" % (
            engine_label(r), r["version"], r["cores"], r["fit_s"], r["megabytes"] / r["fit_s"], analysis,
            r["query_s"], pages.number(round(r["queries"] / r["query_s"])), r["peak_rss_mib"]))
    lines += ["", "Fit: from the list of str to an index that answers queries (tantivy: committed and "
              "reloaded), best of the repetitions (bm25s: one). Analysis and interning: quillrank's text "
              "path alone, the corpus an Index fits from, without the weighting. Queries: the whole batch, "
              "analysis included. Peak RSS: the process's highest resident set, the texts included (about "
              "%.0f MB of them as str)." % res["megabytes"]]
    baselines = sorted({r["build"] for r in res["results"] if "build" in r})
    if baselines:
        lines += ["", "%s: the same quillrank runs with that build, in the same session, the two builds "
                  "taking turns as to which runs first." % ", ".join("quillrank (%s)" % b for b in baselines)]
    pages.write(os.path.join(HERE, "TEXT.md"), "bench/text_end_to_end.py", lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--engines", default=",".join(ENGINES))
    parser.add_argument("--cores", default="1,2", help="the core counts to pin the engines to, in turn")
    parser.add_argument("--fit-reps", type=int, default=3)
    parser.add_argument("--query-reps", type=int, default=3)
    parser.add_argument("--timeout", type=int, default=1800)
    parser.add_argument("--baseline", help="another build's Python: its quillrank runs beside this build's")
    parser.add_argument("--baseline-label", default="baseline", help="what the page calls the baseline build")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--python", help=argparse.SUPPRESS)
    parser.add_argument("--build", help=argparse.SUPPRESS)
    parser.add_argument("--pin", help=argparse.SUPPRESS)
    parser.add_argument("--out", default=RESULTS, help="the JSON file for the results (the page's when the default)")
    args = parser.parse_args()
    if args.child:
        run_child(args)
        return
    build()
    available = sorted(os.sched_getaffinity(0))
    load_before = os.getloadavg()[0]
    results = []
    for count in (int(number) for number in args.cores.split(",")):
        # bm25s indexes on one thread whatever it is given.
        engines = [name for name in args.engines.split(",") if count == 1 or name != "bm25s"]
        results += measure(args, available[-count:], engines)
    texts, _ = corpus()
    result = {
        "date_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "machine": pages.machine_info(),
        "git": pages.git_state(),
        "load": {"before": load_before, "after": os.getloadavg()[0]},
        "documents": len(texts),
        "megabytes": sum(len(text.encode("utf-8")) for text in texts) / 1e6,
        "results": results,
    }
    pages.save_results(result, args.out, RESULTS, write_page_from)


if __name__ == "__main__":
    main()
