"""Fit time of BM25 against the peers, engines one after the other in one process.

Usage: python bench/fit.py [--repeat 5] [--peer-repeat 3] [--synthetic-docs 200000]
                           [--no-peers-on-synthetic] [--quillrank-only] [--all-cores] [--out FILE]

Corpora: the WordNet glosses of bench/prepare.py and a synthetic Zipf corpus of
bench/scale.py's generator (vocabulary 200,000, document lengths uniform in
[10, 180], about 95 tokens a document: 19 M tokens at 200,000 documents).
Each engine fits through bench/engine.py's engine class (k1 1.5, b 0.75); the
figure is the best wall-clock time of the repetitions. quillrank runs before
and after the peers, so that a change of load during the run shows. The run is
pinned to one core (the peers fit on one thread) unless --all-cores. Writes
bench/results-fit.json and, from it, the page bench/FIT.md.
"""

import argparse
import datetime
import gc
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import engine  # noqa: E402
import pages  # noqa: E402
import prepare  # noqa: E402
import scale  # noqa: E402


def best_fit(eng, corpus, repeat):
    times = []
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        model = eng.fit(corpus)
        times.append(time.perf_counter() - start)
        del model
    return min(times), times


def measure(label, corpus, engines, repeat, peer_repeat):
    """Fit times of quillrank before and after the peers, and of each peer."""
    figures = {"documents": len(corpus), "tokens": sum(map(len, corpus)), "load_at_start": os.getloadavg()[0]}
    print("\n%s: %d documents, %d tokens" % (label, figures["documents"], figures["tokens"]), flush=True)
    quill = engine.QuillRank()
    _, figures["quillrank first round"] = best_fit(quill, corpus, repeat)
    for name in engines:
        _, figures[name] = best_fit(engine.ENGINES[name](), corpus, peer_repeat)
        print("  %s: %s" % (name, ", ".join("%.3f" % t for t in figures[name])), flush=True)
    _, figures["quillrank second round"] = best_fit(quill, corpus, repeat)
    figures["load_at_end"] = os.getloadavg()[0]
    print("  quillrank: %s" % ", ".join("%.3f" % t for t in figures["quillrank first round"]
                                        + figures["quillrank second round"]), flush=True)
    return figures


def write_page_from(json_path):
    with open(json_path) as f:
        res = json.load(f)
    lines = ["# Fit time of BM25: quillrank against rank-bm25 and bm25s", "",
             "bench/fit.py fits BM25 (k1 1.5, b 0.75) through bench/engine.py's engine classes, "
             "one engine after the other in one process: quillrank (%d fits), each peer (%d fits), "
             "then quillrank again, so that a change of load during the run shows. The figure is "
             "the best wall-clock time. The synthetic corpus is bench/scale.py's Zipf generator "
             "(vocabulary 200,000, document lengths uniform in [10, 180]). How a fit reads, "
             "interns and counts tokens is described in the comments of `src/binding.cpp` and "
             "`src/storage/`; what was tried to make it faster is in [HISTORY.md](HISTORY.md)."
             % (res["settings"]["repeat"], res["settings"]["peer_repeat"]), "",
             pages.run_text(res) + "  ",
             (("Pinned to CPU %d: every engine fits on one thread." % res["pinned_core"])
              if res["pinned_core"] is not None else
              "Not pinned: quillrank fits on %d threads, the peers on one." % len(res["cores_allowed"]))
             + pages.smaller_run_text("--synthetic-docs", res["settings"]["synthetic_docs"], DEFAULT_SYNTHETIC_DOCS),
             ""]
    bars = []
    for label, figures in res["corpora"].items():
        ours = min(figures["quillrank first round"] + figures["quillrank second round"])
        lines += ["## %s: %d documents, %d tokens" % (label, figures["documents"], figures["tokens"]), "",
                  "1-minute load average %s at the start, %s at the end."
                  % (pages.load_text(figures["load_at_start"]), pages.load_text(figures["load_at_end"])), "",
                  "| engine | best fit s | all fits s | its time / quillrank's |", "|---|---|---|---|",
                  "| quillrank | %.3f | %s | 1 |" % (ours, ", ".join(
                      "%.3f" % t for t in figures["quillrank first round"] + figures["quillrank second round"]))]
        bars.append(("quillrank, %s" % label, ours))
        for name in ENGINE_ORDER:
            if name in figures:
                best = min(figures[name])
                lines.append("| %s | %.3f | %s | %.2f |"
                             % (name, best, ", ".join("%.3f" % t for t in figures[name]), best / ours))
                bars.append(("%s, %s" % (name, label), best))
        lines.append("")
    lines.append(pages.bar_chart("fit", "Fit time (best)", "seconds (log scale)", bars, log=True))
    pages.write(os.path.join(HERE, "FIT.md"), os.path.relpath(json_path, HERE) + " (bench/fit.py)", lines)


ENGINE_ORDER = ["rank_bm25", "bm25s"]
DEFAULT_SYNTHETIC_DOCS = 200_000


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--repeat", type=int, default=5, help="quillrank fits per round")
    ap.add_argument("--peer-repeat", type=int, default=3, help="fits per peer")
    ap.add_argument("--synthetic-docs", type=int, default=DEFAULT_SYNTHETIC_DOCS)
    ap.add_argument("--no-peers-on-synthetic", action="store_true")
    ap.add_argument("--quillrank-only", action="store_true", help="leave both peers out")
    ap.add_argument("--all-cores", action="store_true", help="do not pin the run to one core")
    ap.add_argument("--out", default=os.path.join(HERE, "results-fit.json"),
                    help="where the figures go; the page bench/FIT.md is written from the default file only")
    args = ap.parse_args()
    core = None if args.all_cores else pages.pin_to_one_core()
    res = {"date_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
           "machine": pages.machine_info(), "git": pages.git_state(), "pinned_core": core,
           "cores_allowed": sorted(os.sched_getaffinity(0)), "settings": vars(args), "corpora": {}}
    prepare.ensure_wordnet()
    peers = [] if args.quillrank_only else ENGINE_ORDER
    res["corpora"]["WordNet"] = measure("WordNet", prepare.read_corpus(), peers, args.repeat, args.peer_repeat)
    synthetic, _, _ = scale.generate(args.synthetic_docs, vocab=200_000, exponent=1.1, min_len=10, max_len=180,
                                     queries=0, seed=7)
    res["corpora"]["synthetic %d" % args.synthetic_docs] = measure(
        "synthetic", synthetic, [] if args.no_peers_on_synthetic else peers, args.repeat, args.peer_repeat)
    pages.save_results(res, args.out, os.path.join(HERE, "results-fit.json"), write_page_from)


if __name__ == "__main__":
    main()
