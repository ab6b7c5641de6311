"""Markdown tables of the query engine figures that bench/query_engine.py wrote.

Usage: python bench/query_engine_table.py [DIR]   (default: bench/results-query-engine)
Prints one table per corpus (every *.json of DIR), then the ratios the
targets are stated in, for pasting into bench/QUERY_ENGINE.md.
"""

import glob
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIGURES = ["topk", "calls_1", "calls_2", "calls_2_shared", "search_1", "search_2", "filtered_1pct", "unfiltered"]


def load(directory):
    runs = {}
    for path in sorted(glob.glob(os.path.join(directory, "*.json"))):
        with open(path) as f:
            run = json.load(f)
        runs[(run["corpus"], run["engine"])] = run
    return runs


def table(runs, corpus):
    lines = ["| engine | figure | q/s (wall) | ms/query (wall) | q/s per CPU s | load avg | commit |",
             "|---|---|---|---|---|---|---|"]
    for (name, engine), run in sorted(runs.items()):
        if name != corpus:
            continue
        for figure in FIGURES:
            if figure in run:
                f = run[figure]
                lines.append("| %s | %s | %.0f | %.3f | %.0f | %.2f | %s |" % (
                    engine, figure, f["qps"], 1000 / f["qps"], f["qps_per_cpu_s"], f["load"],
                    run.get("commit", "?")))
    return "\n".join(lines)


def ratio(runs, corpus, a, b, key="qps"):
    """a / b as "wall x / CPU y", each "engine:figure"; None when either is missing."""
    (ea, fa), (eb, fb) = a.split(":"), b.split(":")
    try:
        first, second = runs[(corpus, ea)][fa], runs[(corpus, eb)][fb]
    except KeyError:
        return None
    return "%.2fx wall, %.2fx per CPU s" % (first["qps"] / second["qps"],
                                              first["qps_per_cpu_s"] / second["qps_per_cpu_s"])


RATIOS = [
    ("top-10 vs the engine before", "quillrank:topk", "quillrank-before:topk"),
    ("top-10 vs tantivy", "quillrank:topk", "tantivy:topk"),
    ("top-10 vs bm25s", "quillrank:topk", "bm25s:topk"),
    ("search threads=2 vs threads=1", "quillrank:search_2", "quillrank:search_1"),
    ("two Python threads vs one", "quillrank:calls_2", "quillrank:calls_1"),
    ("two Python threads, shared iterator, vs one", "quillrank:calls_2_shared", "quillrank:calls_1"),
    ("filtered 1% vs unfiltered", "quillrank:filtered_1pct", "quillrank:unfiltered"),
]


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "results-query-engine")
    runs = load(directory)
    for corpus in sorted({c for c, _ in runs}):
        any_run = next(r for (c, _), r in runs.items() if c == corpus)
        print("### %s (%d documents)\n" % (corpus, any_run["documents"]))
        print(table(runs, corpus) + "\n")
        for label, a, b in RATIOS:
            found = ratio(runs, corpus, a, b)
            if found:
                print("- %s: %s" % (label, found))
        print()


if __name__ == "__main__":
    main()
