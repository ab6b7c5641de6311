"""What a BM25 model of GCIDE keeps with presence and with counts weighting,
fitted and read back (a full load, a pickle, a mapped file), on one core.

Usage (after `bash run.sh bench-gcide` has cached the corpus):
  .venv-bench/bin/python bench/counts_memory.py [--core N] [--query-reps 3] [--load-reps 5] [--out FILE.json]
      [--against OTHER/.venv/bin/python [--turns 3]]

For each weighting and each way to get the model: the RSS the model adds
(bytes per posting of the corpus, read as bench/engine.py reads it), the
size of its file per posting, the full load with every check (best of
--load-reps, ms per million postings) and top-10 queries/s over the
bench's 1,000 queries (best of --query-reps). A mapped model's RSS is read
after the queries, since its columns are decoded by the first query that
reaches them. With --against, this build and the one of another
interpreter (another worktree's venv) then run the same measurement in
turns on the same core, --turns times each, so that their ratio holds on a
host whose speed drifts. Writes bench/results-counts-memory.json and, from
it, the page bench/COUNTS_MEMORY.md.
"""

import argparse
import datetime
import json
import os
import pickle
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import memstat  # noqa: E402
import pages  # noqa: E402
import prepare  # noqa: E402

DATA = os.path.join(HERE, "data", "gcide.pkl")
RESULTS = os.path.join(HERE, "results-counts-memory.json")
K1, B, TOP = 1.5, 0.75, 10


def fitted(qr, corpus, weighting):
    model = qr.BM25()
    model.weighting = weighting
    model.set_model(corpus, k=K1, b=B)
    return model


def best_qps(model, queries, reps):
    best = float("inf")
    for _ in range(reps):
        start = time.perf_counter()
        model.get_topk(queries, n=TOP)
        best = min(best, time.perf_counter() - start)
    return len(queries) / best


def measure(make, queries, reps, postings, query_first=False):
    baseline = memstat.settled_rss_bytes()
    model = make()
    qps = best_qps(model, queries, reps) if query_first else None
    retained = memstat.settled_rss_bytes() - baseline
    if qps is None:
        qps = best_qps(model, queries, reps)
    return model, retained / postings, qps


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--core", type=int, default=None)
    ap.add_argument("--query-reps", type=int, default=3)
    ap.add_argument("--load-reps", type=int, default=5)
    ap.add_argument("--out", default=RESULTS)
    ap.add_argument("--against", default=None, help="the Python of another build, measured in turns with this one")
    ap.add_argument("--turns", type=int, default=3)
    args = ap.parse_args()
    core = max(os.sched_getaffinity(0)) if args.core is None else args.core
    os.sched_setaffinity(0, {core})
    import quillrank as qr

    corpus, queries, meta = prepare.load(DATA)
    postings = meta["postings"]
    res = {"date_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
           "machine": pages.machine_info(), "git": pages.git_state(),
           "load_at_start": os.getloadavg()[0], "pinned_core": core, "settings": vars(args),
           "threads": "fit on 1 thread, queries on 1 (the process is pinned to one core)",
           "documents": len(corpus), "postings": postings, "weightings": {}}
    with tempfile.TemporaryDirectory() as folder:
        for weighting in ("presence", "counts"):
            model, per_posting, qps = measure(lambda: fitted(qr, corpus, weighting), queries, args.query_reps,
                                              postings)
            path = os.path.join(folder, weighting + ".qrm")
            model.save(path)
            state = pickle.dumps(model)
            expected = model.get_topk(queries, n=TOP)
            del model
            load_s, _ = pages.best_of(args.load_reps, lambda: qr.load(path))
            figures = {"fitted": {"B/posting": per_posting, "queries/s": qps},
                       "file B/posting": os.path.getsize(path) / postings,
                       "full load ms/M postings": load_s * 1e3 / (postings / 1e6)}
            print("%-8s fitted    %5.2f B/posting  %7.0f q/s  file %5.2f B/posting  full load %5.2f ms/M postings"
                  % (weighting, per_posting, qps, figures["file B/posting"], figures["full load ms/M postings"]),
                  flush=True)
            cases = [("loaded", lambda: qr.load(path), False),
                     ("unpickled", lambda: pickle.loads(state), False),
                     ("mapped", lambda: qr.load(path, mmap=True), True)]
            for name, make, query_first in cases:
                back, per_posting, qps = measure(make, queries, args.query_reps, postings, query_first)
                same = back.get_topk(queries, n=TOP) == expected
                del back
                figures[name] = {"B/posting": per_posting, "queries/s": qps, "same top-10": same}
                print("%-8s %-9s %5.2f B/posting  %7.0f q/s  same top-10: %s"
                      % (weighting, name, per_posting, qps, same), flush=True)
            res["weightings"][weighting] = figures
    if args.against:
        res["turns"] = turns(args, core)
    res["load_at_end"] = os.getloadavg()[0]
    pages.save_results(res, args.out, RESULTS, write_page_from)


