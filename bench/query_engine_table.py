"""The page bench/QUERY_ENGINE.md, from the figures bench/query_engine.py wrote.

Usage: python bench/query_engine_table.py [DIR]   (default: bench/results-query-engine)
Reads every *.json under DIR and shows, per corpus and engine, the newest run
(by its recorded date; runs without one count as oldest).
"""

import glob
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import pages  # noqa: E402

# Each figure of bench/query_engine.py and the threads it answers on: the
# peers' one figure runs on the calling thread (bm25s with n_threads=0,
# tantivy's searcher one query at a time).
FIGURES = {
    "topk": ("get_topk, the batch in one call", 1),
    "calls_1": ("get_topk per query, one Python thread", 1),
    "calls_2": ("get_topk per query, two Python threads, fixed halves", 2),
    "calls_2_shared": ("get_topk per query, two Python threads, shared iterator", 2),
    "search_1": ("search, threads=1", 1),
    "search_2": ("search, threads=2", 2),
    "filtered_1pct": ("search, threads=1, subset of 1% of the documents", 1),
    "unfiltered": ("search, threads=1, beside the filtered one", 1),
}

# What the peers' one figure ("topk") calls.
PEER_TOPK = {"bm25s": "retrieve, the batch in one call, n_threads=0",
             "tantivy": "searcher.search, one query at a time"}

RATIOS = [
    ("top-10 against tantivy", "quillrank:topk", "tantivy:topk"),
    ("top-10 against bm25s", "quillrank:topk", "bm25s:topk"),
    ("search threads=2 against threads=1", "quillrank:search_2", "quillrank:search_1"),
    ("two Python threads against one", "quillrank:calls_2", "quillrank:calls_1"),
    ("two Python threads, shared iterator, against one", "quillrank:calls_2_shared", "quillrank:calls_1"),
    ("filtered 1% against unfiltered", "quillrank:filtered_1pct", "quillrank:unfiltered"),
]


def load(directory):
    """The newest run per (corpus, engine), with its file's path."""
    runs = {}
    for path in sorted(glob.glob(os.path.join(directory, "**", "*.json"), recursive=True)):
        with open(path) as f:
            run = json.load(f)
        run["path"] = os.path.relpath(path, HERE)
        key = (run["corpus"], run["engine"])
        if key not in runs or run.get("date_utc", "") > runs[key].get("date_utc", ""):
            runs[key] = run
    return runs


def provenance(run):
    return "%s, commit %s, %s, %d cores, load %s" % (
        run.get("date_utc", "date not recorded"), pages.commit_text(run), run.get("cpu", "?"),
        run.get("cores", 0), pages.load_text(run["load_at_start"]))


def table(runs, corpus):
    lines = ["| engine | figure | threads | q/s (wall) | ms/query (wall) | q/s per CPU s | load avg |",
             "|---|---|---|---|---|---|---|"]
    for (name, engine), run in sorted(runs.items()):
        if name != corpus:
            continue
        for figure, (label, threads) in FIGURES.items():
            if figure in run:
                f = run[figure]
                if figure == "topk":
                    label = PEER_TOPK.get(engine, label)
                lines.append("| %s | %s | %d | %.0f | %.3f | %.0f | %.2f |" % (
                    engine, label, threads, f["qps"], 1000 / f["qps"], f["qps_per_cpu_s"], f["load"]))
    return lines


def ratio(runs, corpus, a, b):
    """a / b as "wall x, per CPU s y", each "engine:figure"; None when either is missing."""
    (ea, fa), (eb, fb) = a.split(":"), b.split(":")
    try:
        first, second = runs[(corpus, ea)][fa], runs[(corpus, eb)][fb]
    except KeyError:
        return None
    if runs[(corpus, ea)].get("cpu") != runs[(corpus, eb)].get("cpu"):
        return "not compared: the runs were made on different machines"
    return "%.2fx wall, %.2fx per CPU s" % (first["qps"] / second["qps"],
                                              first["qps_per_cpu_s"] / second["qps_per_cpu_s"])


# The 1M-document corpus's target for a top-10 query, one thread.
ZIPF_TARGET_MS = 0.15


