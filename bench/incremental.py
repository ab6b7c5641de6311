"""Updating a fitted model against refitting it, on the synthetic Zipf corpus of bench/scale.py.

Usage: python bench/incremental.py [--docs N] [--fraction F] [--reps R] [--model BM25] [--out FILE.json]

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
update skips and what it still pays.
"""

import argparse
import json
import os
import platform
import random
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import scale  # noqa: E402

PARAMETERS = {"TFIDF": (), "BM25": (1.5, 0.75), "BM11": (1.5,), "BM15": (1.5,), "BM25L": (1.5, 0.75, 1.0),
              "BM25Plus": (1.5, 0.75, 1.0), "BM25T": (1.5, 0.75, 0.05, 100)}


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def load_average():
    return os.getloadavg()[0]


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def commit():
    try:
        return subprocess.run(["git", "rev-parse", "--short=12", "HEAD"], cwd=HERE, capture_output=True,
                              text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def same_scores(a, b, queries):
    pack = lambda vectors: [struct.pack("<%dd" % len(v), *v) for v in vectors]  # noqa: E731
    return pack(a.get_scores(queries)) == pack(b.get_scores(queries))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--docs", type=int, default=1_000_000)
    ap.add_argument("--fraction", type=float, default=0.01)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--model", default="BM25", choices=sorted(PARAMETERS))
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--out")
    args = ap.parse_args()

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
        "commit": commit(), "cpu": cpu_name(), "logical cpus": os.cpu_count(), "python": platform.python_version(),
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
    if args.out:
        with open(args.out, "w") as f:
            json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
