"""quillrank.compat.rank_bm25 against rank_bm25 0.2.2 itself, on one core.

Usage: python bench/compat.py [--queries 1000] [--repeat 3] [--out FILE]

For each of BM25Okapi, BM25L and BM25Plus (default parameters), on the WordNet
corpus and query batch of bench/prepare.py, in one process pinned to one core:

- construction: the best of --repeat constructions of the compat class, one of
  rank_bm25's; then the memory each retains (tracemalloc, which sees numpy's
  arrays too, in a construction of its own);
- get_scores over the query batch: the compat class's best of --repeat passes
  (each array dropped once made, as a loop over queries does), and one pass of
  rank_bm25, timed call by call; every one of rank_bm25's arrays is compared
  bit for bit with the compat class's, and get_top_n(n=10) lists of the first
  50 queries too.

Writes bench/results-compat.json and, from it, the page bench/COMPAT.md.
"""

import argparse
import datetime
import gc
import json
import os
import sys
import time
import tracemalloc

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import pages  # noqa: E402
import prepare  # noqa: E402

CLASSES = ("BM25Okapi", "BM25L", "BM25Plus")
TOP_N_QUERIES = 50


def best_time(repeat, work):
    times = []
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return times


def retained_bytes(make):
    """What the object `make` returns holds once made, as tracemalloc counts it."""
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    made = make()
    gc.collect()
    held = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    del made
    return held


def query_all(model, queries):
    for query in queries:
        model.get_scores(query)


def measure(name, corpus, queries, repeat):
    import rank_bm25

    from quillrank.compat import rank_bm25 as compat

    ours_class, peer_class = getattr(compat, name), getattr(rank_bm25, name)
    figures = {"load_at_start": os.getloadavg()[0]}
    figures["construct quillrank s"] = best_time(repeat, lambda: ours_class(corpus))
    figures["construct rank_bm25 s"] = best_time(1, lambda: peer_class(corpus))
    figures["retained quillrank bytes"] = retained_bytes(lambda: ours_class(corpus))
    figures["retained rank_bm25 bytes"] = retained_bytes(lambda: peer_class(corpus))
    ours, peer = ours_class(corpus), peer_class(corpus)
    figures["queries quillrank s"] = best_time(repeat, lambda: query_all(ours, queries))
    print("  %s: quillrank %s s" % (name, ", ".join("%.3f" % t for t in figures["queries quillrank s"])), flush=True)
    peer_time, differing = 0.0, 0
    for query in queries:
        start = time.perf_counter()
        theirs = peer.get_scores(query)
        peer_time += time.perf_counter() - start
        differing += not np.array_equal(ours.get_scores(query).view(np.uint64), theirs.view(np.uint64))
    figures["queries rank_bm25 s"] = peer_time
    figures["arrays differing"] = differing
    documents = list(range(len(corpus)))
    figures["top_n lists differing"] = sum(
        ours.get_top_n(query, documents, 10) != peer.get_top_n(query, documents, 10)
        for query in queries[:TOP_N_QUERIES])
    figures["load_at_end"] = os.getloadavg()[0]
    print("  %s: rank_bm25 %.1f s, %d arrays and %d top-10 lists differ" % (
        name, peer_time, differing, figures["top_n lists differing"]), flush=True)
    return figures


def write_page_from(json_path):
    with open(json_path) as f:
        res = json.load(f)
    settings = res["settings"]
    lines = ["# quillrank.compat.rank_bm25 against rank_bm25 0.2.2", "",
             "bench/compat.py runs each class with its default parameters on the WordNet corpus of "
             "bench/prepare.py (%s documents, %s tokens) and its batch of %d queries, both engines in "
             "one process pinned to CPU %d, so each runs on one core. get_scores over the batch: the "
             "compat class's best of %d passes, and one pass of rank_bm25, each of whose arrays is "
             "compared bit for bit with the compat class's (and the get_top_n(n=10) lists of the "
             "first %d queries). Construction (the compat class's includes the factors of its terms): the compat class's best of %d, one of rank_bm25. "
             "Memory: what a constructed model retains, as tracemalloc counts it (numpy's arrays "
             "included); the compat class builds `doc_freqs` only when it is read, which this "
             "figure leaves out."
             % ("{:,}".format(res["corpus"]["documents"]), "{:,}".format(res["corpus"]["tokens"]),
                settings["queries"], res["pinned_core"], settings["repeat"], min(TOP_N_QUERIES, settings["queries"]),
                settings["repeat"]), "",
             pages.run_text(res) + pages.smaller_run_text("--queries", settings["queries"], prepare.QUERY_COUNT),
             "",
             "| class | get_scores × %d: quillrank s | rank_bm25 s | speed-up | arrays differing "
             "| top-10 lists differing | construct: quillrank s | rank_bm25 s | retained: quillrank MiB "
             "| rank_bm25 MiB | load start / end |" % settings["queries"],
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    bars = []
    for name in CLASSES:
        figures = res["classes"][name]
        ours = min(figures["queries quillrank s"])
        lines.append("| %s | %.3f | %.1f | %.0f× | %d of %d | %d of %d | %.2f | %.2f | %.1f | %.1f | %s / %s |" % (
            name, ours, figures["queries rank_bm25 s"], figures["queries rank_bm25 s"] / ours,
            figures["arrays differing"], settings["queries"], figures["top_n lists differing"],
            min(TOP_N_QUERIES, settings["queries"]), min(figures["construct quillrank s"]),
            min(figures["construct rank_bm25 s"]), figures["retained quillrank bytes"] / 2**20,
            figures["retained rank_bm25 bytes"] / 2**20, pages.load_text(figures["load_at_start"]),
            pages.load_text(figures["load_at_end"])))
        bars.append((name, {"quillrank.compat": ours, "rank_bm25": figures["queries rank_bm25 s"]}))
    lines += ["", pages.grouped_bar_chart("compat", "get_scores over %d WordNet queries, one core"
                                          % settings["queries"], "seconds (log scale)", bars, log=True)]
    pages.write(os.path.join(HERE, "COMPAT.md"), os.path.relpath(json_path, HERE) + " (bench/compat.py)", lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--queries", type=int, default=prepare.QUERY_COUNT, help="the first N queries of the batch")
    ap.add_argument("--repeat", type=int, default=3, help="constructions and query passes of the compat class")
    ap.add_argument("--out", default=os.path.join(HERE, "results-compat.json"),
                    help="where the figures go; the page bench/COMPAT.md is written from the default file only")
    args = ap.parse_args()
    core = pages.pin_to_one_core()
    prepare.build()
    corpus, queries, meta = prepare.load()
    queries = queries[:args.queries]
    res = {"date_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
           "machine": pages.machine_info(), "git": pages.git_state(), "pinned_core": core,
           "settings": vars(args), "corpus": {"documents": meta["documents"], "tokens": meta["tokens"]},
           "classes": {}}
    for name in CLASSES:
        res["classes"][name] = measure(name, corpus, queries, args.repeat)
    pages.save_results(res, args.out, os.path.join(HERE, "results-compat.json"), write_page_from)


if __name__ == "__main__":
    main()
