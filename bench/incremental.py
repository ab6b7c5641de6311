"""Updating a fitted model against refitting it, on the synthetic Zipf corpus of bench/scale.py.

Usage: python bench/incremental.py [--docs N] [--fraction F] [--reps R] [--model BM25] [--all-cores]
                                   [--out FILE.json]

One corpus of N * (1 + F) documents is generated before any timing; a model
is fitted on the first N. Each repetition then times, on a model fitted on
the first N documents:
  add     model.add(the last N * F documents)
  refit   set_model on all N * (1 + F) documents: what the add replaces
  delete  model.delete(N * F random indices) on the model the add left
  refit   set_model on the documents that remain: what the delete replaces
and checks that every updated model scores a query sample exactly like its
refit (bit for bit). Also timed once: the two halves of a fit (the corpus
read and counted by Base.init, the weighting by set_tf), to show what an
update skips and what it still pays. The run is pinned to one core unless
--all-cores. Writes bench/results-incremental.json and, from it, the page
bench/INCREMENTAL.md.
"""

import argparse
import datetime
import json
import os
import random
import statistics
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import pages  # noqa: E402
import scale  # noqa: E402

PARAMETERS = {"TFIDF": (), "BM25": (1.5, 0.75), "BM11": (1.5,), "BM15": (1.5,), "BM25L": (1.5, 0.75, 1.0),
              "BM25Plus": (1.5, 0.75, 1.0), "BM25T": (1.5, 0.75, 0.05, 100)}


DEFAULT_DOCUMENTS = 1_000_000


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def load_average():
    return os.getloadavg()[0]


def same_scores(a, b, queries):
    pack = lambda vectors: [struct.pack("<%dd" % len(v), *v) for v in vectors]  # noqa: E731
    return pack(a.get_scores(queries)) == pack(b.get_scores(queries))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--docs", type=int, default=DEFAULT_DOCUMENTS)
    ap.add_argument("--fraction", type=float, default=0.01)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--model", default="BM25", choices=sorted(PARAMETERS))
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--all-cores", action="store_true", help="do not pin the run to one core")
    ap.add_argument("--out", default=os.path.join(HERE, "results-incremental.json"),
                    help="where the figures go; the page bench/INCREMENTAL.md is written from the default file only")
    args = ap.parse_args()
    core = None if args.all_cores else pages.pin_to_one_core()

    import quillrank

    changed = int(args.docs * args.fraction)
    load_at_start = load_average()
    corpus, queries, stats = scale.generate(args.docs + changed, 200_000, 1.1, 10, 30, 200, args.seed)
    base, extra = corpus[:args.docs], corpus[args.docs:]
    model_class = getattr(quillrank, args.model)
    params = PARAMETERS[args.model]
    rng = random.Random(args.seed)

    def fitted(documents):
        model = model_class()
        model.set_model(documents, *params)
        return model

    # The two halves of a fit, once.
    statistics_only = quillrank.Base()
    fit_read_count = timed(lambda: statistics_only.init(corpus))
    del statistics_only
    probe = fitted(corpus)
    fit_weigh = timed(lambda: probe.set_tf(*params)) if params else timed(probe.set_tf)
    del probe

    runs = []
    for _ in range(args.reps):
        model = fitted(base)
        run = {"add": timed(lambda: model.add(extra))}
        refit = model_class()
        run["refit after add"] = timed(lambda: refit.set_model(corpus, *params))
        run["add exact"] = same_scores(model, refit, queries)
        del refit
        removed = rng.sample(range(len(corpus)), changed)
        run["delete"] = timed(lambda: model.delete(removed))
        gone = set(removed)
        remaining = [doc for i, doc in enumerate(corpus) if i not in gone]
        refit = model_class()
        run["refit after delete"] = timed(lambda: refit.set_model(remaining, *params))
        run["delete exact"] = same_scores(model, refit, queries)
        del refit, remaining, model
        runs.append(run)
        print(json.dumps(run), flush=True)

    def best(key):
        return min(run[key] for run in runs)

    def median(key):
        return statistics.median(run[key] for run in runs)

    result = {
        "model": args.model, "documents": args.docs, "changed documents": changed, "corpus": stats,
        "date_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "git": pages.git_state(), "machine": pages.machine_info(), "pinned_core": core,
        "load average at start": load_at_start, "load average at end": load_average(),
        "fit: Base.init (read and count) s": fit_read_count, "fit: set_tf (weigh) s": fit_weigh,
        "runs": runs,
        "add best s": best("add"), "add median s": median("add"),
        "delete best s": best("delete"), "delete median s": median("delete"),
        "refit after add median s": median("refit after add"),
        "refit after delete median s": median("refit after delete"),
        "add speed-up (median refit / median add)": median("refit after add") / median("add"),
        "delete speed-up (median refit / median delete)": median("refit after delete") / median("delete"),
        "exact": all(run["add exact"] and run["delete exact"] for run in runs),
    }
    print(json.dumps(result, indent=1))
    pages.save_results(result, args.out, os.path.join(HERE, "results-incremental.json"), write_page_from)


def write_page_from(json_path):
    with open(json_path) as f:
        res = json.load(f)
    changed = res["changed documents"]
    lines = ["# Adding and deleting documents against a refit", "",
             "bench/incremental.py fits %s on the synthetic Zipf corpus of bench/scale.py (vocabulary "
             "200,000, exponent 1.1, 10 to 30 tokens a document), then times `add` of %d documents and "
             "`delete` of %d random documents against the refit each replaces, %d times, and checks every "
             "updated model against its refit, bit for bit, on 200 queries."
             % (res["model"], changed, changed, len(res["runs"])), "",
             pages.run_text(res) + "  ",
             "1-minute load average %s at the start, %s at the end.  "
             % (pages.load_text(res["load average at start"]), pages.load_text(res["load average at end"])),
             ("Pinned to CPU %d: fits and updates run on one thread." % res["pinned_core"]
              if res["pinned_core"] is not None else "Not pinned: fits use every core.")
             + pages.smaller_run_text("--docs", res["documents"], DEFAULT_DOCUMENTS), "",
             "| %s documents, %d changed | best s | median s | refit median s | speed-up (median) |"
             % ("{:,}".format(res["documents"]), changed),
             "|---|---|---|---|---|",
             "| add | %.3f | %.3f | %.3f | %.1fx |" % (
                 res["add best s"], res["add median s"], res["refit after add median s"],
                 res["add speed-up (median refit / median add)"]),
             "| delete | %.3f | %.3f | %.3f | %.1fx |" % (
                 res["delete best s"], res["delete median s"], res["refit after delete median s"],
                 res["delete speed-up (median refit / median delete)"]), "",
             "Every updated model scored exactly like its refit: %s. The two halves of a fit, timed once: "
             "reading and counting the corpus (`Base.init`) %.3f s, weighting (`set_tf`) %.3f s; an "
             "update skips the first."
             % ("yes" if res["exact"] else "**no**", res["fit: Base.init (read and count) s"],
                res["fit: set_tf (weigh) s"]), "",
             pages.bar_chart("incremental", "Update against refit (median)", "seconds",
                             [("add", res["add median s"]), ("refit after add", res["refit after add median s"]),
                              ("delete", res["delete median s"]),
                              ("refit after delete", res["refit after delete median s"])])]
    pages.write(os.path.join(HERE, "INCREMENTAL.md"), os.path.relpath(json_path, HERE) + " (bench/incremental.py)",
                lines)


if __name__ == "__main__":
    main()
