"""The page bench/TARGETS.md: every speed, memory and scale target of the
project beside the figure that shows it, read from the JSON the benches
committed (nothing is measured here). Each row names the run it comes from
(date, commit, load, threads) and the page with the whole of that run; a
peer's figure in a row always comes from the same run as quillrank's.

    .venv-bench/bin/python bench/targets.py     (bench/pages.py runs it too)
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import pages  # noqa: E402
import query_engine_table  # noqa: E402

PAGE = os.path.join(HERE, "TARGETS.md")


def read(name):
    path = os.path.join(HERE, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def run_of(res, load, threads):
    return "%s, %s, load %.2f, %s" % (res["date_utc"], pages.commit_text(res["git"])[:7]
                                      + (" (dirty)" if res["git"].get("dirty") else ""), load, threads)


def row(target, figure, peers, met, run, page):
    return {"target": target, "figure": figure, "peers": peers, "met": met, "run": run, "page": page}


def gcide_rows():
    res = read("results-gcide.json")
    if res is None:
        return []
    engines = res["engines"]
    tantivy, rank_bm25 = engines["tantivy"], engines["rank_bm25"]
    run = run_of(res, res["load"]["before"], "every engine on 1 core, 1 thread")
    postings = res["query_postings"]
    rows = []
    for name, weighting in (("quillrank", "presence"), ("quillrank_counts", "counts")):
        ours = engines[name]
        ratio = ours["qps_best"] / tantivy["qps_best"]
        limit = "%.0f postings of the query terms a query, %.2f ns each" % (
            postings, ours["query_best_s"] / ours["queries"] * 1e9 / postings)
        rows.append(row("GCIDE top-10 queries/s >= 4x tantivy, %s" % weighting,
                        "%s q/s = %.2fx (%s)" % (pages.number(ours["qps_best"]), ratio, limit),
                        "tantivy %s q/s" % pages.number(tantivy["qps_best"]), ratio >= 4, run, "GCIDE.md"))
    ours = engines["quillrank"]
    for peer, factor, name in ((tantivy, 5, "tantivy's indexing"), (rank_bm25, 10, "rank_bm25's constructor")):
        ratio = peer["fit_best_s"] / ours["fit_best_s"]
        rows.append(row("GCIDE fit from token lists >= %dx faster than %s" % (factor, name),
                        "%.3f s = %.2fx" % (ours["fit_best_s"], ratio),
                        "%s %.3f s" % (peer["engine"], peer["fit_best_s"]), ratio >= factor, run, "GCIDE.md"))
    return rows


def zipf_query_rows():
    runs = query_engine_table.load(os.path.join(HERE, "results-query-engine"))
    run = runs.get(("zipf", "quillrank"))
    if run is None:
        return []
    one_thread = [key for key, (_, threads) in query_engine_table.FIGURES.items()
                  if threads == 1 and key in run and key != "filtered_1pct"]
    slowest = max(one_thread, key=lambda key: 1 / run[key]["qps"])
    ms = 1000 / run[slowest]["qps"]
    figure = "%.3f ms (slowest one-thread figure, %s; %.0f postings of the query terms a query, %.3f ns each)" % (
        ms, query_engine_table.FIGURES[slowest][0], run["query_postings"], ms * 1e6 / run["query_postings"])
    tantivy = runs.get(("zipf", "tantivy"))
    peers = "tantivy %.3f ms (%s)" % (1000 / tantivy["topk"]["qps"], tantivy["date_utc"]) if tantivy else ""
    provenance = "%s, %s, load %.2f, 1 thread" % (run["date_utc"], run["commit"] + (" (dirty)" if run.get("dirty") else ""),
                                                 run[slowest]["load"])
    return [row("1 M synthetic documents: <= 0.15 ms per top-10 query", figure, peers, ms <= 0.15,
                provenance, "QUERY_ENGINE.md")]


def fit_scale_rows():
    res = read("results-fit-scale.json")
    if res is None:
        return []
    last = res["runs"][-1]
    points = {(point["engine"], point["corpus"]["documents"]): point for point in last["points"]}
    sizes = sorted({documents for engine, documents in points if engine == "quillrank"})
    small, large = points[("quillrank", sizes[0])], points[("quillrank", sizes[-1])]
    growth = large["ns_per_token"] / small["ns_per_token"]
    run = run_of(last, last["load_at_start"], "every engine on 1 core, 1 thread")
    rows = [row("fit ns per token at %s documents within 1.3x of %s" % (pages.number(sizes[-1]), pages.number(sizes[0])),
                "%.1f against %.1f ns = %.2fx" % (large["ns_per_token"], small["ns_per_token"], growth), "",
                growth <= 1.3, run, "FIT_SCALE.md")]
    tantivy = points.get(("tantivy", sizes[-1]))
    if tantivy:
        ratio = tantivy["best_s"] / large["best_s"]
        rows.append(row("fit at %s documents >= 5x tantivy" % pages.number(sizes[-1]),
                        "%.2f s = %.2fx" % (large["best_s"], ratio), "tantivy %.2f s" % tantivy["best_s"],
                        ratio >= 5, run, "FIT_SCALE.md"))
    return rows


def memory_rows():
    res = read("results-counts-memory.json")
    if res is None:
        return []
    run = run_of(res, res["load_at_start"], res["threads"])
    rows = []
    for weighting, bound in (("presence", 6), ("counts", 7)):
        figures = res["weightings"][weighting]
        worst = max(figures[kind]["B/posting"] for kind in ("fitted", "loaded", "unpickled"))
        rows.append(row("retained memory <= %d B per posting, %s" % (bound, weighting),
                        "%.2f B (the most of fitted, loaded, unpickled)" % worst, "", worst <= bound, run,
                        "COUNTS_MEMORY.md"))
    for weighting in ("presence", "counts"):
        load = res["weightings"][weighting]["full load ms/M postings"]
        rows.append(row("full load with every check <= 15 ms per million postings, %s" % weighting,
                        "%.2f ms" % load, "", load <= 15, run, "COUNTS_MEMORY.md"))
    for weighting in ("presence", "counts"):
        size = res["weightings"][weighting]["file B/posting"]
        rows.append(row("compact file <= 3 B per posting, %s" % weighting, "%.2f B" % size, "", size <= 3, run,
                        "COUNTS_MEMORY.md"))
    return rows


def incremental_rows():
    res = read("results-incremental.json")
    if res is None:
        return []
    rows = []
    for case in res["cases"]:
        run = run_of(res, case["load average at start"], "1 thread")
        for operation in ("add", "delete"):
            ratio = case["%s speed-up (median refit / median %s)" % (operation, operation)]
            rows.append(row("%s of 1%% >= 10x faster than a refit: %s, %s" % (operation, case["corpus"], case["weighting"]),
                            "%.3f s = %.1fx" % (case["%s median s" % operation], ratio),
                            "refit %.3f s" % case["refit after %s median s" % operation], ratio >= 10, run,
                            "INCREMENTAL.md"))
    return rows


def text_rows():
    res = read("results-text.json")
    if res is None:
        return []
    by = {(result["engine"], result["cores"]): result for result in res["results"]}
    run = run_of(res, res["load"]["before"], "cores as stated, one thread per core")
    ours, tantivy, bm25s = by[("quillrank", 1)], by[("tantivy", 1)], by[("bm25s", 1)]
    rows = []
    for peer, factor in ((tantivy, 3), (bm25s, 20)):
        ratio = peer["fit_s"] / ours["fit_s"]
        rows.append(row("GCIDE raw text to an index, 1 core, >= %dx faster than %s" % (factor, peer["engine"]),
                        "%.2f s = %.1fx" % (ours["fit_s"], ratio), "%s %.2f s" % (peer["engine"], peer["fit_s"]),
                        ratio >= factor, run, "TEXT.md"))
    two = by.get(("quillrank", 2))
    if two:
        ratio = ours["fit_s"] / two["fit_s"]
        rows.append(row("GCIDE raw text to an index, 2 cores >= 1.8x its 1-core figure",
                        "%.2f s = %.2fx" % (two["fit_s"], ratio), "", ratio >= 1.8, run, "TEXT.md"))
    speed = ours["megabytes"] / ours["analysis_s"]
    rows.append(row("analysis >= 60 MB/s per core", "%.0f MB/s (analysis and interning)" % speed, "", speed >= 60,
                    run, "TEXT.md"))
    ratio = tantivy["query_s"] / ours["query_s"]
    rows.append(row("1,000 raw-text queries, top-10, analysis included, 1 core, >= 7x tantivy",
                    "%.3f s = %.2fx" % (ours["query_s"], ratio), "tantivy %.3f s" % tantivy["query_s"], ratio >= 7,
                    run, "TEXT.md"))
    return rows


def text_scale_rows():
    res = read("results-text-scale.json")
    if res is None:
        return []
    largest = max(res["results"], key=lambda result: result["documents"])
    run = run_of(res, largest["loadavg_1min_before"], "fit on %d cores, queries on 1 thread" % largest["cores"])
    rss = largest["peak_rss_bytes"] / 2 ** 30
    query_ms = largest["query_s"] * 1000
    documents = pages.number(largest["documents"])
    return [row("text fit of %s documents from a file, peak RSS <= 6 GiB" % documents,
                "%.2f GiB (fit %.1f s)" % (rss, largest["fit_s"]), "", rss <= 6, run, "TEXT_SCALE.md"),
            row("%s documents, mapped, top-10 query <= 1 ms on one thread" % documents, "%.3f ms" % query_ms, "",
                query_ms <= 1, run, "TEXT_SCALE.md")]


SECTIONS = [("Speed and memory", [gcide_rows, zipf_query_rows, fit_scale_rows, memory_rows, incremental_rows]),
            ("Raw text", [text_rows, text_scale_rows])]


def write_page():
    lines = ["# Targets and where they stand", "",
             "Each target beside the figure of the newest committed run that measures it, the peers' figures "
             "from that same run, and the page with the whole run. Nothing here is measured: "
             "`bench/targets.py` reads the benches' JSON. Runs on different dates met different machine "
             "states (this host is shared and its speed drifts), so compare the ratios within a row, "
             "not absolute times across rows.", ""]
    missed = []
    for title, sources in SECTIONS:
        lines += ["## " + title, "", "| target | figure | peers, same run | met | run | page |",
                  "|---|---|---|---|---|---|"]
        for source in sources:
            for item in source():
                lines.append("| %s | %s | %s | %s | %s | [%s](%s) |" % (
                    item["target"], item["figure"], item["peers"], "met" if item["met"] else "**missed**",
                    item["run"], item["page"], item["page"]))
                if not item["met"]:
                    missed.append(item["target"])
        lines.append("")
    lines += ["%d targets missed%s" % (len(missed), ": " + "; ".join(missed) + "." if missed else ".")]
    pages.write(PAGE, "the benches' JSON (bench/targets.py)", lines)


if __name__ == "__main__":
    write_page()
