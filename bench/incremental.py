"""Updating a fitted model against refitting it, on the synthetic Zipf corpus of bench/scale.py and on
the WordNet glosses of bench/prepare.py, under both weightings (presence and term counts).

Usage: python bench/incremental.py [--docs N] [--fraction F] [--reps R] [--model BM25]
                                   [--corpora synthetic,WordNet] [--weightings presence,counts]
                                   [--all-cores] [--build-commit SHA] [--out FILE.json]

The synthetic corpus holds N * (1 + F) documents; WordNet holds its own
117,659, of which the last F / (1 + F) are the ones added. Both are built
before any timing. For each corpus and weighting, each repetition times, on
a model fitted on the first documents:
  add     model.add(the last documents, F of the first)
  refit   set_model on all of them: what the add replaces
  delete  model.delete(as many random indices) on the model the add left
  refit   set_model on the documents that remain: what the delete replaces
and checks that every updated model scores a query sample exactly like its
refit (bit for bit). Also timed once per case: the two halves of a fit (the
corpus read and counted by Base.init, the weighting by set_tf), to show
what an update skips and what it still pays. The run is pinned to one core
(one thread) unless --all-cores. Writes bench/results-incremental.json and,
from it, the page bench/INCREMENTAL.md. --build-commit names the commit of
the quillrank imported when it is not this worktree's build (an earlier
build put first on PYTHONPATH, to compare builds).
"""

import argparse
import datetime
import json
import os
import random
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import pages  # noqa: E402
import prepare  # noqa: E402
import scale  # noqa: E402

PARAMETERS = {"TFIDF": (), "BM25": (1.5, 0.75), "BM11": (1.5,), "BM15": (1.5,), "BM25L": (1.5, 0.75, 1.0),
              "BM25Plus": (1.5, 0.75, 1.0), "BM25T": (1.5, 0.75, 0.05, 100)}

DEFAULT_DOCUMENTS = 1_000_000
CORPORA = ("synthetic", "WordNet")
WEIGHTINGS = ("presence", "counts")
# Queries scored at a time by the exactness check: a million scores each.
QUERIES_PER_CHECK = 20


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def load_average():
    return os.getloadavg()[0]


def same_scores(a, b, queries):
    for first in range(0, len(queries), QUERIES_PER_CHECK):
        chunk = queries[first:first + QUERIES_PER_CHECK]
        if a.score(chunk, threads=1).tobytes() != b.score(chunk, threads=1).tobytes():
            return False
    return True


def synthetic(documents, fraction, seed):
    changed = int(documents * fraction)
    corpus, queries, stats = scale.generate(documents + changed, 200_000, 1.1, 10, 30, 200, seed)
    return corpus, changed, queries, stats


def wordnet(fraction):
    prepare.ensure_wordnet()
    corpus = prepare.read_corpus()
    changed = len(corpus) - round(len(corpus) / (1 + fraction))
    return corpus, changed, prepare.sample_queries(corpus), prepare.corpus_stats(corpus)


