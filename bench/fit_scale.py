"""Fit cost per token as the corpus grows: quillrank's BM25 fit from token
lists beside tantivy's indexing of the same tokens, on one core.

Usage: python bench/fit_scale.py [--documents 300000,1000000,3000000]
                                 [--engines quillrank,tantivy] [--fit-reps 2]

The corpus is bench/scale.py's Zipf generator (vocabulary 200,000, exponent
1.1, document lengths uniform in [20, 60]: about 40 tokens a document), made
from a fixed seed in the process that fits it, before any timing. Each
(size, engine) runs in a process of its own, pinned to the CPU this script is
pinned to (the last it may use), so that one engine's memory does not weigh
on the other's. The figure is the best wall time of the fits, and ns per
token is that over the corpus's tokens. Adds the run to those of
bench/results-fit-scale.json and writes, from it, the page bench/FIT_SCALE.md
with the latest curve.
"""

import argparse
import datetime
import gc
import json
import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import engine  # noqa: E402
import pages  # noqa: E402
import scale  # noqa: E402

CORPUS = {"vocab": 200_000, "exponent": 1.1, "min_len": 20, "max_len": 60, "seed": 7}
DEFAULT_DOCUMENTS = [300_000, 1_000_000, 3_000_000]


def fit_point(engine_name, documents, fit_reps):
    """Runs in the child: generates the corpus, fits it, prints one JSON line."""
    corpus, _, stats = scale.generate(documents, queries=0, **{key: CORPUS[key] for key in
                                                                ("vocab", "exponent", "min_len", "max_len", "seed")})
    fitting = engine.ENGINES[engine_name]()
    times = []
    cpu_times = []
    for _ in range(fit_reps):
        gc.collect()
        before = resource.getrusage(resource.RUSAGE_SELF)
        start = time.perf_counter()
        model = fitting.fit(corpus)
        times.append(time.perf_counter() - start)
        after = resource.getrusage(resource.RUSAGE_SELF)
        cpu_times.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
        del model
    best = min(times)
    print(json.dumps({"engine": engine_name, "version": fitting.version(), "threads": fitting.threads()["fit"],
                      "corpus": stats, "fit_s": times, "fit_cpu_s": cpu_times, "best_s": best,
                      "ns_per_token": 1e9 * best / stats["tokens"]}))


def run_table(res):
    """A run's figures: a row per size, seconds and ns per token per engine."""
    points = res["points"]
    engines = list(dict.fromkeys(point["engine"] for point in points))
    sizes = sorted({point["corpus"]["documents"] for point in points})
    at = {(point["engine"], point["corpus"]["documents"]): point for point in points}
    both = {"quillrank", "tantivy"} <= set(engines)
    lines = [pages.run_text(res) + "  ",
             "Pinned to CPU %d: every engine fits on one thread (%s). 1-minute load average %s at the start, "
             "%s at the end." % (res["pinned_core"], ", ".join(
                 "%s %d" % (name, at[(name, sizes[0])]["threads"]) for name in engines),
                 pages.load_text(res["load_at_start"]), pages.load_text(res["load_at_end"])), "",
             "| documents | tokens | " + " | ".join("%s s | %s ns/token" % (name, name) for name in engines)
             + (" | tantivy / quillrank |" if both else " |"),
             "|---|---|" + "---|---|" * len(engines) + ("---|" if both else "")]
    for size in sizes:
        row = [at[(name, size)] for name in engines if (name, size) in at]
        cells = ["{:,}".format(size), "{:,}".format(row[0]["corpus"]["tokens"])]
        for name in engines:
            point = at.get((name, size))
            cells += ["%.2f" % point["best_s"], "%.0f" % point["ns_per_token"]] if point else ["", ""]
        if both:
            cells.append("%.2f" % (at[("tantivy", size)]["best_s"] / at[("quillrank", size)]["best_s"])
                         if ("quillrank", size) in at and ("tantivy", size) in at else "")
        lines.append("| " + " | ".join(cells) + " |")
    if ("quillrank", sizes[0]) in at and ("quillrank", sizes[-1]) in at:
        growth = at[("quillrank", sizes[-1])]["ns_per_token"] / at[("quillrank", sizes[0])]["ns_per_token"]
        lines += ["", "quillrank's ns per token at {:,} documents / at {:,}: {:.2f} (target: at most 1.3).".format(
            sizes[-1], sizes[0], growth)]
        if ("tantivy", sizes[-1]) in at:
            lead = at[("tantivy", sizes[-1])]["best_s"] / at[("quillrank", sizes[-1])]["best_s"]
            lines.append("tantivy's time / quillrank's at {:,} documents: {:.2f} (target: at least 5).".format(
                sizes[-1], lead))
    return lines, engines, sizes, at