def turns(args, core):
    """This build and the one of `args.against`, one run each per turn."""
    tree = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(args.against))))
    other_commit = subprocess.run(["git", "-C", tree, "rev-parse", "HEAD"], capture_output=True,
                                  text=True).stdout.strip()
    builds = [("other", args.against, "%s at %s" % (tree, other_commit[:12])), ("this", sys.executable, "this tree")]
    runs = []
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "turn.json")
        for turn in range(args.turns):
            for build, python, source in builds:
                subprocess.run([python, os.path.abspath(__file__), "--core", str(core), "--query-reps",
                                str(args.query_reps), "--load-reps", str(args.load_reps), "--out", out], check=True,
                               stdout=subprocess.DEVNULL)
                with open(out) as f:
                    run = json.load(f)
                runs.append({"turn": turn + 1, "build": build, "source": source,
                             "load_at_start": run["load_at_start"], "load_at_end": run["load_at_end"],
                             "weightings": run["weightings"]})
                print("turn %d %-5s %s" % (turn + 1, build, "  ".join(
                    "%s %.2f B/posting, load %.2f ms/M" % (w, f["fitted"]["B/posting"], f["full load ms/M postings"])
                    for w, f in run["weightings"].items())), flush=True)
    return runs


def write_page_from(json_path):
    with open(json_path) as f:
        res = json.load(f)
    lines = ["# What a BM25 model of GCIDE keeps, with presence and with counts weighting", "",
             "`.venv-bench/bin/python bench/counts_memory.py` fits BM25 (k1 1.5, b 0.75) on the GCIDE corpus "
             "of bench/gcide.py (%d documents, %d postings) with each weighting, then reads the model back "
             "(a full load with every check, a pickle, a mapped file). Memory is the settled growth of the "
             "resident set while the model is alive (bench/memstat.py), per posting; a mapped model's is read "
             "after its queries. Queries/s: top-10 over the bench's 1,000 queries, best of %d; the full load "
             "is the best of %d." % (res["documents"], res["postings"], res["settings"]["query_reps"],
                                      res["settings"]["load_reps"]), "",
             pages.run_text(res) + "  ",
             "1-minute load average %s at the start, %s at the end.  "
             % (pages.load_text(res["load_at_start"]), pages.load_text(res["load_at_end"])),
             "Pinned to CPU %d. Threads: %s." % (res["pinned_core"], res["threads"]), "",
             "| weighting | model | memory, B/posting | top-10 queries/s | same top-10 as fitted |",
             "|---|---|---|---|---|"]
    for weighting, figures in res["weightings"].items():
        for name in ("fitted", "loaded", "unpickled", "mapped"):
            f = figures[name]
            lines.append("| %s | %s | %.2f | %s | %s |" % (weighting, name, f["B/posting"], pages.number(f["queries/s"]),
                                                         "" if name == "fitted" else f["same top-10"]))
    lines += ["", "| weighting | file, B/posting | full load with every check, ms per million postings |",
              "|---|---|---|"]
    for weighting, figures in res["weightings"].items():
        lines.append("| %s | %.2f | %.2f |" % (weighting, figures["file B/posting"], figures["full load ms/M postings"]))
    if res.get("turns"):
        lines += ["", "The same measurement in turns on the same core, this build and another (%s; its venv built "
                  "from that tree at that commit or before), the 1-minute load average at each run's start:"
                  % next(run["source"] for run in res["turns"] if run["build"] == "other"), "",
                  "| turn | build | load | presence B/posting fitted | presence full load ms/M | "
                  "counts B/posting fitted | counts full load ms/M |", "|---|---|---|---|---|---|---|"]
        for run in res["turns"]:
            p, c = run["weightings"]["presence"], run["weightings"]["counts"]
            lines.append("| %d | %s | %s | %.2f | %.2f | %.2f | %.2f |" % (
                run["turn"], run["build"], pages.load_text(run["load_at_start"]), p["fitted"]["B/posting"],
                p["full load ms/M postings"], c["fitted"]["B/posting"], c["full load ms/M postings"]))
        lines += ["", "Full load, this build's time over the other's, turn by turn: presence %s; counts %s." % tuple(
            ", ".join("%.2f" % ratio for ratio in load_ratios(res["turns"], w)) for w in ("presence", "counts"))]
    pages.write(os.path.join(HERE, "COUNTS_MEMORY.md"), os.path.relpath(json_path, HERE) + " (bench/counts_memory.py)",
                lines)


def load_ratios(runs, weighting):
    by_turn = {}
    for run in runs:
        by_turn.setdefault(run["turn"], {})[run["build"]] = run["weightings"][weighting]["full load ms/M postings"]
    return [times["this"] / times["other"] for _, times in sorted(by_turn.items())]


if __name__ == "__main__":
    main()