def measure(quillrank, model_name, weighting, corpus, changed, queries, reps, rng):
    """The figures of one corpus under one weighting."""
    model_class = getattr(quillrank, model_name)
    params = PARAMETERS[model_name]
    base, extra = corpus[:-changed], corpus[-changed:]

    def fitted(documents):
        model = model_class()
        model.weighting = weighting
        model.set_model(documents, *params)
        return model

    load_at_start = load_average()
    # The two halves of a fit, once.
    statistics_only = quillrank.Base()
    fit_read_count = timed(lambda: statistics_only.init(corpus))
    del statistics_only
    probe = fitted(corpus)
    fit_weigh = timed(lambda: probe.set_tf(*params)) if params else timed(probe.set_tf)
    del probe

    runs = []
    for _ in range(reps):
        model = fitted(base)
        run = {"add": timed(lambda: model.add(extra))}
        refit = model_class()
        refit.weighting = weighting
        run["refit after add"] = timed(lambda: refit.set_model(corpus, *params))
        run["add exact"] = same_scores(model, refit, queries)
        del refit
        removed = rng.sample(range(len(corpus)), changed)
        run["delete"] = timed(lambda: model.delete(removed))
        gone = set(removed)
        remaining = [doc for i, doc in enumerate(corpus) if i not in gone]
        refit = model_class()
        refit.weighting = weighting
        run["refit after delete"] = timed(lambda: refit.set_model(remaining, *params))
        run["delete exact"] = same_scores(model, refit, queries)
        del refit, remaining, model
        runs.append(run)
        print(json.dumps(run), flush=True)

    def best(key):
        return min(run[key] for run in runs)

    def median(key):
        return statistics.median(run[key] for run in runs)

    return {
        "weighting": weighting, "documents": len(base), "changed documents": changed,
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


def listed(text, known):
    names = [name.strip() for name in text.split(",") if name.strip()]
    unknown = [name for name in names if name not in known]
    if unknown or not names:
        raise argparse.ArgumentTypeError("choose among %s" % ", ".join(known))
    return names


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--docs", type=int, default=DEFAULT_DOCUMENTS, help="documents of the synthetic corpus's fit")
    ap.add_argument("--fraction", type=float, default=0.01)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--model", default="BM25", choices=sorted(PARAMETERS))
    ap.add_argument("--corpora", type=lambda text: listed(text, CORPORA), default=list(CORPORA))
    ap.add_argument("--weightings", type=lambda text: listed(text, WEIGHTINGS), default=list(WEIGHTINGS))
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--all-cores", action="store_true", help="do not pin the run to one core")
    ap.add_argument("--build-commit", help="the commit the imported quillrank was built from, when it is not "
                                           "this worktree's build")
    ap.add_argument("--earlier", help="the JSON of a run of this bench on an earlier build (--build-commit), "
                                      "kept in this run's figures for the page to compare")
    ap.add_argument("--out", default=os.path.join(HERE, "results-incremental.json"),
                    help="where the figures go; the page bench/INCREMENTAL.md is written from the default file only")
    args = ap.parse_args()
    core = None if args.all_cores else pages.pin_to_one_core()

    import quillrank

    rng = random.Random(args.seed)
    load_at_start = load_average()
    cases = []
    for corpus_name in args.corpora:
        if corpus_name == "synthetic":
            corpus, changed, queries, stats = synthetic(args.docs, args.fraction, args.seed)
        else:
            corpus, changed, queries, stats = wordnet(args.fraction)
        for weighting in args.weightings:
            print("%s, weighting=%s" % (corpus_name, weighting), flush=True)
            case = measure(quillrank, args.model, weighting, corpus, changed, queries, args.reps, rng)
            case.update({"corpus": corpus_name, "corpus statistics": stats, "queries checked": len(queries)})
            cases.append(case)
        del corpus, queries

    git = pages.git_state()
    if args.build_commit:
        git = {"commit": args.build_commit, "dirty": False, "changed_files": [],
               "named by --build-commit": True, "imported from": os.path.dirname(quillrank.__file__)}
    result = {
        "model": args.model, "fraction": args.fraction, "synthetic documents": args.docs,
        "date_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "git": git, "machine": pages.machine_info(), "pinned_core": core,
        "threads": 1 if core is not None else os.cpu_count(),
        "load average at start": load_at_start, "load average at end": load_average(),
        "cases": cases,
        "exact": all(case["exact"] for case in cases),
    }
    if args.earlier:
        with open(args.earlier) as f:
            result["earlier build"] = json.load(f)
    print(json.dumps(result, indent=1))
    pages.save_results(result, args.out, os.path.join(HERE, "results-incremental.json"), write_page_from)


TARGET = 10.0


def case_label(case):
    return "%s, %s" % (case["corpus"], case["weighting"])


def case_rows(res):
    rows = []
    for case in res["cases"]:
        for operation in ("add", "delete"):
            speed_up = case["%s speed-up (median refit / median %s)" % (operation, operation)]
            rows.append("| %s | %s | {:,} | {:,} | %s | %.3f | %.3f | %.3f | %.1fx | %s |".format(
                case["documents"], case["changed documents"]) % (
                case["corpus"], case["weighting"], operation, case[operation + " best s"],
                case[operation + " median s"], case["refit after %s median s" % operation], speed_up,
                "met" if speed_up >= TARGET else "**missed**"))
    return rows


def case_table(res):
    return ["| corpus | weighting | documents fitted | changed | operation | best s | median s | refit median s "
            "| speed-up (median) | >= %gx |" % TARGET, "|---|---|---|---|---|---|---|---|---|---|"] + case_rows(res)


def run_lines(res):
    return [pages.run_text(res) + "  ",
            "1-minute load average %s at the start, %s at the end; per case below.  "
            % (pages.load_text(res["load average at start"]), pages.load_text(res["load average at end"])),
            ("Pinned to CPU %d: fits and updates run on one thread." % res["pinned_core"]
             if res["pinned_core"] is not None else "Not pinned: fits use every core.")
            + pages.smaller_run_text("--docs", res["synthetic documents"], DEFAULT_DOCUMENTS)]


def write_page_from(json_path):
    with open(json_path) as f:
        res = json.load(f)
    lines = ["# Adding and deleting documents against a refit", "",
             "bench/incremental.py fits %s on the synthetic Zipf corpus of bench/scale.py (vocabulary 200,000, "
             "exponent 1.1, 10 to 30 tokens a document) and on the WordNet glosses of bench/prepare.py, under "
             "both weightings, then times `add` of %g%% of the documents fitted and `delete` of as many random "
             "documents against the refit each replaces, %d times, and checks every updated model against its "
             "refit, bit for bit, on a sample of queries. The target is a speed-up of at least %gx for both."
             % (res["model"], 100 * res["fraction"], len(res["cases"][0]["runs"]), TARGET), ""]
    lines += run_lines(res) + [""] + case_table(res) + [""]
    lines += ["Every updated model scored exactly like its refit: %s." % ("yes" if res["exact"] else "**no**"),
              "", "| case | load at start | load at end | fit: Base.init (read and count) s | fit: set_tf (weigh) s |",
              "|---|---|---|---|---|"]
    lines += ["| %s | %s | %s | %.3f | %.3f |" % (
        case_label(case), pages.load_text(case["load average at start"]),
        pages.load_text(case["load average at end"]), case["fit: Base.init (read and count) s"],
        case["fit: set_tf (weigh) s"]) for case in res["cases"]]
    lines += ["", "An update skips the first half of a fit, reading and counting the corpus, and still pays "
              "a pass over every posting: the lists are joined or renumbered, and the weighting runs again "
              "over the whole table, since a change of avgdl changes the weights of every document. Under "
              "counts weighting that also reads every posting's count byte, to find those of a count other "
              "than 1, whose weight it works out once per count and length class. A refit "
              "reads the whole corpus from Python lists and slows more under load than an update does, so "
              "the speed-ups rise with the load: compare runs at like loads.", ""]
    earlier = res.get("earlier build")
    if earlier:
        lines += ["## The build before", "",
                  "The same bench on the build of commit %s, run just before on the same machine:"
                  % pages.commit_text(earlier["git"]), ""]
        lines += run_lines(earlier) + [""] + case_table(earlier) + [""]
    lines.append(pages.grouped_bar_chart(
        "incremental", "Speed-up over a refit (median), target %gx" % TARGET, "refit time / update time",
        [(case_label(case), {operation: case["%s speed-up (median refit / median %s)" % (operation, operation)]
                             for operation in ("add", "delete")}) for case in res["cases"]]))
    pages.write(os.path.join(HERE, "INCREMENTAL.md"), os.path.relpath(json_path, HERE) + " (bench/incremental.py)",
                lines)


if __name__ == "__main__":
    main()