def write_page_from(json_path):
    with open(json_path) as f:
        runs = json.load(f)["runs"]
    latest = runs[-1]
    lines = ["# Fit cost per token as the corpus grows", "",
             "bench/fit_scale.py: quillrank's BM25 fit from token lists (k1 1.5, b 0.75) beside tantivy's "
             "indexing of the same tokens (whitespace tokenizer, one writer thread, committed), on bench/scale.py's "
             "Zipf corpus (vocabulary {vocab:,}, exponent {exponent}, document lengths uniform in [{min_len}, "
             "{max_len}]). Each size and engine runs in a process of its own that generates the corpus, then "
             "fits it {reps} times; the figure is the best wall time, per token of the corpus.".format(
                 reps=latest["fit_reps"], **latest["corpus"]), "", "## Latest run", ""]
    table, engines, sizes, at = run_table(latest)
    lines += table
    lines += ["", pages.line_chart("fit_scale", "Fit cost per token, one core", "documents", "ns per token",
                                   {name: ([size for size in sizes if (name, size) in at],
                                           [at[(name, size)]["ns_per_token"] for size in sizes if (name, size) in at])
                                    for name in engines}, logy=False)]
    if len(runs) > 1:
        lines += ["", "## Earlier runs", "", "The load of a run moves every figure; the ratios hold better."]
        for res in reversed(runs[:-1]):
            lines += [""] + run_table(res)[0]
    pages.write(os.path.join(HERE, "FIT_SCALE.md"), os.path.relpath(json_path, HERE) + " (bench/fit_scale.py)", lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--documents", default=",".join(map(str, DEFAULT_DOCUMENTS)))
    ap.add_argument("--engines", default="quillrank,tantivy")
    ap.add_argument("--fit-reps", type=int, default=2)
    ap.add_argument("--point", nargs=2, metavar=("ENGINE", "DOCUMENTS"), help=argparse.SUPPRESS)
    ap.add_argument("--out", default=os.path.join(HERE, "results-fit-scale.json"),
                    help="where the figures go; the page is written from the default file only")
    args = ap.parse_args()
    if args.point:
        fit_point(args.point[0], int(args.point[1]), args.fit_reps)
        return
    core = pages.pin_to_one_core()
    res = {"date_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
           "machine": pages.machine_info(), "git": pages.git_state(), "pinned_core": core,
           "corpus": CORPUS, "fit_reps": args.fit_reps, "load_at_start": os.getloadavg()[0], "points": []}
    for documents in map(int, args.documents.split(",")):
        for name in args.engines.split(","):
            output = subprocess.run([sys.executable, os.path.abspath(__file__), "--fit-reps", str(args.fit_reps),
                                     "--point", name, str(documents)], capture_output=True, text=True, check=True)
            point = json.loads(output.stdout.splitlines()[-1])
            point["load_1min"] = os.getloadavg()[0]
            res["points"].append(point)
            print("%s at %d documents: %.2f s, %.0f ns/token (load %.2f)" % (
                name, documents, point["best_s"], point["ns_per_token"], point["load_1min"]), flush=True)
    res["load_at_end"] = os.getloadavg()[0]
    # Each run is kept beside the earlier ones: the page shows the latest and lists the others.
    runs = []
    if os.path.exists(args.out):
        with open(args.out) as f:
            runs = json.load(f)["runs"]
    pages.save_results({"runs": runs + [res]}, args.out, os.path.join(HERE, "results-fit-scale.json"),
                       write_page_from)


if __name__ == "__main__":
    main()