def work_per_posting(run):
    """The distance to the hardware's limit: postings in the query's lists and
    wall ns per such posting of get_topk, with the target where it has one."""
    if run is None or "query_postings" not in run:
        return []
    ms = 1000 / run["topk"]["qps"]
    lines = ["- get_topk, one thread: %.3f ms per query over %s postings in the lists of its tokens, "
             "%.2f ns per posting (pruning reads only part of them)"
             % (ms, pages.number(round(run["query_postings"])), ms * 1e6 / run["query_postings"])]
    if run["corpus"] == "zipf":
        # The target holds for every one-thread figure, so the slowest of them is judged.
        slowest = max(1000 / run[figure]["qps"] for figure in FIGURES
                      if figure in run and FIGURES[figure][1] == 1)
        lines.append("- target <= %.2f ms per top-10 query, the slowest one-thread figure (%.3f ms): %s" % (
            ZIPF_TARGET_MS, slowest,
            "met" if slowest <= ZIPF_TARGET_MS else "missed (%.2fx over)" % (slowest / ZIPF_TARGET_MS)))
    return lines


# What a top-10 query of the Zipf corpus does, counted on one commit's walk
# (callgrind, and counters built in for the count, on the model saved after
# the fit and loaded again, warm, the 1,000 queries): not a timing, so it
# holds on a busy machine, but it is of that commit only.
ZIPF_PROFILE = {
    "commit": "f19d59e",
    "lines": [
        "instructions per query: 1.23 M (c0c8822: 1.70 M), the Python boundary and the result lists "
        "under 1% of them",
        "documents considered per query: 4,986 of the 532,945 postings in its lists (0.94%), of which "
        "2,615 passed their lanes' bounds and were refined against the passive lanes, 94 entered the "
        "top-10 heap",
        "windows of blocks opened per query: 295 (c0c8822: 1,615, the blocks of its densest lanes "
        "ending most of them)",
    ],
}


def profile_lines(corpus):
    if corpus != "zipf":
        return []
    return ["", "Profile of commit %s (quillrank, one thread):" % ZIPF_PROFILE["commit"], ""] + \
        ["- " + line for line in ZIPF_PROFILE["lines"]]


def plot(runs, corpus):
    bars = [("%s, %s (%d thr.)" % (engine, figure, FIGURES[figure][1]), run[figure]["qps"])
            for (name, engine), run in sorted(runs.items()) if name == corpus
            for figure in FIGURES if figure in run]
    return pages.bar_chart("query-engine-%s" % corpus, "Top-10 queries per second, %s" % corpus,
                           "queries/s (log scale)", bars, log=True)


def write_page(directory=os.path.join(HERE, "results-query-engine")):
    runs = load(directory)
    lines = ["# Query engine: throughput, threads and filters", "",
             "`bench/query_engine.py ENGINE CORPUS --out FILE` answers 1,000 queries of 2 to 5 tokens "
             "(top 10) on WordNet (bench/prepare.py) or the 1,000,000-document Zipf corpus of "
             "bench/scale.py (seed 7), and records queries per second by wall time (best of its "
             "passes), the load average before the pass and queries per CPU second of the process "
             "(all its threads). Each figure's thread count is in the table: quillrank's one-thread "
             "figures compare with the peers, which answer on one thread. Fits are not compared "
             "here ([FIT.md](FIT.md) does).", ""]
    for corpus in sorted({c for c, _ in runs}):
        in_corpus = [run for (c, _), run in sorted(runs.items()) if c == corpus]
        lines += ["## %s (%d documents)" % (corpus, in_corpus[0]["documents"]), "",
                  "Runs (newest per engine):", ""]
        lines += ["- %s: %s (`%s`)" % (run["engine"], provenance(run), run["path"]) for run in in_corpus]
        if any(run["load_at_start"] > run.get("cores", 1) for run in in_corpus):
            lines += ["", "**Some runs had a busy machine**: their wall times are several times the "
                      "idle ones, the per-CPU-second figures compare better, and no two-thread figure "
                      "of such a run shows how threads scale on free cores."]
        quillrank = runs.get((corpus, "quillrank"))
        if quillrank is not None and quillrank.get("cores", 2) < 2:
            lines += ["", "quillrank's run was pinned to one core, so its two-thread figures share that "
                      "core: they show what a second thread costs there, not how threads scale."]
        lines += [""] + table(runs, corpus) + [""]
        found = [(label, ratio(runs, corpus, a, b)) for label, a, b in RATIOS]
        lines += ["- %s: %s" % (label, text) for label, text in found if text]
        lines += work_per_posting(runs.get((corpus, "quillrank")))
        lines += profile_lines(corpus)
        lines += ["", plot(runs, corpus), ""]
    pages.write(os.path.join(HERE, "QUERY_ENGINE.md"), "bench/results-query-engine/ (bench/query_engine.py)",
                lines)


if __name__ == "__main__":
    write_page(*sys.argv[1:])
